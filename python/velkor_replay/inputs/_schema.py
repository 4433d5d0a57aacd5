"""The canonical tables, and the checks and conversions every input format shares.

A reader hands over its columns in chunks (:class:`Chunk`): each canonical
column as an Arrow array (strings from a CSV file, typed values from Parquet,
a frame or SQLite) or, when its values are of mixed types, as a list of
Python values. :func:`convert_chunk` checks and converts them with vectorised
Arrow kernels; only the distinct date strings and the one offending value of
a refused input are looked at in Python. The first bad value is reported with
its file, line (or row) and column, in the same words whatever the format.
"""

from __future__ import annotations

import datetime as dt
import math
import re
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .._memory import release_freed_memory
from ..errors import ReplayInputError, UsageError

__all__ = [
    "REVIEW_COLUMNS",
    "REVIEW_SCHEMA",
    "SCORE_COLUMNS",
    "SCORE_SCHEMA",
    "U32_MAX",
    "Chunk",
    "Origin",
    "ReviewTable",
    "ScoreTable",
]

U32_MAX = 4294967295

REVIEW_COLUMNS: tuple[str, ...] = (
    "date", "cycle", "content_type_id", "from_member_id", "to_member_id",
    "id", "skill", "teamwork", "aggregate",
)
SCORE_COLUMNS: tuple[str, ...] = ("to_member_id", "date", "skill", "teamwork", "aggregate")
ORGANISATION = "organisation_id"

KIND: dict[str, str] = {
    "date": "date", "cycle": "date",
    "content_type_id": "id", "from_member_id": "id", "to_member_id": "id", "id": "id",
    "skill": "rating", "teamwork": "rating", "aggregate": "rating",
    ORGANISATION: "organisation",
}
_ARROW_TYPE = {"date": pa.date32(), "id": pa.uint32(), "rating": pa.float64(),
               "organisation": pa.string()}

REVIEW_SCHEMA = pa.schema(
    [pa.field(ORGANISATION, pa.string(), nullable=False)]
    + [pa.field(c, _ARROW_TYPE[KIND[c]], nullable=False) for c in REVIEW_COLUMNS]
    + [pa.field("line", pa.int64(), nullable=False)])
SCORE_SCHEMA = pa.schema(
    [pa.field(ORGANISATION, pa.string(), nullable=False)]
    + [pa.field(c, _ARROW_TYPE[KIND[c]], nullable=False) for c in SCORE_COLUMNS]
    + [pa.field("line", pa.int64(), nullable=False)])


# --------------------------------------------------------------------------- where


@dataclass(frozen=True)
class Origin:
    """What to name in messages: the source, and whether it counts lines or rows.

    ``label`` is how a row is introduced in a message: ``"line"`` (a CSV file,
    ``history.csv:17``), ``"row"`` (``DataFrame: row 17``) or
    ``"table 'reviews', row"`` (``history.db: table 'reviews', row 17``).
    """

    source: str
    unit: str = "line"
    label: str = "line"

    def where(self, line: int) -> str:
        return f"{self.source}:{line}" if self.label == "line" else f"{self.source}: {self.label} {line}"

    def error(self, line: int | None, column: str | None, reason: str) -> ReplayInputError:
        return ReplayInputError(self.source, reason, line=line, column=column, unit=self.label)


@dataclass(frozen=True)
class _CanonicalTable:
    """Checked rows of one source as columns, with where each came from."""

    table: pa.Table
    source: str
    unit: str
    has_organisation: bool
    label: str = field(default="", repr=False)

    def __post_init__(self) -> None:
        if not self.label:
            object.__setattr__(self, "label", self.unit)

    def where(self, i: int) -> str:
        """The place of row ``i`` of :attr:`table`: ``history.csv:17``, ``history.db: table 'reviews', row 17``."""
        return Origin(self.source, self.unit, self.label).where(self.line(i))

    def line(self, i: int) -> int:
        """The source line (CSV) or row number (tables, frames) of row ``i``."""
        return int(self.table.column("line")[i].as_py())

    def error(self, i: int, reason: str, column: str | None = None) -> ReplayInputError:
        """A :class:`ReplayInputError` about row ``i``."""
        return Origin(self.source, self.unit, self.label).error(self.line(i), column, reason)

    def __len__(self) -> int:
        return int(self.table.num_rows)


@dataclass(frozen=True)
class ReviewTable(_CanonicalTable):
    """A checked review history, in source order, as columns (see :data:`REVIEW_SCHEMA`)."""


@dataclass(frozen=True)
class ScoreTable(_CanonicalTable):
    """Checked initial scores, in source order, as columns (see :data:`SCORE_SCHEMA`)."""


# --------------------------------------------------------------------------- column names


def check_mapping(columns: Mapping[str, str] | None, wanted: Sequence[str]) -> dict[str, str]:
    """Check a canonical-name-to-header mapping (``--column NAME=HEADER``)."""
    if not columns:
        return {}
    known = (*wanted, ORGANISATION)
    out: dict[str, str] = {}
    for name, header in columns.items():
        if name not in known:
            raise UsageError(
                f"--column {name}={header}: unknown column {name!r} "
                f"(the columns are {', '.join(known)})")
        if not isinstance(header, str) or not header.strip():
            raise UsageError(f"--column {name}=: the header name is empty")
        out[name] = header
    return out


def resolve_columns(present: Sequence[str], wanted: Sequence[str], mapping: Mapping[str, str],
                    origin: Origin, *, line: int | None, what: str) -> dict[str, int]:
    """Find each canonical column among ``present`` (the header, or a table's columns).

    A column given in ``mapping`` is looked up by that name (an exact match
    wins), any other by its own; the match ignores case and surrounding
    spaces. A column that two of ``present`` match (``skill`` twice, or ``skill``
    and ``SKILL``) is refused, never one of them taken silently. Returns
    canonical name -> index in ``present``; ``organisation_id`` is included
    when present. Raises for missing or ambiguous columns.
    """
    folded: dict[str, list[int]] = {}
    for i, name in enumerate(present):
        folded.setdefault(str(name).strip().casefold(), []).append(i)

    def count(hits: Sequence[int]) -> str:
        return {2: "two", 3: "three"}.get(len(hits), str(len(hits)))

    def places(hits: Sequence[int]) -> str:
        return ", ".join(str(i + 1) for i in hits[:-1]) + f" and {hits[-1] + 1}"

    def find(header: str, mapped: bool) -> int | None:
        hits = folded.get(header.strip().casefold(), [])
        if mapped:  # a header named with --column: its exact name, if one column has it
            exact = [i for i in hits if present[i] == header]
            if len(exact) == 1:
                return exact[0]
            hits = exact or hits
        if len(hits) > 1:
            if len({str(present[i]) for i in hits}) == 1:
                raise origin.error(line, None, f"has {count(hits)} columns named '{present[hits[0]]}' "
                                               f"(columns {places(hits)}); rename all but one")
            names = " and ".join(f"'{present[i]}'" for i in hits)
            raise origin.error(line, None, f"has {count(hits)} columns matching '{header}' ({names}); "
                                           "name the one to use with --column")
        return hits[0] if hits else None

    found: dict[str, int] = {}
    missing: list[str] = []
    for name in (*wanted, ORGANISATION):
        header = mapping.get(name, name)
        index = find(header, name in mapping)
        if index is None:
            if name != ORGANISATION or name in mapping:
                missing.append(f"'{header}'" + (f" (for '{name}')" if header != name else ""))
            continue
        found[name] = index
    if missing:
        plural = "s" if len(missing) > 1 else ""
        have = ", ".join(str(p) for p in present) if present else "nothing"
        raise origin.error(line, None, f"missing column{plural} {', '.join(missing)} ({what} has: {have})")
    return found


# --------------------------------------------------------------------------- value messages


def show(raw: object) -> str:
    """A value as messages show it: text quoted, anything else with its type."""
    if isinstance(raw, str):
        return repr(raw)
    if isinstance(raw, dt.datetime):
        return f"'{raw.isoformat(sep=' ')}' (datetime)"
    if isinstance(raw, dt.date):
        return f"'{raw.isoformat()}' (date)"
    return f"{raw!r} ({type(raw).__name__})"


def _is_empty(raw: object) -> bool:
    if raw is None:
        return True
    return isinstance(raw, str) and not raw.strip()


_INTEGRAL_RE = re.compile(r"[+-]?(\d+)(?:\.0*)?")


def id_value(raw: object) -> int | str:
    """The id of ``raw``, or the reason it is refused (a ``str``)."""
    value: int
    if isinstance(raw, bool):
        return f"{show(raw)} is not an integer"
    if isinstance(raw, (int, np.integer)):
        value = int(raw)
    elif isinstance(raw, (float, np.floating)):
        if not math.isfinite(raw) or raw != math.floor(raw):
            return f"{show(raw)} is not an integer"
        value = int(raw)
    elif isinstance(raw, str) and _INTEGRAL_RE.fullmatch(raw.strip()):
        value = int(raw.strip().split(".")[0])
    elif _is_empty(raw):
        return "is empty; expected an integer id"
    else:
        return f"{show(raw)} is not an integer"
    if not 0 <= value <= U32_MAX:
        return f"{value} is outside 0 to {U32_MAX}"
    return value


def rating_value(raw: object) -> float | str:
    """The rating of ``raw``, or the reason it is refused (a ``str``)."""
    value: float
    if isinstance(raw, bool):
        return f"{show(raw)} is not a number"
    if isinstance(raw, (int, float, np.integer, np.floating)):
        value = float(raw)
    elif isinstance(raw, str) and raw.strip():
        try:
            value = float(raw.strip())
        except ValueError:
            return f"{show(raw)} is not a number"
    elif _is_empty(raw):
        return "is empty; expected a number"
    else:
        return f"{show(raw)} is not a number"
    if not math.isfinite(value):
        return f"{show(raw)} is not a finite number"
    return value


_DATE_RE = re.compile(
    r"(\d{4})-(\d{1,2})-(\d{1,2})"
    r"(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?")


class DateParser:
    """Parses date text: ``YYYY-MM-DD`` (month and day may be unpadded), with an
    optional time of day that must be midnight, or ``date_format`` (strptime
    syntax) when given. Day-first and month-first are never guessed."""

    def __init__(self, date_format: str | None = None) -> None:
        self.date_format = date_format
        self.cache: dict[str, dt.date | str] = {}

    def __call__(self, raw: str) -> dt.date | str:
        hit = self.cache.get(raw)
        if hit is None:
            hit = self.cache[raw] = self._parse(raw)
        return hit

    def _parse(self, raw: str) -> dt.date | str:
        text = raw.strip()
        if not text:
            return "is empty; expected a date YYYY-MM-DD" if self.date_format is None else \
                f"is empty; expected a date in the form {self.date_format!r}"
        if self.date_format is not None:
            try:
                value = dt.datetime.strptime(text, self.date_format)
            except ValueError:
                return f"{raw!r} does not match the date format {self.date_format!r}"
            return self._midnight(raw, value)
        m = _DATE_RE.fullmatch(text)
        if m is None:
            return f"{raw!r} is not a date (expected YYYY-MM-DD, or give the form with --date-format)"
        try:
            day = dt.date(int(m[1]), int(m[2]), int(m[3]))
        except ValueError:
            return f"{raw!r} is not a valid calendar date"
        if m[4] is not None:
            hour, minute = int(m[4]), int(m[5])
            second = int(m[6] or 0)
            if hour > 23 or minute > 59 or second > 59:
                return f"{raw!r} is not a valid time of day"
            if hour or minute or second or int(m[7] or 0):
                return f"{raw!r} has a time of day; expected a date (a time must be midnight)"
        return day

    @staticmethod
    def _midnight(raw: object, value: dt.datetime) -> dt.date | str:
        if value.time() != dt.time(0):
            return f"{show(raw)} has a time of day; expected a date (a time must be midnight)"
        return value.date()

    def value(self, raw: object) -> dt.date | str:
        """The date of any Python value (object columns, SQLite)."""
        if isinstance(raw, dt.datetime):
            return self._midnight(raw, raw)
        if isinstance(raw, dt.date):
            return raw
        if isinstance(raw, str):
            return self(raw)
        if raw is None:
            return "is empty; expected a date YYYY-MM-DD"
        return f"{show(raw)} is not a date (expected YYYY-MM-DD)"


# --------------------------------------------------------------------------- conversion


@dataclass
class Chunk:
    """One block of an input: raw canonical columns and the source line of each row."""

    values: dict[str, pa.Array | pa.ChunkedArray | list[Any]]
    lines: np.ndarray  # int64


def numbered(parts: Iterable[dict[str, pa.Array | pa.ChunkedArray | list[Any]]]
             ) -> Iterator[Chunk]:
    """Chunks of the given blocks of columns, their rows numbered 1, 2, ... across all
    blocks (the row numbers of a table or a frame)."""
    done = 0
    for values in parts:
        n = len(next(iter(values.values()))) if values else 0
        yield Chunk(values, np.arange(done + 1, done + 1 + n, dtype=np.int64))
        done += n


def build_table_from_blocks(blocks: Iterable[dict[str, pa.Array | pa.ChunkedArray | list[Any]]],
                            errors: type[BaseException] | tuple[type[BaseException], ...],
                            damaged: Callable[[Any], ReplayInputError], origin: Origin,
                            headers: Mapping[str, str], wanted: Sequence[str], schema: pa.Schema,
                            *, date_format: str | None,
                            organisation: object | None) -> tuple[pa.Table, bool]:
    """:func:`build_table` over blocks of columns read from a table (their rows numbered
    across all blocks); a failure of the source while reading them (one of ``errors``,
    other than a :class:`ReplayInputError`) is reported as ``damaged(exc)``."""
    def chunks() -> Iterator[Chunk]:
        try:
            yield from numbered(blocks)
        except errors as exc:
            if isinstance(exc, ReplayInputError):
                raise
            raise damaged(exc) from None

    return build_table(chunks(), origin, headers, wanted, schema, date_format=date_format,
                       organisation=organisation)


class _Column:
    """One column of one chunk being converted: knows how to report a bad row."""

    def __init__(self, origin: Origin, header: str, lines: np.ndarray) -> None:
        self.origin = origin
        self.header = header
        self.lines = lines

    def fail(self, i: int, reason: str) -> ReplayInputError:
        return self.origin.error(int(self.lines[i]), self.header, reason)


def _first_true(mask: pa.Array) -> int | None:
    if not pc.any(mask).as_py():
        return None
    return int(pc.index(mask, True).as_py())


def _first_failing(arr: pa.Array, ok: Callable[[pa.Array], bool]) -> int:
    """The index of the first element for which ``ok`` fails, by bisection (about 2n work)."""
    lo, hi = 0, len(arr)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if ok(arr.slice(lo, mid - lo)):
            lo = mid
        else:
            hi = mid
    return lo


def _casts(arr: pa.Array, to: pa.DataType) -> bool:
    try:
        pc.cast(arr, to)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return False
    return True


def _plain(arr: pa.Array) -> pa.Array:
    """A plain array: chunks combined, dictionaries decoded, large and view strings made ``string``."""
    if isinstance(arr, pa.ChunkedArray):
        arr = arr.combine_chunks() if arr.num_chunks != 1 else arr.chunk(0)
    if pa.types.is_dictionary(arr.type):
        arr = arr.dictionary_decode()
    if pa.types.is_large_string(arr.type) or pa.types.is_string_view(arr.type):
        arr = arr.cast(pa.string())
    return arr


def _check_no_nulls(arr: pa.Array, col: _Column, empty: str) -> None:
    if arr.null_count:
        i = _first_true(pc.is_null(arr, nan_is_null=False))
        assert i is not None
        raise col.fail(i, empty)


def _refuse_first(arr: pa.Array, col: _Column, reason: Callable[[object], object]) -> None:
    """Report the first value of ``arr`` that ``reason`` refuses (it returns a str)."""
    values = arr.to_pylist()
    for i, raw in enumerate(values):
        why = reason(raw)
        if isinstance(why, str):
            raise col.fail(i, why)
    raise AssertionError("no offending value found")  # pragma: no cover


def _outside(arr: pa.Array, low: int, high: int) -> pa.Array:
    """Whether each value of an integer array lies outside ``low`` to ``high``, compared in
    64 bits of the array's signedness (so that no value of any width overflows)."""
    wide = pa.int64() if pa.types.is_signed_integer(arr.type) else pa.uint64()
    arr = pc.cast(arr, wide)
    above = pc.greater(arr, pa.scalar(high, wide))
    if wide == pa.uint64() and low <= 0:
        return above
    return pc.or_(pc.less(arr, pa.scalar(low, wide)), above)


def _convert_ids(arr: Any, col: _Column) -> pa.Array:
    if isinstance(arr, list):
        return _from_objects(arr, col, id_value, pa.uint32())
    arr = _plain(arr)
    t = arr.type
    if pa.types.is_string(t):
        try:
            return pc.cast(arr, pa.uint32())
        except pa.ArrowInvalid:
            pass
        # Surrounding spaces, a sign, and integral floats as pandas writes them ("125.0").
        norm = pc.utf8_trim_whitespace(arr)
        norm = pc.replace_substring_regex(norm, r"^\+(\d)", r"\1")
        norm = pc.replace_substring_regex(norm, r"^(-?\d+)\.0*$", r"\1")
        norm = pc.replace_substring_regex(norm, r"^-(0+)$", r"\1")
        try:
            return pc.cast(norm, pa.uint32())
        except pa.ArrowInvalid:
            j = _first_failing(norm, lambda a: _casts(a, pa.uint32()))
            why = id_value(arr[j].as_py())
            raise col.fail(j, why if isinstance(why, str) else f"{arr[j].as_py()!r} is not an integer") from None
    if pa.types.is_null(t):
        raise col.fail(0, "is empty; expected an integer id")
    _check_no_nulls(arr, col, "is empty; expected an integer id")
    if pa.types.is_integer(t):
        bad = _outside(arr, 0, U32_MAX)
        i = _first_true(bad)
        if i is not None:
            raise col.fail(i, f"{arr[i].as_py()} is outside 0 to {U32_MAX}")
        return pc.cast(arr, pa.uint32(), safe=False)
    if pa.types.is_floating(t):
        arr = pc.cast(arr, pa.float64())
        bad = pc.invert(pc.and_(pc.is_finite(arr), pc.equal(pc.floor(arr), arr)))
        i = _first_true(bad)
        if i is None:
            i = _first_true(pc.or_(pc.less(arr, 0.0), pc.greater(arr, float(U32_MAX))))
        if i is not None:
            raise col.fail(i, str(id_value(arr[i].as_py())))
        return pc.cast(arr, pa.uint32(), safe=False)
    _refuse_first(arr, col, id_value)
    raise AssertionError  # pragma: no cover


def _convert_ratings(arr: Any, col: _Column) -> pa.Array:
    if isinstance(arr, list):
        return _from_objects(arr, col, rating_value, pa.float64())
    arr = _plain(arr)
    t = arr.type
    if pa.types.is_string(arr.type):
        raw = arr
        try:
            out = pc.cast(arr, pa.float64())
        except pa.ArrowInvalid:
            arr = pc.utf8_trim_whitespace(arr)
            try:
                out = pc.cast(arr, pa.float64())
            except pa.ArrowInvalid:
                j = _first_failing(arr, lambda a: _casts(a, pa.float64()))
                v = raw[j].as_py()
                raise col.fail(j, "is empty; expected a number" if not v.strip()
                               else f"{v!r} is not a number") from None
        i = _first_true(pc.invert(pc.is_finite(out)))
        if i is not None:
            raise col.fail(i, f"{raw[i].as_py()!r} is not a finite number")
        return out
    if pa.types.is_null(t):
        raise col.fail(0, "is empty; expected a number")
    if pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_decimal(t):
        _check_no_nulls(arr, col, "is empty; expected a number")
        if pa.types.is_integer(t):
            # int64 values beyond 2**53 would lose digits silently.
            i = _first_true(_outside(arr, -2**53, 2**53))
            if i is not None:
                raise col.fail(i, f"{arr[i].as_py()} is too large to be a rating")
        out = pc.cast(arr, pa.float64())
        i = _first_true(pc.invert(pc.is_finite(out)))
        if i is not None:
            raise col.fail(i, str(rating_value(arr[i].as_py())))
        return out
    _refuse_first(arr, col, rating_value)
    raise AssertionError  # pragma: no cover


#: Days from 1970-01-01 to the first and the last date the tool holds (0001-01-01 and
#: 9999-12-31: the dates of Python, of the stores and of the exports).
_FIRST_DAY = (dt.date.min - dt.date(1970, 1, 1)).days
_LAST_DAY = (dt.date.max - dt.date(1970, 1, 1)).days


def _in_calendar(days: pa.Array, col: _Column) -> pa.Array:
    """``days`` (integers from 1970-01-01) as dates, refusing one outside 0001-01-01 to
    9999-12-31."""
    low = _first_true(pc.less(days, _FIRST_DAY))
    high = _first_true(pc.greater(days, _LAST_DAY))
    if low is not None or high is not None:
        i = min(j for j in (low, high) if j is not None)
        n = int(days[i].as_py())
        try:
            text = f"'{pa.array([n], pa.int32()).cast(pa.date32()).cast(pa.string())[0]}'"
        except (pa.ArrowException, OverflowError):
            text = f"day {n:,} from 1970-01-01"
        side = "after 9999-12-31" if i == high else "before 0001-01-01"
        raise col.fail(i, f"{text} is {side}; dates run from 0001-01-01 to 9999-12-31")
    return pc.cast(pc.cast(days, pa.int32()), pa.date32())


def _convert_dates(arr: Any, col: _Column, parse: DateParser) -> pa.Array:
    if isinstance(arr, list):
        return _from_objects(arr, col, parse.value, pa.date32())
    arr = _plain(arr)
    t = arr.type
    if pa.types.is_string(t):
        if arr.null_count:
            arr = pc.fill_null(arr, "")
        distinct = pc.unique(arr)
        parsed = [parse(s) for s in distinct.to_pylist()]
        bad = [i for i, v in enumerate(parsed) if isinstance(v, str)]
        if bad:
            bad_values = distinct.take(pa.array(bad))
            i = _first_true(pc.is_in(arr, value_set=bad_values))
            assert i is not None
            raise col.fail(i, parse(arr[i].as_py()))  # type: ignore[arg-type]
        days = pa.array(parsed, pa.date32())
        return days.take(pc.index_in(arr, value_set=distinct))
    if pa.types.is_null(t):
        raise col.fail(0, "is empty; expected a date YYYY-MM-DD")
    if pa.types.is_date32(t):
        _check_no_nulls(arr, col, "is empty; expected a date YYYY-MM-DD")
        return _in_calendar(pc.cast(arr, pa.int32()), col)
    if pa.types.is_date64(t) or pa.types.is_timestamp(t):
        _check_no_nulls(arr, col, "is empty; expected a date YYYY-MM-DD")
        if pa.types.is_timestamp(t) and t.tz is not None:
            arr = pc.local_timestamp(arr)
        per_day = 86_400_000 if pa.types.is_date64(t) else \
            {"s": 86_400, "ms": 86_400_000, "us": 86_400_000_000, "ns": 86_400_000_000_000}[t.unit]
        ticks = pc.cast(arr, pa.int64())
        days = pc.divide(ticks, per_day)           # whole days: the division is exact
        i = _first_true(pc.not_equal(pc.multiply(days, per_day), ticks))
        if i is not None:
            try:
                why = str(parse.value(arr[i].as_py()))
            except (ValueError, OverflowError, pa.ArrowException):  # beyond Python's datetime
                why = "has a time of day; expected a date (a time must be midnight)"
            raise col.fail(i, why)
        return _in_calendar(days, col)
    _refuse_first(arr, col, parse.value)
    raise AssertionError  # pragma: no cover


def organisation_id(value: object) -> str | None:
    """An organisation id as every input gives it: text without surrounding spaces, an
    integer (or an integral float) as its digits; None when it is empty or not an id."""
    if isinstance(value, bool) or value is None:
        return None
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        return str(int(value)) if math.isfinite(value) and value == int(value) else None
    if isinstance(value, str):
        return value.strip() or None
    return None


def selected_organisation(organisation: object) -> str:
    """The organisation a run or a read is limited to (``--organisation``), in the form
    of the inputs' ids; an empty one is refused."""
    found = organisation_id(organisation)
    if found is None:
        raise UsageError(f"--organisation {organisation!r}: an organisation id is a "
                         "non-empty text or an integer")
    return found


def _convert_organisations(arr: Any, col: _Column) -> pa.Array:
    empty = "is empty; expected an organisation id"
    if isinstance(arr, list):
        out: list[str] = []
        for i, raw in enumerate(arr):
            found = organisation_id(raw)
            if found is None:
                raise col.fail(i, empty if _is_empty(raw) or (isinstance(raw, float) and math.isnan(raw))
                               else f"{show(raw)} is not an organisation id")
            out.append(found)
        return pa.array(out, pa.string())
    arr = _plain(arr)
    t = arr.type
    if pa.types.is_null(t):
        raise col.fail(0, empty)
    _check_no_nulls(arr, col, empty)
    if pa.types.is_string(t):
        out_arr = pc.utf8_trim_whitespace(arr)
        blank_at = _first_true(pc.equal(out_arr, ""))
        if blank_at is not None:
            raise col.fail(blank_at, empty)
        return out_arr
    if pa.types.is_integer(t):
        return pc.cast(arr, pa.string())
    if pa.types.is_floating(t):
        bad = pc.invert(pc.and_(pc.is_finite(arr), pc.equal(pc.floor(arr), arr)))
        bad_at = _first_true(bad)
        if bad_at is not None:
            raise col.fail(bad_at, f"{show(arr[bad_at].as_py())} is not an organisation id")
        return pc.cast(pc.cast(arr, pa.int64()), pa.string())
    return _convert_organisations(arr.to_pylist(), col)


def _from_objects(values: list[Any], col: _Column, convert: Callable[[object], object],
                  to: pa.DataType) -> pa.Array:
    out = []
    for i, raw in enumerate(values):
        v = convert(raw)
        if isinstance(v, str):
            raise col.fail(i, v)
        out.append(v)
    return pa.array(out, to)


def as_arrow(values: list[Any]) -> pa.Array | list[Any]:
    """A list of Python values as an Arrow array when they share one type, else the list itself."""
    try:
        return pa.array(values)
    except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError, OverflowError):
        return values


def convert_chunk(chunk: Chunk, origin: Origin, headers: Mapping[str, str],
                  parse: DateParser) -> dict[str, pa.Array]:
    """Check and convert the raw columns of ``chunk``; ``headers`` names each column in messages."""
    out: dict[str, pa.Array] = {}
    for name, raw in chunk.values.items():
        col = _Column(origin, headers.get(name, name), chunk.lines)
        kind = KIND[name]
        if kind == "id":
            out[name] = _convert_ids(raw, col)
        elif kind == "rating":
            out[name] = _convert_ratings(raw, col)
        elif kind == "date":
            out[name] = _convert_dates(raw, col, parse)
        else:
            out[name] = _convert_organisations(raw, col)
    return out


# --------------------------------------------------------------------------- assembly


def _empty_strings(n: int) -> pa.Array:
    """``n`` empty strings (4 bytes a row)."""
    return pa.StringArray.from_buffers(n, pa.py_buffer(np.zeros(n + 1, dtype=np.int32).tobytes()),
                                       pa.py_buffer(b""))


def build_table(chunks: Iterable[Chunk], origin: Origin, headers: Mapping[str, str],
                wanted: Sequence[str], schema: pa.Schema, *, date_format: str | None,
                organisation: object | None) -> tuple[pa.Table, bool]:
    """Convert every chunk and put them together as one canonical table.

    With ``organisation`` only that organisation's rows are kept (compared as
    text). Returns the table and whether the input had an organisation column.
    Every column of the table is one contiguous array (see :func:`_assemble`).
    """
    parse = DateParser(date_format)
    want_org = None if organisation is None else selected_organisation(organisation)
    parts: list[list[pa.Array]] = [[] for _ in schema]
    has_org = False
    for chunk in chunks:
        n = len(chunk.lines)
        if n == 0:
            continue
        cols = convert_chunk(chunk, origin, headers, parse)
        org = cols.get(ORGANISATION)
        if org is not None:
            has_org = True
        elif want_org is not None:
            # No organisation column: the rows are the organisation asked for.
            org = pa.repeat(pa.scalar(want_org, pa.string()), n)
        else:
            org = _empty_strings(n)
        arrays = [org] + [cols[c] for c in wanted] + [pa.array(chunk.lines, pa.int64())]
        batch = pa.RecordBatch.from_arrays(arrays, schema=schema)
        if want_org is not None:
            batch = batch.filter(pc.equal(batch.column(0), want_org))
        for column, part in zip(parts, batch.columns):
            column.append(part)
        del cols, arrays, chunk, batch
        # What the block's text and its conversions freed goes back at once: Arrow's
        # pool would otherwise keep it beside the next block's, so that the reading's
        # peak grew with the input instead of staying that of one block.
        release_freed_memory()
    return _assemble(parts, schema), has_org


def _assemble(parts: list[list[pa.Array]], schema: pa.Schema) -> pa.Table:
    """The table of the converted blocks, each column one contiguous array.

    The replay reads its columns as numpy arrays, which a column of one chunk
    gives without a copy (and in which it can pick the rows of a date at
    once); combining here instead costs one column's size at a time, as each
    column's blocks are dropped once they are joined.
    """
    columns: list[pa.Array] = []
    for field_, blocks in zip(schema, parts):
        if not blocks:
            columns.append(pa.array([], field_.type))
        elif len(blocks) == 1:
            columns.append(blocks[0])
        else:
            columns.append(pa.concat_arrays(blocks))
        blocks.clear()
    return pa.Table.from_arrays(columns, schema=schema)


def check_organisation_found(table: pa.Table, origin: Origin, has_org: bool, organisation: object | None,
                             what: str) -> None:
    if organisation is None or table.num_rows:
        return
    wanted = selected_organisation(organisation)
    if not has_org:
        raise origin.error(None, None, f"has no column '{ORGANISATION}', so organisation "
                                       f"{wanted!r} cannot be selected")
    raise origin.error(None, None, f"has no {what} of organisation {wanted!r}")


def check_duplicates(table: pa.Table, keys: Sequence[str], origin: Origin,
                     message: Callable[[dict[str, Any], int], str], *,
                     column: str | None = None) -> None:
    """Refuse two rows with the same ``keys``, naming both places.

    The row reported is the first one in source order that repeats an earlier
    row; ``message(row, first_line)`` says what is wrong.
    """
    if table.num_rows < 2:
        return
    order = _duplicate_order(table, keys)
    if order is None:
        return
    keyed = table.select(list(keys))
    sorted_keys = keyed.take(order)
    same = np.ones(len(order) - 1, dtype=bool)
    for name in keys:
        col = sorted_keys.column(name).combine_chunks()
        same &= pc.equal(col.slice(1), col.slice(0, len(col) - 1)).to_numpy(zero_copy_only=False)
    repeats = np.flatnonzero(same) + 1            # sorted positions equal to their predecessor
    lines = table.column("line").to_numpy()
    p = int(repeats[np.argmin(lines[order[repeats]])])
    q = p
    while q > 0 and same[q - 1]:                  # back to the first row of this key
        q -= 1
    b, a = int(order[p]), int(order[q])
    row = {c: table.column(c)[b].as_py() for c in keys}
    raise origin.error(int(lines[b]), column, message(row, int(lines[a])))


def _key_codes(col: pa.ChunkedArray) -> tuple[np.ndarray, int] | None:
    """Small non-negative integer codes of a key column (uint64, a fresh array) and how many
    there can be; None for a column holding one value only (it adds nothing to the key)."""
    t = col.type
    if pa.types.is_string(t):
        enc = pc.dictionary_encode(col).combine_chunks()
        if len(enc.dictionary) <= 1:
            return None
        return enc.indices.to_numpy().astype(np.uint64), len(enc.dictionary)
    if pa.types.is_date32(t):
        col = pa.chunked_array([c.view(pa.int32()) for c in col.chunks], pa.int32())
    values = np.asarray(col.to_numpy(), dtype=np.int64)
    if not len(values):
        return None
    low = int(values.min())
    span = int(values.max()) - low + 1
    values -= low
    return values.view(np.uint64), span


def _duplicate_order(table: pa.Table, keys: Sequence[str]) -> np.ndarray | None:
    """None when no two rows share ``keys``; else the row order sorted by keys, then line."""
    codes: np.ndarray | None = None
    span = 1
    packed = True
    for k in keys:
        found = _key_codes(table.column(k))
        if found is None:
            continue
        c, n = found
        if span * n >= 2**63:
            packed = False
            break
        if codes is None:
            codes = c
        else:
            codes *= np.uint64(n)
            codes += c
        del c
        span *= n
    if packed:
        if codes is None:                 # every row has the same key
            return np.arange(table.num_rows)
        ordered = np.sort(codes)
        if not np.any(ordered[1:] == ordered[:-1]):
            return None
        del ordered
        order: np.ndarray = np.argsort(codes, kind="stable")   # rows are in line order already
        return order
    del codes
    indices: np.ndarray = pc.sort_indices(
        table.select([*keys, "line"]),
        sort_keys=[(k, "ascending") for k in (*keys, "line")]).to_numpy()
    return indices


def review_duplicate_message(has_org: bool, unit: str) -> Callable[[dict[str, Any], int], str]:
    """The message for a review given twice (same organisation, date and id)."""
    def message(row: dict[str, Any], first: int) -> str:
        text = f"review {row['id']} of {row['date'].isoformat()}"
        if has_org:
            text += f" of organisation {row[ORGANISATION]!r}"
        return (f"{text} is given twice (also at {unit} {first}); "
                "pass --allow-duplicates (allow_duplicates=True) to keep both")
    return message


def score_duplicate_message(has_org: bool, unit: str) -> Callable[[dict[str, Any], int], str]:
    """The message for a member with two initial scores (per organisation)."""
    def message(row: dict[str, Any], first: int) -> str:
        org = f" of organisation {row[ORGANISATION]!r}" if has_org else ""
        return f"member {row['to_member_id']}{org} has a second initial score (the first is at {unit} {first})"
    return message

"""Reading and checking review histories and initial scores, row by row.

Kept until its last importers move to :mod:`velkor_replay.inputs`, the
columnar readers.

Every value is checked before the engine sees it, and a bad value is reported
with the file, the line (or row) and the column it came from.
"""

from __future__ import annotations

import csv
import datetime as dt
import math
import os
import re
import sqlite3
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

from .errors import ReplayInputError

__all__ = [
    "REVIEW_COLUMNS",
    "SCORE_COLUMNS",
    "InitialScore",
    "ReplayInputError",
    "ReviewRecord",
    "detect_format",
    "read_initial_scores",
    "read_reviews",
    "validate_table_name",
]

U32_MAX = 4294967295

REVIEW_COLUMNS: tuple[str, ...] = (
    "date", "cycle", "content_type_id", "from_member_id", "to_member_id",
    "id", "skill", "teamwork", "aggregate",
)
SCORE_COLUMNS: tuple[str, ...] = ("to_member_id", "date", "skill", "teamwork", "aggregate")

_DATE_COLUMNS = frozenset({"date", "cycle"})
_ID_COLUMNS = frozenset({"content_type_id", "from_member_id", "to_member_id", "id"})
_DATE_RE = re.compile(r"\d{4}-\d{2}-\d{2}")
_INT_RE = re.compile(r"[+-]?\d+")
_IDENTIFIER_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


class ReviewRecord(NamedTuple):
    """One checked review, fields in the order of ``velkor.Review``."""

    date: dt.date
    cycle: dt.date
    content_type_id: int
    from_member_id: int
    to_member_id: int
    id: int
    skill: float
    teamwork: float
    aggregate: float


class InitialScore(NamedTuple):
    """One checked initial score, fields in the order of ``velkor.PeerRankScoreData``."""

    to_member_id: int
    date: dt.date
    skill: float
    teamwork: float
    aggregate: float


@dataclass(frozen=True, slots=True)
class _Where:
    path: str
    line: int
    unit: str  # "line" for CSV files, "row" (or "table 'x', row") for tables

    def error(self, column: str | None, reason: str) -> ReplayInputError:
        return ReplayInputError(self.path, reason, line=self.line, column=column, unit=self.unit)


def _show(raw: object) -> str:
    return repr(raw) if isinstance(raw, str) else f"{raw!r} ({type(raw).__name__})"


def _to_date(raw: object, column: str, where: _Where) -> dt.date:
    if isinstance(raw, dt.datetime):
        return raw.date()
    if isinstance(raw, dt.date):
        return raw
    if isinstance(raw, str):
        text = raw.strip()
        if _DATE_RE.fullmatch(text):
            try:
                return dt.date.fromisoformat(text)
            except ValueError:
                raise where.error(column, f"{_show(raw)} is not a valid calendar date") from None
    if raw is None or raw == "":
        raise where.error(column, "is empty; expected a date YYYY-MM-DD")
    raise where.error(column, f"{_show(raw)} is not a date (expected YYYY-MM-DD)")


def _to_id(raw: object, column: str, where: _Where) -> int:
    value: int
    if isinstance(raw, bool):
        raise where.error(column, f"{_show(raw)} is not an integer")
    if isinstance(raw, int):
        value = raw
    elif isinstance(raw, str) and _INT_RE.fullmatch(raw.strip()):
        value = int(raw.strip())
    elif raw is None or raw == "":
        raise where.error(column, "is empty; expected an integer id")
    else:
        raise where.error(column, f"{_show(raw)} is not an integer")
    if not 0 <= value <= U32_MAX:
        raise where.error(column, f"{value} is outside 0 to {U32_MAX}")
    return value


def _to_rating(raw: object, column: str, where: _Where) -> float:
    value: float
    if isinstance(raw, bool):
        raise where.error(column, f"{_show(raw)} is not a number")
    if isinstance(raw, (int, float)):
        value = float(raw)
    elif isinstance(raw, str) and raw.strip():
        try:
            value = float(raw.strip())
        except ValueError:
            raise where.error(column, f"{_show(raw)} is not a number") from None
    elif raw is None or raw == "":
        raise where.error(column, "is empty; expected a number")
    else:
        raise where.error(column, f"{_show(raw)} is not a number")
    if not math.isfinite(value):
        raise where.error(column, f"{_show(raw)} is not a finite number")
    return value


def _convert(columns: Sequence[str], values: Sequence[object], where: _Where) -> list[object]:
    out: list[object] = []
    for column, raw in zip(columns, values):
        if column in _DATE_COLUMNS:
            out.append(_to_date(raw, column, where))
        elif column in _ID_COLUMNS:
            out.append(_to_id(raw, column, where))
        else:
            out.append(_to_rating(raw, column, where))
    return out


def detect_format(path: str | os.PathLike[str]) -> str:
    """Tell ``"csv"``, ``"sqlite"`` or ``"parquet"`` from the file's name or first bytes."""
    suffix = Path(path).suffix.lower()
    if suffix in (".csv", ".txt"):
        return "csv"
    if suffix in (".sqlite", ".sqlite3", ".db"):
        return "sqlite"
    if suffix in (".parquet", ".pq"):
        return "parquet"
    try:
        with open(path, "rb") as f:
            head = f.read(16)
    except OSError:
        return "csv"
    if head.startswith(b"SQLite format 3\x00"):
        return "sqlite"
    if head.startswith(b"PAR1"):
        return "parquet"
    return "csv"


def validate_table_name(name: str) -> str:
    """Return ``name`` quoted for SQL, or raise ``ValueError`` if it is not a plain identifier.

    Only letters, digits and underscores are allowed (not starting with a
    digit), so a table name can never change what a query does.
    """
    if not _IDENTIFIER_RE.fullmatch(name):
        raise ValueError(
            f"table name {name!r} is not a plain identifier "
            "(letters, digits and underscores, not starting with a digit)"
        )
    return '"' + name + '"'


def _missing(path: str, columns: Sequence[str], present: Sequence[str], *,
             line: int | None, what: str) -> None:
    missing = [c for c in columns if c not in present]
    if missing:
        names = ", ".join(f"'{c}'" for c in missing)
        plural = "s" if len(missing) > 1 else ""
        have = ", ".join(present) if present else "nothing"
        raise ReplayInputError(path, f"missing column{plural} {names} ({what} has: {have})", line=line)


def _rows_csv(path: str, columns: Sequence[str]) -> Iterator[tuple[_Where, list[object]]]:
    try:
        f = open(path, newline="", encoding="utf-8-sig")
    except OSError as exc:
        raise ReplayInputError(path, f"cannot be opened: {exc.strerror or exc}") from None
    with f:
        reader = csv.reader(f)
        try:
            header = next(reader, None)
            if header is None:
                raise ReplayInputError(path, "is empty: no header line", line=1)
            header = [h.strip() for h in header]
            _missing(path, columns, header, line=1, what="the header")
            index = [header.index(c) for c in columns]
            for fields in reader:
                if not fields or (len(fields) == 1 and not fields[0].strip()):
                    continue  # blank line
                if len(fields) != len(header):
                    raise ReplayInputError(
                        path, f"has {len(fields)} fields, the header has {len(header)}",
                        line=reader.line_num)
                where = _Where(path, reader.line_num, "line")
                yield where, _convert(columns, [fields[i] for i in index], where)
        except UnicodeDecodeError as exc:
            raise ReplayInputError(path, f"is not UTF-8 text ({exc.reason})") from None
        except csv.Error as exc:
            raise ReplayInputError(path, f"is not a readable CSV file ({exc})",
                                   line=reader.line_num) from None


def _rows_sqlite(path: str, table: str, columns: Sequence[str]) -> Iterator[tuple[_Where, list[object]]]:
    try:
        quoted = validate_table_name(table)
    except ValueError as exc:
        raise ReplayInputError(path, str(exc)) from None
    if not os.path.isfile(path):
        raise ReplayInputError(path, "cannot be opened: no such file")
    uri = Path(path).resolve().as_uri() + "?mode=ro"
    try:
        con = sqlite3.connect(uri, uri=True)
    except sqlite3.Error as exc:
        raise ReplayInputError(path, f"cannot be opened as an SQLite database ({exc})") from None
    try:
        try:
            found = con.execute(
                "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?",
                (table,)).fetchone()
        except sqlite3.DatabaseError as exc:
            raise ReplayInputError(path, f"is not a readable SQLite database ({exc})") from None
        if found is None:
            raise ReplayInputError(path, f"has no table '{table}'")
        cur = con.execute(f"SELECT * FROM {quoted} LIMIT 0")
        present = [d[0] for d in cur.description]
        _missing(path, columns, present, line=None, what=f"table '{table}'")
        select = ", ".join('"' + c + '"' for c in columns)
        try:
            cur = con.execute(f"SELECT {select} FROM {quoted} ORDER BY rowid")
        except sqlite3.OperationalError:  # a view or a table without rowid
            cur = con.execute(f"SELECT {select} FROM {quoted}")
        unit = f"table '{table}', row"
        for number, values in enumerate(cur, start=1):
            where = _Where(path, number, unit)
            yield where, _convert(columns, values, where)
    finally:
        con.close()


def _rows_parquet(path: str, columns: Sequence[str]) -> Iterator[tuple[_Where, list[object]]]:
    try:
        import pyarrow.parquet as pq  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        raise ReplayInputError(
            path, "is a Parquet file, and reading Parquet needs pyarrow "
            "(pip install 'velkor[parquet]')") from None
    try:
        schema = pq.read_schema(path)
    except OSError as exc:
        raise ReplayInputError(path, f"cannot be read as a Parquet file ({exc})") from None
    _missing(path, columns, list(schema.names), line=None, what="the file")
    table = pq.read_table(path, columns=list(columns))
    data = [table.column(c).to_pylist() for c in columns]
    for number, values in enumerate(zip(*data), start=1):
        where = _Where(path, number, "row")
        yield where, _convert(columns, values, where)


def _rows(path: str | os.PathLike[str], columns: Sequence[str], *, fmt: str | None,
          table: str) -> Iterator[tuple[_Where, list[object]]]:
    name = os.fspath(path)
    fmt = fmt or detect_format(name)
    if fmt == "csv":
        return _rows_csv(name, columns)
    if fmt == "sqlite":
        return _rows_sqlite(name, table, columns)
    if fmt == "parquet":
        return _rows_parquet(name, columns)
    raise ValueError(f"unknown input format {fmt!r} (expected csv, sqlite or parquet)")


def read_reviews(path: str | os.PathLike[str], *, fmt: str | None = None,
                 table: str = "reviews") -> list[ReviewRecord]:
    """Read and check a review history, in the order of the file (or of the table's rows).

    ``fmt`` is ``"csv"``, ``"sqlite"`` or ``"parquet"``, or ``None`` to tell it
    from the file; ``table`` names the table of an SQLite database. Raises
    :class:`ReplayInputError` for the first bad value.
    """
    return [ReviewRecord(*values)  # type: ignore[arg-type]
            for _, values in _rows(path, REVIEW_COLUMNS, fmt=fmt, table=table)]


def read_initial_scores(path: str | os.PathLike[str], *, fmt: str | None = None,
                        table: str = "initial_scores") -> list[InitialScore]:
    """Read and check initial scores; a member listed twice is an error."""
    out: list[InitialScore] = []
    seen: dict[int, int] = {}
    for where, values in _rows(path, SCORE_COLUMNS, fmt=fmt, table=table):
        score = InitialScore(*values)  # type: ignore[arg-type]
        if score.to_member_id in seen:
            raise where.error(
                "to_member_id", f"member {score.to_member_id} has a second initial score "
                f"(the first is at {where.unit} {seen[score.to_member_id]})")
        seen[score.to_member_id] = where.line
        out.append(score)
    return out

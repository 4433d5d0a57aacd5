"""The replay itself: one organisation's reviews through the Peer Rank engine, date by date.

No I/O happens here. The input is the canonical review table (see
:mod:`velkor_replay.inputs`); the results stream out date by date as pyarrow
RecordBatches into a :class:`Sink` (the store, or a :class:`CollectingSink`
that keeps them in memory, as a Dask worker does). Everything passed in and
out of :func:`run_task` is picklable.

Exactness. Replaying dates 1..n equals replaying dates 1..k, building the
:class:`OrgState` from what was written (:meth:`OrgState.from_outputs`) and
replaying dates k+1..n: the engine's scores are its records, its bounds are
tracked here exactly as the engine widens them (:func:`widen_bounds`), and the
trend labels are causal (a label at position i depends on the series up to i
only), so nothing that was written needs rewriting when later dates arrive.

Trend labels. A score row's ``*_trend`` is the label, at that row's position,
of the member's score series (its initial score, if any, then its score after
each update), as :func:`velkor.get_trend_type_values` gives it. Calling the
module on every member's whole series for every date would cost the square of
the history's length, so the rows get their labels from the same averages
carried forward one position at a time, operation for operation as the module
computes them (:class:`_TrendState`); the final labels of the members table come
from :func:`velkor.get_trend_type_values` over each full series, and the tests
hold the two to each other bit for bit. The averages at the end of every series
(:class:`TrendCarry`) are part of the state, so a store keeps them and a later
run continues the labels from them without reading any series again.
"""

from __future__ import annotations

import datetime as dt
import math
from array import array
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from itertools import chain
from operator import attrgetter, itemgetter
from typing import Any, Protocol, cast

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import velkor

from ._memory import release_freed_memory
from .errors import ReplayInputError, UsageError

__all__ = [
    "BOUND_NAMES",
    "CHANGE_SCHEMA",
    "DATE_SCHEMA",
    "DEFAULT_MAX_COMPARISONS",
    "DEFAULT_THRESHOLD",
    "DIMENSIONS",
    "EXPLODED_SCHEMA",
    "MEMBER_SCHEMA",
    "SCORE_SCHEMA",
    "CollectingSink",
    "OrgOutput",
    "OrgState",
    "OrgSummary",
    "ProgressFn",
    "Settings",
    "Sink",
    "Task",
    "TrendCarry",
    "check_comparisons",
    "members_table",
    "replay_organisation",
    "run_task",
    "widen_bounds",
]

DIMENSIONS: tuple[str, ...] = ("skill", "teamwork", "aggregate")
BOUND_NAMES: tuple[str, ...] = (
    "min_skill", "max_skill", "min_teamwork", "max_teamwork", "min_aggregate", "max_aggregate",
)
DEFAULT_THRESHOLD = 0.5
DEFAULT_MAX_COMPARISONS = 10_000_000

_ORG = pa.field("organisation_id", pa.string())
_I = pa.int64()
_F = pa.float64()
_D = pa.date32()

#: One row per updated member per date, in the order of the engine's new records.
SCORE_SCHEMA = pa.schema([
    _ORG, ("date", _D), ("to_member_id", _I),
    ("skill", _F), ("teamwork", _F), ("aggregate", _F),
    ("skill_change", _F), ("teamwork_change", _F), ("aggregate_change", _F),
    ("changes", _I),
    ("skill_trend", _I), ("teamwork_trend", _I), ("aggregate_trend", _I),
])
#: One row per change (the engine's ``deltas``), ``position`` counting from 0 within a score row.
CHANGE_SCHEMA = pa.schema([
    _ORG, ("date", _D), ("to_member_id", _I), ("position", _I), ("survey_request_id", _I),
    ("skill", _F), ("teamwork", _F), ("aggregate", _F),
])
#: One row per member: final scores, rank (1 = highest in ``rank_by``), updates, trends.
MEMBER_SCHEMA = pa.schema([
    _ORG, ("to_member_id", _I), ("rank", _I), ("date", _D),
    ("skill", _F), ("teamwork", _F), ("aggregate", _F),
    ("updates", _I), ("initial", _I),
    ("skill_trend", _I), ("teamwork_trend", _I), ("aggregate_trend", _I),
])
_WEIGHTS = tuple(f"{dim}_{what}" for dim in DIMENSIONS
                 for what in ("reviewer_weight", "spread_weight", "expectation_weight", "increment"))
#: One row per compared pair; ``row`` counts from 0 within its date (key: organisation, date, row).
EXPLODED_SCHEMA = pa.schema([
    _ORG, ("row", _I),
    ("content_type_id", _I), ("from_member_id", _I), ("date", _D), ("cycle", _D),
    ("id_1", _I), ("id_2", _I), ("to_member_id_1", _I), ("to_member_id_2", _I),
    *((name, _F) for name in _WEIGHTS),
])
#: One row per processed date: the engine's bounds after it, its reviews and compared pairs.
DATE_SCHEMA = pa.schema([
    _ORG, ("date", _D), *((name, _F) for name in BOUND_NAMES), ("reviews", _I), ("rows", _I),
])

#: The columns that :func:`replay_organisation` reads from the canonical review table.
REVIEW_FIELDS = ("date", "cycle", "content_type_id", "from_member_id", "to_member_id", "id",
                 "skill", "teamwork", "aggregate")

ProgressFn = Callable[[dt.date, int, int], None]
"""Called after every date as ``progress(date, reviews, rows)``: the date just processed,
its number of reviews and the number of result rows (score + change + exploded) it made."""


# --------------------------------------------------------------------------- settings, state


@dataclass
class Settings:
    """The settings of a replay; a store keeps them and compares them on ``--append``.

    ``bounds`` holds the six engine bounds as given (0.0 for any not given; a
    mapping with fewer names is completed). Refused with :class:`UsageError`:
    an unknown bound name, a NaN bound, a minimum above its maximum, a NaN or
    negative ``threshold``, a ``rank_by`` that is not a dimension,
    ``max_comparisons`` below 1.
    """

    bounds: dict[str, float] = field(default_factory=dict)
    threshold: float = DEFAULT_THRESHOLD
    keep_file_order: bool = False
    rank_by: str = "aggregate"
    max_comparisons: int = DEFAULT_MAX_COMPARISONS

    def __post_init__(self) -> None:
        unknown = sorted(set(self.bounds) - set(BOUND_NAMES))
        if unknown:
            raise UsageError(f"unknown bound(s) {', '.join(unknown)}; "
                             f"expected {', '.join(BOUND_NAMES)}")
        full: dict[str, float] = {}
        for name in BOUND_NAMES:
            value = self.bounds.get(name, 0.0)
            try:
                value = float(value)
            except (TypeError, ValueError):
                raise UsageError(f"bound {name} must be a number, not {value!r}") from None
            if math.isnan(value):
                raise UsageError(f"bound {name} is NaN; give a number")
            full[name] = value
        self.bounds = full
        for dim in DIMENSIONS:
            lo, hi = full[f"min_{dim}"], full[f"max_{dim}"]
            if lo > hi:
                raise UsageError(f"min_{dim} ({lo!r}) is above max_{dim} ({hi!r}); "
                                 "give the minimum first")
        try:
            self.threshold = float(self.threshold)
        except (TypeError, ValueError):
            raise UsageError(f"threshold must be a number, not {self.threshold!r}") from None
        if math.isnan(self.threshold) or self.threshold < 0.0:
            raise UsageError(f"threshold must be 0 or more, not {self.threshold!r}")
        if self.rank_by not in DIMENSIONS:
            raise UsageError(f"rank_by must be one of {', '.join(DIMENSIONS)}, "
                             f"not {self.rank_by!r}")
        if isinstance(self.max_comparisons, bool) or not isinstance(self.max_comparisons, int) \
                or self.max_comparisons < 1:
            raise UsageError(f"max_comparisons must be a whole number of 1 or more, "
                             f"not {self.max_comparisons!r}")
        self.keep_file_order = bool(self.keep_file_order)


Record = tuple[dt.date, float, float, float]
Series = tuple["array[float]", "array[float]", "array[float]"]

#: The names of the carried averages' numerators, per dimension and span, in the
#: order of :attr:`TrendCarry.num` (fast and slow average of the scores, then the
#: signal: the average of their difference).
CARRY_NAMES: tuple[str, ...] = tuple(f"{dim}_{what}" for dim in DIMENSIONS
                                     for what in ("fast", "slow", "signal"))


@dataclass
class TrendCarry:
    """The trend averages of members' score series, carried to each series' end.

    ``ids``: the members (int64); ``points``: the length of each one's series
    (its initial score counted); ``num``: float64 of shape (3, 3, members), per
    dimension (skill, teamwork, aggregate) and average (fast, slow, signal) the
    running numerator after the series' last value. With ``points`` these
    continue the labels exactly where the series ends: a store keeps them so
    that a later run need not read the series again.
    """

    ids: np.ndarray
    points: np.ndarray
    num: np.ndarray

    @classmethod
    def empty(cls) -> TrendCarry:
        return cls(np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros((3, 3, 0)))

    def __len__(self) -> int:
        return int(self.ids.size)

    @classmethod
    def from_table(cls, table: pa.Table) -> TrendCarry:
        """From columns to_member_id, points and :data:`CARRY_NAMES` (a null is NaN)."""
        n = table.num_rows
        num = np.empty((3, 3, n))
        for j, name in enumerate(CARRY_NAMES):
            col = table.column(name)
            if col.null_count:
                col = pc.fill_null(col, math.nan)
            num[j // 3, j % 3] = col.to_numpy()
        return cls(table.column("to_member_id").to_numpy().astype(np.int64),
                   table.column("points").to_numpy().astype(np.int64), num)

    def to_table(self, organisation_id: str) -> pa.Table:
        """The carry as a table: organisation_id, to_member_id, points, :data:`CARRY_NAMES`,
        in ascending to_member_id."""
        order = np.argsort(self.ids, kind="stable")
        n = self.ids.size
        arrays = [pa.repeat(pa.scalar(organisation_id, pa.string()), n),
                  pa.array(self.ids[order]), pa.array(self.points[order])]
        arrays += [pa.array(self.num[j // 3, j % 3][order]) for j in range(9)]
        return pa.Table.from_arrays(arrays, names=["organisation_id", "to_member_id", "points",
                                                   *CARRY_NAMES])

    def labels(self, threshold: float) -> np.ndarray:
        """The labels at each series' last value, shape (3, members): as the last push made them."""
        out = np.zeros((3, self.ids.size), dtype=np.int64)
        if self.ids.size == 0:
            return out
        d9 = _DEN.upto(int(self.points.max()))[2][self.points - 1]
        with np.errstate(all="ignore"):
            for k in range(3):
                signal = self.num[k, 2] / d9
                out[k][-threshold > signal] = -1
                out[k][signal > threshold] = 1
        return out


@dataclass
class OrgState:
    """One organisation's state before the first date to process.

    ``bounds``: the engine's six bounds before that date (the settings' bounds
    before the first date ever, else the bounds after the last processed date).
    ``records``: member -> (date, skill, teamwork, aggregate), the member's
    current scores (initial score or last update). ``series``: member -> three
    ``array('d')`` (skill, teamwork, aggregate), the member's score series so
    far, initial score first. ``initial``: the members with an initial score.
    ``trends``: the trend averages carried to the end of members' series
    (:class:`TrendCarry`); a member in it may lack its ``series`` (a state read
    from a store holds only the averages of the members it did not need to
    rebuild), and is then given no series afterwards either. After
    :func:`replay_organisation` it covers every member with a series.
    Members that were only ever reviewers (never updated, no initial score) are
    in none of these: the engine gives them its default record, as it did the
    first time.

    :func:`replay_organisation` advances the state in place to the state after
    its last date.
    """

    organisation_id: str
    bounds: dict[str, float]
    records: dict[int, Record] = field(default_factory=dict)
    series: dict[int, Series] = field(default_factory=dict)
    initial: set[int] = field(default_factory=set)
    trends: TrendCarry | None = None

    @classmethod
    def start(cls, organisation_id: str, settings: Settings,
              initial_scores: pa.Table | None = None) -> OrgState:
        """The state before the first date of a new store.

        ``initial_scores`` (this organisation's rows only) has at least the
        columns to_member_id, date, skill, teamwork, aggregate; a member given
        twice keeps its later row, as the engine's dictionary would.
        """
        state = cls(organisation_id, dict(settings.bounds))
        if initial_scores is not None and initial_scores.num_rows:
            cols = [initial_scores.column(n).to_pylist()
                    for n in ("to_member_id", "date", "skill", "teamwork", "aggregate")]
            for m, d, s, t, a in zip(*cols):
                m = int(m)
                state.records[m] = (d, s, t, a)
                state.series[m] = (array("d", [s]), array("d", [t]), array("d", [a]))
                state.initial.add(m)
        return state

    @classmethod
    def from_outputs(cls, organisation_id: str, settings: Settings, bounds: Mapping[str, float],
                     initial_scores: pa.Table | None, scores: pa.Table) -> OrgState:
        """The state before a date D, rebuilt from what earlier runs wrote.

        ``bounds``: the bounds after the last processed date before D (the
        settings' bounds when there is none); ``scores``: this organisation's
        score rows of the dates before D in the order they were written (date
        order, then the engine's order), columns as :data:`SCORE_SCHEMA` (only
        to_member_id, date, skill, teamwork, aggregate are read).
        """
        state = cls.start(organisation_id, settings, initial_scores)
        state.bounds = {name: float(bounds[name]) for name in BOUND_NAMES}
        if scores.num_rows == 0:
            return state
        ids = scores.column("to_member_id").to_numpy()
        dates = scores.column("date").to_pylist()
        vals = [scores.column(d).to_numpy() for d in DIMENSIONS]
        order = np.argsort(ids, kind="stable")
        sids = ids[order]
        cuts = np.flatnonzero(np.diff(sids)) + 1
        starts = np.concatenate(([0], cuts))
        ends = np.concatenate((cuts, [len(sids)]))
        sorted_vals = [v[order] for v in vals]
        for lo, hi in zip(starts.tolist(), ends.tolist()):
            m = int(sids[lo])
            old = state.series.get(m)
            parts = []
            for k in range(3):
                a = array("d", old[k]) if old is not None else array("d")
                a.frombytes(sorted_vals[k][lo:hi].tobytes())
                parts.append(a)
            state.series[m] = (parts[0], parts[1], parts[2])
            last = int(order[hi - 1])
            state.records[m] = (dates[last], float(vals[0][last]), float(vals[1][last]),
                                float(vals[2][last]))
        return state


@dataclass
class OrgSummary:
    """What :func:`replay_organisation` returns.

    ``state`` is the state after the last date (the one passed in, advanced);
    ``members`` the organisation's members table (:data:`MEMBER_SCHEMA`) over
    its whole history. The counts cover the dates of this call only.
    """

    organisation_id: str
    state: OrgState
    members: pa.Table
    reviews: int = 0
    dates: int = 0
    first_date: dt.date | None = None
    last_date: dt.date | None = None
    score_rows: int = 0
    change_rows: int = 0
    exploded_rows: int = 0
    self_reviews: int = 0


class Sink(Protocol):
    """Where :func:`replay_organisation` sends each date's results, in date order.

    ``date`` is called once per processed date with RecordBatches laid out as
    :data:`SCORE_SCHEMA`, :data:`CHANGE_SCHEMA` and (with ``exploded``)
    :data:`EXPLODED_SCHEMA`, else ``None``; ``bounds_after`` holds the engine's
    six bounds after the date; ``reviews`` and ``rows`` count the date's reviews
    and compared pairs (the ``velkor_dates`` columns of the same names). A date
    whose reviews form no pair gives empty batches, and is still called.
    """

    def date(self, organisation_id: str, date: dt.date, scores: pa.RecordBatch,
             changes: pa.RecordBatch, bounds_after: dict[str, float],
             exploded: pa.RecordBatch | None, *, reviews: int, rows: int) -> None: ...


class CollectingSink:
    """A :class:`Sink` that keeps every batch in memory; :meth:`tables` joins them."""

    def __init__(self) -> None:
        self.scores: list[pa.RecordBatch] = []
        self.changes: list[pa.RecordBatch] = []
        self.exploded: list[pa.RecordBatch] = []
        self.with_exploded = False
        self._dates: list[list[Any]] = [[] for _ in DATE_SCHEMA]

    def date(self, organisation_id: str, date: dt.date, scores: pa.RecordBatch,
             changes: pa.RecordBatch, bounds_after: dict[str, float],
             exploded: pa.RecordBatch | None, *, reviews: int, rows: int) -> None:
        self.scores.append(scores)
        self.changes.append(changes)
        if exploded is not None:
            self.with_exploded = True
            self.exploded.append(exploded)
        values = [organisation_id, date, *(bounds_after[n] for n in BOUND_NAMES), reviews, rows]
        for column, value in zip(self._dates, values):
            column.append(value)

    def tables(self) -> dict[str, pa.Table | None]:
        """``scores``, ``changes``, ``dates`` (:data:`DATE_SCHEMA`) and ``exploded``
        (``None`` unless exploded batches came) as pyarrow Tables."""
        return {
            "scores": pa.Table.from_batches(self.scores, SCORE_SCHEMA),
            "changes": pa.Table.from_batches(self.changes, CHANGE_SCHEMA),
            "dates": pa.Table.from_arrays(
                [pa.array(c, type=f.type) for c, f in zip(self._dates, DATE_SCHEMA)],
                schema=DATE_SCHEMA),
            "exploded": (pa.Table.from_batches(self.exploded, EXPLODED_SCHEMA)
                         if self.with_exploded else None),
        }


# --------------------------------------------------------------------------- bounds


def _widen(bound: float, values: np.ndarray, lower: bool) -> float:
    # The engine goes through the records in order and replaces the bound by a
    # value strictly beyond it. That ends on the first value equal to the
    # extreme (so of -0.0 and 0.0 the one that comes first), NaN ignored.
    if values.size == 0:
        return bound
    with np.errstate(invalid="ignore"):
        finite = values[~np.isnan(values)]
    if finite.size == 0:
        return bound
    extreme = finite.min() if lower else finite.max()
    if (extreme < bound) if lower else (extreme > bound):
        return float(finite[np.flatnonzero(finite == extreme)[0]])
    return bound


def widen_bounds(bounds: Mapping[str, float], skill: Sequence[float] | np.ndarray,
                 teamwork: Sequence[float] | np.ndarray,
                 aggregate: Sequence[float] | np.ndarray) -> dict[str, float]:
    """The engine's bounds after a date, from its bounds before and the date's new scores.

    The scores are given in the order of the new records. For each record in
    that order and each dimension: a score below the minimum becomes the
    minimum, a score above the maximum the maximum; a NaN changes nothing.
    Exact (signed zeros included), so a store can keep the bounds that the
    engine cannot report.
    """
    out = dict(bounds)
    for dim, values in zip(DIMENSIONS, (skill, teamwork, aggregate)):
        arr = np.asarray(values, dtype=np.float64)
        out[f"min_{dim}"] = _widen(float(out[f"min_{dim}"]), arr, True)
        out[f"max_{dim}"] = _widen(float(out[f"max_{dim}"]), arr, False)
    return out


# --------------------------------------------------------------------------- trends

_SPANS = (12, 26, 9)


def _decay(span: int) -> float:
    return 1.0 + (-2.0 / (float(span) + 1.0))


def _power(c: float, i: int) -> float:
    # c ** i by square-and-multiply from the lowest bit upward, as the module does.
    r = c if i & 1 else 1.0
    b = c
    i >>= 1
    while i:
        b = b * b
        if i & 1:
            r = r * b
        i >>= 1
    return r


class _Denominators:
    """Per span, den[i] = sum of c**k for k = 0..i, added one term at a time."""

    def __init__(self) -> None:
        self.c = [_decay(s) for s in _SPANS]
        self.den = [np.ones(1) for _ in _SPANS]

    def upto(self, n: int) -> list[np.ndarray]:
        have = len(self.den[0])
        if n > have:
            size = max(n, 2 * have)
            for k, c in enumerate(self.c):
                old = self.den[k]
                new = np.empty(size)
                new[:have] = old
                d = float(old[-1])
                for i in range(have, size):
                    d = d + _power(c, i)
                    new[i] = d
                self.den[k] = new
        return self.den


_DEN = _Denominators()


class _TrendState:
    """The three averages of every member's series, carried forward one value at a time.

    Per member and dimension: the numerators of the span-12 and span-26
    averages of the scores and of the span-9 average of their difference
    (the signal), and the series length. One new value x at position i gives
    num = num * c + x (x itself at i = 0), average = num / den[i], exactly the
    operations of :func:`velkor.get_trend_type_values` at position i.
    """

    def __init__(self) -> None:
        self.n = np.zeros(0, dtype=np.int64)
        self.num = np.zeros((3, 3, 0))  # [dimension][span][member]

    def grow(self, size: int) -> None:
        if size > self.n.size:
            new = max(size, 2 * self.n.size, 64)
            n = np.zeros(new, dtype=np.int64)
            n[: self.n.size] = self.n
            num = np.zeros((3, 3, new))
            num[:, :, : self.n.size] = self.num
            self.n, self.num = n, num

    def push(self, idx: np.ndarray, values: Sequence[np.ndarray] | np.ndarray, threshold: float
             ) -> list[np.ndarray]:
        """Add one value per member ``idx`` (distinct) in each dimension; returns the labels."""
        pos = self.n[idx]
        first = pos == 0
        den = _DEN.upto(int(pos.max()) + 1 if pos.size else 1)
        c12, c26, c9 = _DEN.c
        d12, d26, d9 = (d[pos] for d in den)
        labels = []
        with np.errstate(all="ignore"):
            for k, x in enumerate(values):
                num = self.num[k]
                n12 = np.where(first, x, num[0, idx] * c12 + x)
                n26 = np.where(first, x, num[1, idx] * c26 + x)
                diff = n12 / d12 - n26 / d26
                n9 = np.where(first, diff, num[2, idx] * c9 + diff)
                signal = n9 / d9
                num[0, idx] = n12
                num[1, idx] = n26
                num[2, idx] = n9
                lab = np.zeros(idx.size, dtype=np.int64)
                lab[-threshold > signal] = -1
                lab[signal > threshold] = 1
                labels.append(lab)
        self.n[idx] = pos + 1
        return labels


# --------------------------------------------------------------------------- the replay


def _ordered(reviews: pa.Table, keep_file_order: bool) -> pa.Table:
    """The reviews sorted by date, each date's in passing order (stable)."""
    table = _review_columns(reviews)
    return table.take(pc.sort_indices(table, sort_keys=_sort_keys(keep_file_order)))


def _review_columns(reviews: pa.Table) -> pa.Table:
    missing = [n for n in REVIEW_FIELDS if n not in reviews.column_names]
    if missing:
        raise ValueError(f"the review table has no column {', '.join(missing)}")
    cols = list(REVIEW_FIELDS) + (["line"] if "line" in reviews.column_names else [])
    return reviews.select(cols)


def _sort_keys(keep_file_order: bool) -> list[tuple[str, str]]:
    keys = [("date", "ascending")]
    if not keep_file_order:
        keys += [("cycle", "ascending"), ("content_type_id", "ascending"),
                 ("from_member_id", "ascending")]
    return keys


def _days(table: pa.Table, column: str = "date") -> np.ndarray:
    """Days since 1970-01-01 of a date32 column."""
    return _numpy(table, column)


def _date_bounds(days: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    cuts = np.flatnonzero(days[1:] != days[:-1]) + 1
    return np.concatenate(([0], cuts)), np.concatenate((cuts, [days.size]))


def _numpy(table: pa.Table, name: str) -> np.ndarray:
    """A column as a numpy array, dates as int32 days since 1970-01-01; a column of one
    chunk (as the readers make them) is not copied."""
    col = table.column(name)
    arr = col.chunk(0) if col.num_chunks == 1 else col.combine_chunks()
    if pa.types.is_date32(arr.type):
        arr = arr.view(pa.int32())
    out: np.ndarray = arr.to_numpy(zero_copy_only=False)
    return out


@dataclass
class _Passing:
    """One organisation's reviews in passing order, without a sorted copy of them.

    ``order`` holds the position in ``table`` of each review in passing order
    (by date, then, unless the file order is kept, by cycle, content type and
    reviewer, stable); the reviews of date k are ``order[starts[k]:ends[k]]``
    and ``days[k]`` is that date. The columns are read from the table as it
    is and picked date by date, so the replay holds the table once, plus
    ``order``. ``pairs[k]``: the pairs the engine compares on date k, once
    counted (:func:`_check_passing`).
    """

    table: pa.Table
    order: np.ndarray
    starts: np.ndarray
    ends: np.ndarray
    days: np.ndarray
    pairs: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))

    @classmethod
    def of(cls, reviews: pa.Table, keep_file_order: bool) -> _Passing:
        table = _review_columns(reviews)
        n = table.num_rows
        keys = _sort_keys(keep_file_order)
        # sort_indices is stable: equal keys keep the order in which they were given.
        order: np.ndarray = pc.sort_indices(table.select([k for k, _ in keys]),
                                            sort_keys=keys).to_numpy()
        order = order.astype(np.int32 if n < 2**31 else np.int64)
        days = _numpy(table, "date")[order]
        starts, ends = _date_bounds(days)
        return cls(table, order, starts, ends, days[starts], np.zeros(starts.size, np.int64))

    def column(self, name: str) -> np.ndarray:
        return _numpy(self.table, name)

    def blocks(self) -> Iterable[tuple[int, int]]:
        """Runs of whole dates, ``(first, end)`` date indexes, of about
        :data:`_BLOCK_REVIEWS` reviews each (or one larger date)."""
        d, n = 0, self.starts.size
        while d < n:
            e = int(np.searchsorted(self.ends, self.starts[d] + _BLOCK_REVIEWS, side="right"))
            e = max(e, d + 1)
            yield d, e
            d = e


#: Reviews looked at together when the comparisons of their dates are counted.
_BLOCK_REVIEWS = 1 << 20
#: Compared pairs from which a date counts as large (see :func:`_replay_passing`).
_LARGE_DATE = 1 << 20


def check_comparisons(reviews: pa.Table, settings: Settings, *, source: str = "",
                      organisation_id: str = "") -> None:
    """Refuse a date whose compared pairs exceed ``settings.max_comparisons``.

    The engine compares every two reviews of a run of consecutive reviews
    with the same (cycle, content_type_id, from_member_id) in the order they
    are passed, so a run of n reviews makes n(n-1)/2 rows. Raises
    :class:`ReplayInputError` (exit status 2) naming the date, the reviewer
    with the most comparisons on it and the count; ``max_comparisons`` (the
    ``--max-comparisons`` option) lets the user go on. ``reviews`` as for
    :func:`replay_organisation` (one organisation, unsorted).
    """
    if reviews.num_rows == 0:
        return
    _check_passing(_Passing.of(reviews, settings.keep_file_order), settings, source,
                   organisation_id)


def _check_passing(passing: _Passing, settings: Settings, source: str,
                   organisation_id: str) -> None:
    if passing.order.size < 2:
        return
    columns = [passing.column(c) for c in ("cycle", "content_type_id", "from_member_id")]
    for d0, d1 in passing.blocks():
        lo, hi = int(passing.starts[d0]), int(passing.ends[d1 - 1])
        idx = passing.order[lo:hi]
        keys = [c[idx] for c in columns]
        n = hi - lo
        change = np.zeros(n, dtype=bool)
        change[passing.starts[d0:d1] - lo] = True
        for k in keys:
            change[1:] |= k[1:] != k[:-1]
        starts = np.flatnonzero(change)
        lengths = np.diff(np.append(starts, n)).astype(np.int64)
        pairs = lengths * (lengths - 1) // 2
        day_starts = np.searchsorted(starts, passing.starts[d0:d1] - lo)
        per_day = np.add.reduceat(pairs, day_starts)
        passing.pairs[d0:d1] = per_day
        over = np.flatnonzero(per_day > settings.max_comparisons)
        if over.size == 0:
            continue
        d = int(over[0])
        a = int(day_starts[d])
        b = int(day_starts[d + 1]) if d + 1 < day_starts.size else starts.size
        reviewers = keys[2][starts[a:b]].astype(np.int64)
        by_reviewer: dict[int, int] = {}
        for r, p in zip(reviewers.tolist(), pairs[a:b].tolist()):
            by_reviewer[r] = by_reviewer.get(r, 0) + p
        worst = max(by_reviewer, key=lambda r: (by_reviewer[r], -r))
        day = dt.date(1970, 1, 1) + dt.timedelta(days=int(passing.days[d0 + d]))
        org = f"organisation {organisation_id!r}, " if organisation_id else ""
        raise ReplayInputError(
            source or "reviews",
            f"{org}date {day.isoformat()}: {int(per_day[d]):,} comparisons of reviews "
            f"(reviewer {worst}: {by_reviewer[worst]:,}), over the limit of "
            f"{settings.max_comparisons:,} per date; raise --max-comparisons to replay it")


_RECORD = attrgetter("to_member_id", "skill", "teamwork", "aggregate")
_DELTA = attrgetter("survey_request_id", "skill", "teamwork", "aggregate")
_DELTAS = attrgetter("deltas")
_ROW_TO_LIST = velkor.ExplodedRow.to_list


class _Members:
    """Dense indexes for the members of one organisation, with their current scores."""

    def __init__(self) -> None:
        self.index: dict[int, int] = {}
        self.ids: list[int] = []
        self.scores = np.zeros((3, 64))
        self.dates: list[dt.date | None] = []
        self.trend = _TrendState()

    def lookup(self, ids: list[int]) -> np.ndarray:
        get = self.index.get
        idx = list(map(get, ids))
        if None in idx:
            for k, (m, i) in enumerate(zip(ids, idx)):
                if i is None:
                    i = self.index.get(m)
                    if i is None:
                        i = len(self.ids)
                        self.index[m] = i
                        self.ids.append(m)
                        self.dates.append(None)
                    idx[k] = i
            if len(self.ids) > self.scores.shape[1]:
                grown = np.zeros((3, max(len(self.ids), 2 * self.scores.shape[1])))
                grown[:, : self.scores.shape[1]] = self.scores
                self.scores = grown
            self.trend.grow(len(self.ids))
        return np.fromiter(idx, dtype=np.int64, count=len(idx))


def replay_organisation(reviews: pa.Table, state: OrgState, settings: Settings, sink: Sink,
                        progress: ProgressFn | None = None, exploded: bool = False,
                        *, source: str = "") -> OrgSummary:
    """Replay one organisation's reviews of the dates to process, streaming into ``sink``.

    ``reviews``: the canonical review table (at least the columns of
    :data:`REVIEW_FIELDS`), only this organisation's reviews of the dates to
    process, in the order in which they are to be passed (stored order, then
    new ones). They are grouped by date, dates ascending; each date's reviews
    are ordered by (cycle, content_type_id, from_member_id) with a stable sort
    unless ``settings.keep_file_order``. Every date must come after the dates
    of ``state`` (the caller deletes the outputs of dates >= the first one).

    Per date: the ``velkor.Review`` objects of that date only are made, passed
    to ``PeerRank.process_date``, and the new records become the date's
    batches, sent to ``sink.date`` (see :class:`Sink`); ``progress`` is called
    after each date (see :data:`ProgressFn`). ``exploded`` adds the exploded
    rows. A date whose comparisons exceed ``settings.max_comparisons`` is
    refused before the first date is processed (:func:`check_comparisons`).

    ``state`` is advanced in place; the returned :class:`OrgSummary` holds it,
    the members table and the counts.
    """
    org = state.organisation_id
    summary = OrgSummary(org, state, pa.Table.from_pylist([], MEMBER_SCHEMA))
    if reviews.num_rows:
        passing = _Passing.of(reviews, settings.keep_file_order)
        _check_passing(passing, settings, source, org)
        release_freed_memory()   # what the sort and the check used
        _replay_passing(passing, state, settings, sink, progress, exploded, summary)
        del passing
    summary.members = members_table(state, settings)
    return summary


def _replay_passing(passing: _Passing, state: OrgState, settings: Settings, sink: Sink,
                    progress: ProgressFn | None, exploded: bool, summary: OrgSummary) -> None:
    org = state.organisation_id
    starts, ends, order = passing.starts, passing.ends, passing.order
    summary.reviews = int(order.size)
    summary.dates = starts.size
    summary.self_reviews = int(np.count_nonzero(
        passing.column("from_member_id") == passing.column("to_member_id")))

    members = _Members()
    if state.records or state.trends is not None:
        known = sorted(state.records)
        idx = members.lookup(known)
        for k, d in enumerate(DIMENSIONS):
            members.scores[k, idx] = [cast(float, state.records[m][k + 1]) for m in known]
        for i, m in zip(idx.tolist(), known):
            members.dates[i] = state.records[m][0]
        _seed_trends(members, state, settings.threshold)
    engine = velkor.PeerRank(
        {m: velkor.PeerRankScoreData(m, r[0], r[1], r[2], r[3]) for m, r in state.records.items()},
        **state.bounds)
    bounds = dict(state.bounds)
    threshold = settings.threshold
    # The members updated on each date and their scores, to extend the series at the end.
    log_idx: list[np.ndarray] = []
    log_vals: list[np.ndarray] = []
    org_col = pa.array([org], pa.string())
    # Plain numpy columns (the table's own memory), each date's rows picked out and
    # made Python values (far cheaper than Arrow scalars); dates go through one date
    # object per distinct day.
    all_cycles = passing.column("cycle")
    all_numbers = [passing.column(n) for n in REVIEW_FIELDS[2:]]
    day_of = _DayObjects()
    Review = velkor.Review
    first_day = None
    for lo, hi, date_days, n_pairs in zip(starts.tolist(), ends.tolist(), passing.days.tolist(),
                                          passing.pairs.tolist()):
        if n_pairs >= _LARGE_DATE:
            # A date of many rows needs fresh memory for them: what the dates before
            # it freed is handed back first, so that it is not kept beside them.
            release_freed_memory()
        day = day_of(date_days)
        n_reviews = hi - lo
        picked = order[lo:hi]
        cycles = all_cycles[picked]
        numbers = [c[picked] for c in all_numbers]
        del picked
        distinct, which = np.unique(cycles, return_inverse=True)
        cycle_objects = [day_of(c) for c in distinct.tolist()]
        cols = [[day] * n_reviews, list(map(cycle_objects.__getitem__, which.tolist()))]
        cols += [c.tolist() for c in numbers]
        if first_day is None:
            first_day = day
        new, rows = engine.process_date(list(map(Review, *cols)), day)
        del cols
        k = len(new)
        if k:
            ids, s, t, a = zip(*map(_RECORD, new))
            idx = members.lookup(list(ids))
            vals = np.array((s, t, a))
            prev = members.scores[:, idx]
            with np.errstate(all="ignore"):
                change = vals - prev
            members.scores[:, idx] = vals
            labels = members.trend.push(idx, vals, threshold)
            log_idx.append(idx)
            log_vals.append(vals)
            for i in idx.tolist():
                members.dates[i] = day
            deltas = list(map(_DELTAS, new))
            counts = list(map(len, deltas))
            flat = [d for ds in deltas for d in ds]
            bounds = widen_bounds(bounds, vals[0], vals[1], vals[2])
        else:
            ids = ()
            vals = change = np.zeros((3, 0))
            labels = [np.zeros(0, dtype=np.int64)] * 3
            counts, flat = [], []
        n_changes = len(flat)
        day_arr = pa.array([day], _D)
        scores = pa.RecordBatch.from_arrays([
            _repeat(org_col, k), _repeat(day_arr, k), pa.array(ids, _I),
            pa.array(vals[0]), pa.array(vals[1]), pa.array(vals[2]),
            pa.array(change[0]), pa.array(change[1]), pa.array(change[2]),
            pa.array(counts, _I), pa.array(labels[0]), pa.array(labels[1]), pa.array(labels[2]),
        ], schema=SCORE_SCHEMA)
        if n_changes:
            cid, cs, ct, ca = zip(*map(_DELTA, flat))
            counts_np = np.asarray(counts, dtype=np.int64)
            owner = np.repeat(np.asarray(ids, dtype=np.int64), counts_np)
            offsets = np.repeat(np.cumsum(counts_np) - counts_np, counts_np)
            position = np.arange(n_changes, dtype=np.int64) - offsets
        else:
            cid = cs = ct = ca = ()
            owner = position = np.zeros(0, dtype=np.int64)
        changes = pa.RecordBatch.from_arrays([
            _repeat(org_col, n_changes), _repeat(day_arr, n_changes), pa.array(owner),
            pa.array(position), pa.array(cid, _I), pa.array(cs, _F), pa.array(ct, _F),
            pa.array(ca, _F),
        ], schema=CHANGE_SCHEMA)
        n_rows = len(rows)
        batch = (_exploded_batch(org_col, rows, day, [cycles, *numbers[:4]])
                 if exploded else None)
        del rows, new, cycles, numbers
        sink.date(org, day, scores, changes, dict(bounds), batch, reviews=hi - lo, rows=n_rows)
        del scores, changes, batch
        if n_pairs >= _LARGE_DATE:
            release_freed_memory()   # and what the date itself used, once written
        summary.score_rows += k
        summary.change_rows += n_changes
        summary.exploded_rows += n_rows if exploded else 0
        if progress is not None:
            progress(day, hi - lo, k + n_changes + (n_rows if exploded else 0))
        summary.last_date = day
    summary.first_date = first_day
    state.bounds = bounds
    _extend_state(state, members, log_idx, log_vals)


class _DayObjects:
    """Days since 1970-01-01 to ``datetime.date``, one object per distinct day."""

    def __init__(self) -> None:
        self.cache: dict[int, dt.date] = {}

    def __call__(self, days: int) -> dt.date:
        d = self.cache.get(days)
        if d is None:
            d = self.cache[days] = _EPOCH + dt.timedelta(days=days)
        return d


_EPOCH = dt.date(1970, 1, 1)


def _repeat(value: pa.Array, n: int) -> pa.Array:
    # A constant column without n Python objects.
    return value.take(pa.array(np.zeros(n, dtype=np.int32)))


#: The twelve weights of a row's to_list() (they are its last fields, in _WEIGHTS order).
_ROW_WEIGHTS = itemgetter(slice(-len(_WEIGHTS), None))


def _pair_positions(keys: Sequence[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """The positions of the two reviews of every pair the engine forms, in its row order.

    ``keys`` are one date's cycle, content_type_id and from_member_id in passing
    order; the engine pairs the reviews of each run of equal keys, (i, j) for
    i < j in lexicographic order.
    """
    n = keys[0].size
    change = np.zeros(n, dtype=bool)
    if n:
        change[0] = True
    for k in keys:
        change[1:] |= k[1:] != k[:-1]
    starts = np.flatnonzero(change)
    lengths = np.diff(np.append(starts, n))
    run_start = np.repeat(starts, lengths)
    run_len = np.repeat(lengths, lengths)
    local = np.arange(n) - run_start
    count = run_len - 1 - local  # pairs in which the review comes first
    first = np.repeat(np.arange(n), count)
    total = int(count.sum())
    offset = np.arange(total) - np.repeat(np.cumsum(count) - count, count)
    return first, first + 1 + offset


def _exploded_batch(org_col: pa.Array, rows: list[velkor.ExplodedRow], day: dt.date,
                    columns: Sequence[np.ndarray]) -> pa.RecordBatch:
    """The exploded rows of one date as a batch.

    The ids, the reviewer, the content type and the cycle of every row come from
    the date's reviews (``columns``: cycle days, content_type_id, from_member_id,
    to_member_id, id in passing order) by the engine's pairing rule; only the
    twelve weights are read from the row objects.
    """
    n = len(rows)
    if n == 0:
        return pa.RecordBatch.from_pylist([], EXPLODED_SCHEMA)
    cycles, content, reviewer, reviewed, ids = columns
    first, second = _pair_positions((cycles, content, reviewer))
    if first.size != n or (rows[0].id_1, rows[0].id_2, rows[-1].id_1, rows[-1].id_2) != (
            int(ids[first[0]]), int(ids[second[0]]), int(ids[first[-1]]), int(ids[second[-1]])):
        raise RuntimeError("the engine's exploded rows do not follow the pairing of the reviews")
    def picked(values: np.ndarray, at: np.ndarray, dtype: type) -> pa.Array:
        return pa.array(values[at].astype(dtype, copy=False))

    arrays: list[pa.Array] = [
        _repeat(org_col, n), pa.array(np.arange(n, dtype=np.int64)),
        picked(content, first, np.int64), picked(reviewer, first, np.int64),
        _repeat(pa.array([day], _D), n),
        picked(cycles, first, np.int32).view(_D),
        picked(ids, first, np.int64), picked(ids, second, np.int64),
        picked(reviewed, first, np.int64), picked(reviewed, second, np.int64),
    ]
    del first, second
    # One call per row object (its to_list(), weights last), the weights gathered
    # straight into float64 blocks: far cheaper than a getattr per weight. The
    # rows go in slices, each turned into the weight columns at once, so that the
    # row-major weights of one slice only are held beside the columns.
    width = len(_WEIGHTS)
    weights = np.empty((width, n))
    for lo in range(0, n, _WEIGHT_SLICE):
        hi = min(n, lo + _WEIGHT_SLICE)
        block = np.fromiter(
            chain.from_iterable(map(_ROW_WEIGHTS, map(_ROW_TO_LIST, rows[lo:hi]))),
            dtype=np.float64, count=width * (hi - lo))
        weights[:, lo:hi] = block.reshape(hi - lo, width).T
        del block
    arrays.extend(pa.array(column) for column in weights)
    return pa.RecordBatch.from_arrays(arrays, schema=EXPLODED_SCHEMA)


#: Rows whose weights are gathered at a time by :func:`_exploded_batch`.
_WEIGHT_SLICE = 1 << 16


def _seed_trends(members: _Members, state: OrgState, threshold: float) -> None:
    """The averages of every known member: taken from ``state.trends`` where it has
    them, else carried over the member's series (vectorised over members)."""
    carry = state.trends
    carried: set[int] = set()
    if carry is not None and len(carry):
        idx = members.lookup(carry.ids.tolist())
        members.trend.n[idx] = carry.points
        members.trend.num[:, :, idx] = carry.num
        carried = set(carry.ids.tolist())
    ids = [m for m in state.series if len(state.series[m][0]) and m not in carried]
    if not ids:
        return
    idx = members.lookup(ids)
    lengths = np.array([len(state.series[m][0]) for m in ids], dtype=np.int64)
    longest = int(lengths.max())
    grid = np.zeros((3, len(ids), longest))
    for j, m in enumerate(ids):
        for k in range(3):
            grid[k, j, : lengths[j]] = np.frombuffer(state.series[m][k], dtype=np.float64)
    for pos in range(longest):
        alive = np.flatnonzero(lengths > pos)
        members.trend.push(idx[alive], [grid[k, alive, pos] for k in range(3)], threshold)


def _extend_state(state: OrgState, members: _Members, log_idx: list[np.ndarray],
                  log_vals: list[np.ndarray]) -> None:
    # Members whose averages came without their series get no (partial) series.
    given = state.trends
    partial = ({m for m in given.ids.tolist() if m not in state.series}
               if given is not None else set())
    trend = members.trend
    have = np.flatnonzero(trend.n[: len(members.ids)] > 0)
    state.trends = TrendCarry(np.asarray(members.ids, dtype=np.int64)[have], trend.n[have].copy(),
                              trend.num[:, :, have].copy())
    for i, m in enumerate(members.ids):
        d = members.dates[i]
        if d is not None:
            state.records[m] = (d, float(members.scores[0, i]), float(members.scores[1, i]),
                                float(members.scores[2, i]))
    if not log_idx:
        return
    # The updates of each member in date order (a stable sort by member), added to
    # the series one dimension at a time: besides the log, the sort's order and one
    # dimension's values are held, not a sorted copy of the whole log.
    idx = np.concatenate(log_idx)
    log_idx.clear()
    order = np.argsort(idx, kind="stable")
    sidx = idx[order]
    del idx
    cuts = np.flatnonzero(np.diff(sidx)) + 1
    starts = np.concatenate(([0], cuts)).tolist()
    ends = np.concatenate((cuts, [sidx.size])).tolist()
    targets: list[tuple[int, int, Series]] = []
    for lo, hi, i in zip(starts, ends, sidx[starts].tolist()):
        m = members.ids[i]
        if m in partial:
            continue
        series = state.series.get(m)
        if series is None:
            series = (array("d"), array("d"), array("d"))
            state.series[m] = series
        targets.append((lo, hi, series))
    del sidx, starts, ends, cuts
    for k in range(3):
        values = np.concatenate([v[k] for v in log_vals])[order]
        for lo, hi, series in targets:
            series[k].frombytes(values[lo:hi].tobytes())
        del values
    log_vals.clear()


# --------------------------------------------------------------------------- members


def members_table(state: OrgState, settings: Settings) -> pa.Table:
    """The members table of one organisation from its state after its last date.

    One row per member with a score (an initial score or at least one
    update), in ascending ``to_member_id``: the current scores and their date,
    ``rank`` (1 = highest final score in ``settings.rank_by``; ties go to the
    lower id), ``updates`` (dates on which the member was updated),
    ``initial`` (1 if it had an initial score) and the final trend labels,
    from :func:`velkor.get_trend_type_values` over the member's full series.
    """
    ids = sorted(state.records)
    n = len(ids)
    if n == 0:
        return pa.Table.from_pylist([], MEMBER_SCHEMA)
    recs = [state.records[m] for m in ids]
    dims = {d: np.fromiter((r[k + 1] for r in recs), dtype=np.float64, count=n)
            for k, d in enumerate(DIMENSIONS)}
    threshold = settings.threshold
    trends: dict[str, list[int]] = {d: [] for d in DIMENSIONS}
    updates: list[int] = []
    initial: list[int] = []
    get_trend = velkor.get_trend_type_values
    # Members held by their averages alone: the labels at their series' ends.
    carried: dict[int, tuple[int, int, int, int]] = {}
    carry = state.trends
    if carry is not None and len(carry):
        at_end = carry.labels(threshold)
        carried = {m: (p, *lab) for m, p, *lab in zip(
            carry.ids.tolist(), carry.points.tolist(), *at_end.tolist())
            if m not in state.series}
    for m in ids:
        series = state.series.get(m)
        first = m in state.initial
        initial.append(int(first))
        if series is None and m in carried:
            points, *labels = carried[m]
            updates.append(points - (1 if first else 0))
            for d, label in zip(DIMENSIONS, labels):
                trends[d].append(label)
            continue
        if series is None or len(series[0]) == 0:
            updates.append(0)
            for d in DIMENSIONS:
                trends[d].append(0)
            continue
        updates.append(len(series[0]) - (1 if first else 0))
        for k, d in enumerate(DIMENSIONS):
            trends[d].append(get_trend(series[k].tolist(), threshold)[-1])
    key = dims[settings.rank_by]
    ids_np = np.asarray(ids, dtype=np.int64)
    # Highest first, ties to the lower id; NaN scores rank last.
    order = np.lexsort((ids_np, np.where(np.isnan(key), np.inf, -key)))
    rank = np.empty(n, dtype=np.int64)
    rank[order] = np.arange(1, n + 1)
    return pa.Table.from_arrays([
        pa.array([state.organisation_id] * n, pa.string()), pa.array(ids_np), pa.array(rank),
        pa.array([r[0] for r in recs], _D),
        pa.array(dims["skill"]), pa.array(dims["teamwork"]), pa.array(dims["aggregate"]),
        pa.array(updates, _I), pa.array(initial, _I),
        pa.array(trends["skill"], _I), pa.array(trends["teamwork"], _I),
        pa.array(trends["aggregate"], _I),
    ], schema=MEMBER_SCHEMA)


# --------------------------------------------------------------------------- tasks


@dataclass
class Task:
    """One organisation's work, as shipped to a worker (picklable)."""

    reviews: pa.Table
    state: OrgState
    settings: Settings
    exploded: bool = False
    source: str = ""

    @property
    def organisation_id(self) -> str:
        return self.state.organisation_id

    @property
    def size(self) -> int:
        """What the task costs, roughly (its reviews): large tasks go first."""
        return int(self.reviews.num_rows)


@dataclass
class OrgOutput:
    """What :func:`run_task` sends back: the collected tables, the members table and counts.

    ``scores``, ``changes``, ``dates`` and ``exploded`` (``None`` without
    exploded rows) are as a :class:`CollectingSink` collected them;
    :meth:`feed` replays them into another sink date by date.
    """

    organisation_id: str
    scores: pa.Table
    changes: pa.Table
    dates: pa.Table
    exploded: pa.Table | None
    members: pa.Table
    summary: OrgSummary

    def feed(self, sink: Sink) -> None:
        """Send the collected results to ``sink`` as :func:`replay_organisation` would have."""
        n_dates = self.dates.num_rows
        if n_dates == 0:
            return
        date_col = self.dates.column("date").to_pylist()
        reviews = self.dates.column("reviews").to_pylist()
        rows = self.dates.column("rows").to_pylist()
        bounds = [self.dates.column(n).to_pylist() for n in BOUND_NAMES]
        score_slicer, change_slicer = _DateSlicer(self.scores), _DateSlicer(self.changes)
        exploded_slicer = _DateSlicer(self.exploded) if self.exploded is not None else None
        for i, day in enumerate(date_col):
            s, c = score_slicer.take(day), change_slicer.take(day)
            e = exploded_slicer.take(day) if exploded_slicer is not None else None
            sink.date(self.organisation_id, day, s, c,
                      {n: bounds[k][i] for k, n in enumerate(BOUND_NAMES)}, e,
                      reviews=reviews[i], rows=rows[i])


class _DateSlicer:
    """Consecutive per-date slices of a table in date order, as single RecordBatches."""

    def __init__(self, table: pa.Table) -> None:
        self.table = table.combine_chunks()
        days = _days(self.table) if self.table.num_rows else np.zeros(0, np.int32)
        self.days = days
        self.pos = 0
        self.empty = pa.RecordBatch.from_pylist([], table.schema)

    def take(self, day: dt.date) -> pa.RecordBatch:
        key = (day - dt.date(1970, 1, 1)).days
        lo = self.pos
        hi = lo
        n = self.days.size
        if lo < n and self.days[lo] == key:
            hi = int(np.searchsorted(self.days, key, side="right"))
        self.pos = hi
        if hi == lo:
            return self.empty
        batches = self.table.slice(lo, hi - lo).to_batches()
        return batches[0] if len(batches) == 1 else pa.Table.from_batches(
            batches).combine_chunks().to_batches()[0]


def run_task(task: Task) -> OrgOutput:
    """Run one organisation into a :class:`CollectingSink` (what a Dask worker does)."""
    sink = CollectingSink()
    summary = replay_organisation(task.reviews, task.state, task.settings, sink,
                                  exploded=task.exploded, source=task.source)
    tables = sink.tables()
    scores, changes, dates = tables["scores"], tables["changes"], tables["dates"]
    assert scores is not None and changes is not None and dates is not None
    return OrgOutput(task.organisation_id, scores, changes, dates, tables["exploded"],
                     summary.members, summary)


def iter_dates(table: pa.Table) -> Iterable[tuple[dt.date, pa.Table]]:
    """The rows of a table ordered by date, one slice per date (for tools and tests)."""
    if table.num_rows == 0:
        return
    days = _days(table)
    starts, ends = _date_bounds(days)
    for lo, hi in zip(starts.tolist(), ends.tolist()):
        yield dt.date(1970, 1, 1) + dt.timedelta(days=int(days[lo])), table.slice(lo, hi - lo)


# --------------------------------------------------------------------------- the Python API


@dataclass(frozen=True, slots=True)
class Change:
    """One change of a member's scores on one date, caused by one review (``survey_request_id``)."""

    survey_request_id: int
    skill: float
    teamwork: float
    aggregate: float


@dataclass(frozen=True, slots=True)
class ScoreUpdate:
    """A member's new scores after one date, the change against the scores before it,
    the engine's individual changes of that date (in order) and the trend labels at
    this point of its series (1 rising, -1 falling, 0 flat)."""

    date: dt.date
    to_member_id: int
    skill: float
    teamwork: float
    aggregate: float
    skill_change: float
    teamwork_change: float
    aggregate_change: float
    changes: tuple[Change, ...]
    skill_trend: int
    teamwork_trend: int
    aggregate_trend: int
    organisation_id: str = ""


@dataclass(frozen=True, slots=True)
class MemberSummary:
    """A member's final scores, rank (1 = highest in the ranking dimension), number of
    updates, whether it had an initial score, and its final trend labels."""

    to_member_id: int
    rank: int
    date: dt.date
    skill: float
    teamwork: float
    aggregate: float
    updates: int
    initial: bool
    skill_trend: int
    teamwork_trend: int
    aggregate_trend: int
    organisation_id: str = ""

    def score(self, dimension: str) -> float:
        value: float = getattr(self, dimension)
        return value

    def trend(self, dimension: str) -> int:
        value: int = getattr(self, f"{dimension}_trend")
        return value


def member_summaries(members: pa.Table) -> list[MemberSummary]:
    """The rows of a members table as :class:`MemberSummary`, ranked (rank 1 first)."""
    rows = members.to_pylist()
    out = [MemberSummary(
        to_member_id=r["to_member_id"], rank=r["rank"], date=r["date"], skill=r["skill"],
        teamwork=r["teamwork"], aggregate=r["aggregate"], updates=r["updates"],
        initial=bool(r["initial"]), skill_trend=r["skill_trend"],
        teamwork_trend=r["teamwork_trend"], aggregate_trend=r["aggregate_trend"],
        organisation_id=r["organisation_id"]) for r in rows]
    out.sort(key=lambda m: m.rank)
    return out


@dataclass
class ReplayResult:
    """What an in-memory replay produced, for every organisation of the input.

    ``scores``, ``changes``, ``members``, ``dates`` and ``exploded`` (``None``
    unless asked for) are pyarrow Tables laid out as :data:`SCORE_SCHEMA`,
    :data:`CHANGE_SCHEMA`, :data:`MEMBER_SCHEMA`, :data:`DATE_SCHEMA` and
    :data:`EXPLODED_SCHEMA`, organisation by organisation (in ascending
    ``organisation_id``), each in date order; ``result.scores.to_pandas()`` gives
    a DataFrame. ``summaries`` holds each organisation's :class:`OrgSummary`
    (its final :class:`OrgState` included). Methods that take ``organisation``
    need it only when the input held several.
    """

    scores: pa.Table
    changes: pa.Table
    members: pa.Table
    dates: pa.Table
    exploded: pa.Table | None
    settings: Settings
    summaries: dict[str, OrgSummary]
    initial_scores: pa.Table | None = None
    source: str = ""
    _index: dict[tuple[str, int], np.ndarray] | None = field(default=None, repr=False)
    _change_offsets: np.ndarray | None = field(default=None, repr=False)
    _columns: dict[str, Any] | None = field(default=None, repr=False)
    _ranked: dict[str, list[MemberSummary]] = field(default_factory=dict, repr=False)

    @classmethod
    def from_outputs(cls, outputs: Iterable[OrgOutput], settings: Settings, *,
                     initial_scores: pa.Table | None = None, source: str = "") -> ReplayResult:
        """Join the outputs of :func:`run_task` (any order) into one result."""
        by_org = sorted(outputs, key=lambda o: o.organisation_id)
        exploded = [o.exploded for o in by_org if o.exploded is not None]
        return cls(
            scores=pa.concat_tables([o.scores for o in by_org]) if by_org
            else SCORE_SCHEMA.empty_table(),
            changes=pa.concat_tables([o.changes for o in by_org]) if by_org
            else CHANGE_SCHEMA.empty_table(),
            members=pa.concat_tables([o.members for o in by_org]) if by_org
            else MEMBER_SCHEMA.empty_table(),
            dates=pa.concat_tables([o.dates for o in by_org]) if by_org
            else DATE_SCHEMA.empty_table(),
            exploded=pa.concat_tables(exploded) if exploded else None,
            settings=settings, summaries={o.organisation_id: o.summary for o in by_org},
            initial_scores=initial_scores, source=source)

    # -- organisations ----------------------------------------------------------

    @property
    def organisations(self) -> list[str]:
        return list(self.summaries)

    def _org(self, organisation: str | None) -> str:
        if organisation is not None:
            organisation = str(organisation)
            if organisation not in self.summaries:
                raise KeyError(f"no organisation {organisation!r} in this result")
            return organisation
        if len(self.summaries) == 1:
            return next(iter(self.summaries))
        raise ValueError(f"the result holds {len(self.summaries)} organisations; "
                         "say which with organisation=...")

    @property
    def rank_by(self) -> str:
        return self.settings.rank_by

    @property
    def reviews(self) -> int:
        return sum(s.reviews for s in self.summaries.values())

    @property
    def self_reviews(self) -> int:
        return sum(s.self_reviews for s in self.summaries.values())

    def engine(self, organisation: str | None = None) -> velkor.PeerRank:
        """A new engine in the state after the last date (same scores and bounds), for
        ``get_prs`` or more dates. Its records carry no ``deltas``."""
        st = self.summaries[self._org(organisation)].state
        return velkor.PeerRank(
            {m: velkor.PeerRankScoreData(m, r[0], r[1], r[2], r[3]) for m, r in st.records.items()},
            **st.bounds)

    # -- members ----------------------------------------------------------------

    def ranked(self, organisation: str | None = None) -> list[MemberSummary]:
        """All members of the organisation, highest final score in ``rank_by`` first
        (ties: the lower id first)."""
        org = self._org(organisation)
        if org not in self._ranked:
            part = self.members.filter(pc.equal(self.members.column("organisation_id"), org))
            self._ranked[org] = member_summaries(part)
        return list(self._ranked[org])

    def member(self, member: int, organisation: str | None = None) -> MemberSummary:
        for m in self.ranked(organisation):
            if m.to_member_id == member:
                return m
        raise KeyError(f"no member {member}")

    def top(self, n: int, organisation: str | None = None) -> list[MemberSummary]:
        """The ``n`` members with the highest scores, highest first."""
        return self.ranked(organisation)[:n]

    def bottom(self, n: int, organisation: str | None = None) -> list[MemberSummary]:
        """The ``n`` members with the lowest scores, lowest first."""
        return self.ranked(organisation)[::-1][:n]

    def rising(self, organisation: str | None = None) -> list[MemberSummary]:
        """Members whose series ends rising in ``rank_by``, best first."""
        return [m for m in self.ranked(organisation) if m.trend(self.rank_by) == 1]

    def falling(self, organisation: str | None = None) -> list[MemberSummary]:
        """Members whose series ends falling in ``rank_by``, worst first."""
        return [m for m in self.ranked(organisation)[::-1] if m.trend(self.rank_by) == -1]

    # -- histories --------------------------------------------------------------

    def _build_index(self) -> dict[tuple[str, int], np.ndarray]:
        if self._index is None:
            n = self.scores.num_rows
            index: dict[tuple[str, int], np.ndarray] = {}
            if n:
                orgs = self.scores.column("organisation_id").combine_chunks()
                codes = pc.dictionary_encode(orgs)
                org_code = codes.indices.to_numpy(zero_copy_only=False).astype(np.int64)
                names = codes.dictionary.to_pylist()
                ids = self.scores.column("to_member_id").to_numpy()
                order = np.lexsort((ids, org_code))  # stable: date order within a member
                key_o, key_m = org_code[order], ids[order]
                cut = np.flatnonzero((np.diff(key_o) != 0) | (np.diff(key_m) != 0)) + 1
                starts = np.concatenate(([0], cut)).tolist()
                ends = np.concatenate((cut, [n])).tolist()
                for lo, hi in zip(starts, ends):
                    index[(names[int(key_o[lo])], int(key_m[lo]))] = order[lo:hi]
            counts = self.scores.column("changes").to_numpy()
            self._change_offsets = np.concatenate(([0], np.cumsum(counts)))
            # The columns history() reads, each converted once (a Table's take()
            # and to_pylist() per call would cost far more than the member's rows).
            cols: dict[str, Any] = {}
            for prefix, table, names in (
                    ("", self.scores, _HISTORY_SCORE_COLUMNS),
                    ("change_", self.changes, _HISTORY_CHANGE_COLUMNS)):
                for name in names:
                    col = table.column(name)
                    if name == "date":
                        days = col.cast(pa.int32()).to_numpy(zero_copy_only=False)
                        unique = np.unique(days)
                        as_dates = pa.array(unique, pa.int32()).cast(pa.date32()).to_pylist()
                        cols["date_of_day"] = dict(zip(unique.tolist(), as_dates))
                        cols[name] = days
                    elif col.null_count:
                        cols[prefix + name] = np.array(col.to_pylist(), dtype=object)
                    else:
                        cols[prefix + name] = col.to_numpy()
            self._columns = cols
            self._index = index
        return self._index

    def history(self, member: int, organisation: str | None = None) -> list[ScoreUpdate]:
        """The updates of one member in date order, with their changes.

        The first call builds an index of the score rows by member; after it a
        call costs O(that member's updates and changes).
        """
        org = self._org(organisation)
        rows = self._build_index().get((org, int(member)))
        if rows is None:
            return []
        offsets, cols = self._change_offsets, self._columns
        assert offsets is not None and cols is not None
        r = [cols[name][rows].tolist() for name in _HISTORY_SCORE_COLUMNS]
        date_of_day = cols["date_of_day"]
        r[0] = [date_of_day[day] for day in r[0]]
        starts, ends = offsets[rows], offsets[rows + 1]
        counts = ends - starts
        # The changes of every row, rows one after the other: starts[i] + 0 .. counts[i]-1.
        flat = np.repeat(starts - np.cumsum(counts) + counts, counts) + np.arange(counts.sum())
        every = [Change(*fields) for fields in
                 zip(*(cols["change_" + name][flat].tolist() for name in _HISTORY_CHANGE_COLUMNS))]
        cuts = np.cumsum(counts).tolist()
        out = []
        k = 0
        for (date, member, skill, teamwork, aggregate, d_skill, d_teamwork, d_aggregate,
             t_skill, t_teamwork, t_aggregate), cut in zip(zip(*r), cuts):
            out.append(ScoreUpdate(date, member, skill, teamwork, aggregate, d_skill,
                                   d_teamwork, d_aggregate, tuple(every[k:cut]), t_skill,
                                   t_teamwork, t_aggregate, org))
            k = cut
        return out

    def initial_score(self, member: int, organisation: str | None = None) -> Record | None:
        """The member's initial (date, skill, teamwork, aggregate), None without one."""
        st = self.summaries[self._org(organisation)].state
        if member not in st.initial:
            return None
        series = st.series[member]
        first_date = None
        if self.initial_scores is not None:
            t = self.initial_scores
            mask = pc.equal(t.column("to_member_id"), member)
            if "organisation_id" in t.column_names and len(self.summaries) > 1:
                mask = pc.and_(mask, pc.equal(t.column("organisation_id"), st.organisation_id))
            dates = t.filter(mask).column("date").to_pylist()
            first_date = dates[-1] if dates else None
        return (first_date, series[0][0], series[1][0], series[2][0])  # type: ignore[return-value]

    def summary_text(self, top: int = 5) -> str:
        from .report import summary_text

        return summary_text(self, top=top)


_HISTORY_SCORE_COLUMNS = ("date", "to_member_id", "skill", "teamwork", "aggregate",
                          "skill_change", "teamwork_change", "aggregate_change",
                          "skill_trend", "teamwork_trend", "aggregate_trend")
_HISTORY_CHANGE_COLUMNS = ("survey_request_id", "skill", "teamwork", "aggregate")


def split_organisations(table: pa.Table) -> list[tuple[str, pa.Table]]:
    """The rows of each organisation (ascending organisation_id), each in table order."""
    if table.num_rows == 0:
        return []
    if "organisation_id" not in table.column_names:
        return [("", table)]
    orgs = table.column("organisation_id")
    distinct = pc.unique(orgs)
    if len(distinct) == 1:
        return [(distinct[0].as_py(), table)]
    order = pc.sort_indices(table.select(["organisation_id"]),
                            sort_keys=[("organisation_id", "ascending")])
    ordered = table.take(order)
    keys = ordered.column("organisation_id").to_pylist()
    out = []
    lo = 0
    for i in range(1, len(keys) + 1):
        if i == len(keys) or keys[i] != keys[lo]:
            out.append((keys[lo], ordered.slice(lo, i - lo)))
            lo = i
    return out


def replay(reviews: Any, initial_scores: Any = None, *, bounds: Mapping[str, float] | None = None,
           threshold: float = DEFAULT_THRESHOLD, keep_file_order: bool = False,
           rank_by: str = "aggregate", keep_exploded: bool = False,
           max_comparisons: int = DEFAULT_MAX_COMPARISONS, organisation: str | None = None,
           progress: ProgressFn | None = None, executor: Any = None,
           **read_options: Any) -> ReplayResult:
    """Replay a review history in memory and return a :class:`ReplayResult`.

    ``reviews``: anything :func:`velkor_replay.inputs.read_reviews` reads (a
    file path, ``"-"``, a pandas DataFrame, a pyarrow Table, an iterable of
    ``velkor.Review``) or a canonical review table already read;
    ``initial_scores`` likewise for the initial scores (or ``None``).
    ``read_options`` go to the readers (``fmt``, ``table``, ``delimiter``,
    ``encoding``, ``columns``, ``date_format``, ``allow_duplicates``). Each
    organisation is replayed with its own engine; initial scores without an
    ``organisation_id`` column serve an input of one organisation only.
    ``executor`` (an object with ``run(tasks)`` yielding :class:`OrgOutput`,
    such as the Dask executor of :mod:`velkor_replay.parallel`) runs the
    organisations elsewhere; without it they run here, one after the other.
    Bad input raises :class:`ReplayInputError`, bad settings :class:`UsageError`.
    """
    settings = Settings(bounds=dict(bounds or {}), threshold=threshold,
                        keep_file_order=keep_file_order, rank_by=rank_by,
                        max_comparisons=max_comparisons)
    table, source = _read_reviews(reviews, organisation, read_options)
    init, init_has_org = _read_initial(initial_scores, read_options)
    groups = split_organisations(table)
    if not groups:
        raise ReplayInputError(source or "reviews", "holds no reviews")
    if init is not None and not init_has_org and len(groups) > 1:
        raise ReplayInputError(
            source or "reviews", f"holds {len(groups)} organisations but the initial scores "
            "have no organisation_id column; give each score its organisation")
    init_by_org = dict(split_organisations(init)) if init is not None and init_has_org else {}
    tasks = []
    for org, part in groups:
        mine = init if (init is not None and not init_has_org) else init_by_org.get(org)
        tasks.append(Task(part, OrgState.start(org, settings, mine), settings,
                          exploded=keep_exploded, source=source))
    if executor is not None:
        outputs = list(executor.run(tasks))
    else:
        outputs = []
        for task in tasks:
            sink = CollectingSink()
            summary = replay_organisation(task.reviews, task.state, settings, sink, progress,
                                          keep_exploded, source=source)
            t = sink.tables()
            outputs.append(OrgOutput(task.organisation_id, t["scores"], t["changes"],
                                     t["dates"], t["exploded"], summary.members, summary))
    return ReplayResult.from_outputs(outputs, settings, initial_scores=init, source=source)


def _read_reviews(reviews: Any, organisation: str | None,
                  options: Mapping[str, Any]) -> tuple[pa.Table, str]:
    if isinstance(reviews, pa.Table) and set(REVIEW_FIELDS) <= set(reviews.column_names) \
            and "organisation_id" in reviews.column_names and "line" in reviews.column_names:
        table = reviews
        if organisation is not None:
            table = table.filter(pc.equal(table.column("organisation_id"), str(organisation)))
        return table, "table"
    from . import inputs

    keys = ("fmt", "table", "delimiter", "encoding", "columns", "date_format",
            "allow_duplicates")
    read = inputs.read_reviews(reviews, organisation=organisation,
                               **{k: v for k, v in options.items() if k in keys})
    return read.table, read.source


def _read_initial(initial: Any, options: Mapping[str, Any]) -> tuple[pa.Table | None, bool]:
    if initial is None:
        return None, False
    if isinstance(initial, pa.Table) and {"to_member_id", "date", *DIMENSIONS} <= set(
            initial.column_names):
        has = "organisation_id" in initial.column_names and any(
            v != "" for v in pc.unique(initial.column("organisation_id")).to_pylist())
        return initial, has
    from . import inputs

    keys = ("delimiter", "encoding", "date_format")
    read = inputs.read_initial_scores(initial, **{k: v for k, v in options.items() if k in keys})
    return read.table, bool(getattr(read, "has_organisation", False))

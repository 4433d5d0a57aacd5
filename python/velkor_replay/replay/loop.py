"""The date loop: one organisation's reviews through the Peer Rank engine, date by date."""

from __future__ import annotations

import datetime as dt
from array import array
from collections.abc import Callable
from typing import cast

import numpy as np
import pyarrow as pa
import velkor

from .._columnar import Engine
from .._memory import release_freed_memory
from ..layout import (
    BOUND_NAMES,
    CHANGE_SCHEMA,
    DEAD_ZONE,
    DIMENSIONS,
    EXPLODED_SCHEMA,
    MEMBER_SCHEMA,
    REVIEW_FIELDS,
    SCORE_SCHEMA,
)
from .exploded import _DayObjects
from .order import _LARGE_DATE, _check_passing, _Passing
from .settings import Settings, rescaled
from .sinks import Sink
from .state import OrgState, OrgSummary, Series
from .trend import TrendCarry, _TrendState

_I = pa.int64()
_F = pa.float64()
_D = pa.date32()

ProgressFn = Callable[[dt.date, int, int], None]
"""Called after every date as ``progress(date, reviews, rows)``: the date just processed,
its number of reviews and the number of result rows (score + change + exploded) it made."""


#: A member's last day before it has one (no initial score, no update yet).
_NO_DAY = np.iinfo(np.int32).min
_REVIEW_COLUMNS = ("cycle", *REVIEW_FIELDS[2:])


def _batch(obj: object) -> pa.RecordBatch:
    """A batch of the columnar engine as pyarrow's (its buffers, not a copy)."""
    return pa.record_batch(obj)


def new_engine(state: OrgState) -> Engine:
    """The columnar engine of an organisation from its state: its records and bounds."""
    known = list(state.records)
    n = len(known)
    scores = pa.record_batch([
        pa.array(np.fromiter(known, dtype=np.int64, count=n)),
        *(pa.array(np.fromiter((cast(float, state.records[m][k + 1]) for m in known),
                               dtype=np.float64, count=n)) for k in range(3)),
    ], names=["to_member_id", *DIMENSIONS])
    b = [float(state.bounds[name]) for name in BOUND_NAMES]
    return Engine(scores, (b[0], b[1], b[2], b[3], b[4], b[5]))


class _Members:
    """Dense indexes for the members of one organisation (the engine's, in the order in
    which members are first met), with their current scores and last days."""

    def __init__(self, engine: Engine) -> None:
        self.engine = engine
        self.count = 0
        self.scores = np.zeros((3, 64))
        self.days = np.full(64, _NO_DAY, dtype=np.int32)
        self.trend = _TrendState()

    def lookup(self, ids: np.ndarray | list[int]) -> np.ndarray:
        batch = pa.record_batch([pa.array(np.asarray(ids, dtype=np.int64))], names=["to_member_id"])
        idx: np.ndarray = _batch(self.engine.index(batch)).column(0).to_numpy()
        self.grow(idx)
        return idx

    def grow(self, idx: np.ndarray) -> None:
        """Makes room for the indexes ``idx`` (the engine's, perhaps new ones)."""
        if idx.size == 0:
            return
        self.count = max(self.count, int(idx.max()) + 1)
        have = self.scores.shape[1]
        if self.count > have:
            size = max(self.count, 2 * have)
            grown = np.zeros((3, size))
            grown[:, :have] = self.scores
            self.scores = grown
            days = np.full(size, _NO_DAY, dtype=np.int32)
            days[:have] = self.days
            self.days = days
        self.trend.grow(self.count)

    def ids(self) -> np.ndarray:
        ids: np.ndarray = _batch(self.engine.ids()).column(0).to_numpy()
        return ids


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

    Per date: that date's reviews go to the columnar engine
    (:mod:`velkor_replay._columnar`, the core of ``velkor.PeerRank`` over Arrow
    columns) as one batch, and its new records, changes and, with ``exploded``,
    compared pairs come back as columns: no Python object is made per review,
    record or pair, and the engine works with the interpreter lock released, so
    that organisations can replay on threads of one process. The results become
    the date's batches, sent to ``sink.date`` (see :class:`Sink`); ``progress``
    is called after each date (see :data:`ProgressFn`). A date whose
    comparisons exceed ``settings.max_comparisons`` is refused before the first
    date is processed (:func:`check_comparisons`).

    ``state`` is advanced in place; the returned :class:`OrgSummary` holds it,
    the members table and the counts.
    """
    org = state.organisation_id
    summary = OrgSummary(org, state, pa.Table.from_pylist([], MEMBER_SCHEMA))
    if reviews.num_rows and settings.rating_scale is not None:
        reviews = _rescaled_reviews(reviews, settings.rating_scale)
    members = _Members(new_engine(state))
    if state.records or state.trends is not None:
        known = sorted(state.records)
        idx = members.lookup(known)
        for k in range(3):
            members.scores[k, idx] = np.fromiter(
                (cast(float, state.records[m][k + 1]) for m in known), dtype=np.float64,
                count=len(known))
        members.days[idx] = np.fromiter((_days_of(state.records[m][0]) for m in known),
                                        dtype=np.int32, count=len(known))
        _seed_trends(members, state, settings.threshold)
    if reviews.num_rows:
        passing = _Passing.of(reviews, settings.keep_file_order)
        _check_passing(passing, settings, source, org)
        release_freed_memory()   # what the sort and the check used
        _replay_passing(passing, members, state, settings, sink, progress, exploded, summary)
        del passing
    else:
        # Nothing to pass (every review of the dates to process was taken out): the
        # trend averages still cover every member with a series.
        _extend_state(state, members, [], [])
    summary.members = members_table(state, settings)
    return summary


_EPOCH = dt.date(1970, 1, 1)


def _days_of(day: dt.date) -> int:
    return (day - _EPOCH).days


def _replay_passing(passing: _Passing, members: _Members, state: OrgState, settings: Settings,
                    sink: Sink, progress: ProgressFn | None, exploded: bool,
                    summary: OrgSummary) -> None:
    org = state.organisation_id
    starts, ends, order = passing.starts, passing.ends, passing.order
    summary.reviews = int(order.size)
    summary.dates = starts.size
    summary.self_reviews = int(np.count_nonzero(
        passing.column("from_member_id") == passing.column("to_member_id")))
    engine = members.engine
    bounds = dict(state.bounds)
    threshold = settings.threshold
    # The members updated on each date and their scores, to extend the series at the end.
    log_idx: list[np.ndarray] = []
    log_vals: list[np.ndarray] = []
    org_value = pa.scalar(org, pa.string())
    # Plain numpy columns (the table's own memory), each date's rows picked out into
    # the batch the engine reads.
    all_columns = [passing.column(n) for n in _REVIEW_COLUMNS]
    summary.narrow = _narrow_dimensions(dict(zip(REVIEW_FIELDS[6:], all_columns[5:])))
    # The pairs to look at for a weight: those of the dimensions that can carry one.
    wide = [d for d in DIMENSIONS if d not in summary.narrow]
    dead_mask = (sum(1 << DIMENSIONS.index(d) for d in wide)
                 if summary.narrow and wide else 0)
    day_of = _DayObjects()
    first_day = None
    make_room = getattr(sink, "make_room", None)
    for lo, hi, date_days, n_pairs in zip(starts.tolist(), ends.tolist(), passing.days.tolist(),
                                          passing.pairs.tolist()):
        if n_pairs >= _LARGE_DATE:
            # A date of many rows needs fresh memory for them: the sink's rows of the
            # dates before it are written first (a sink that writes beside the replay),
            # and what they freed is handed back, so that it is not kept beside them.
            if make_room is not None:
                make_room()
            release_freed_memory()
        day = day_of(date_days)
        picked = order[lo:hi]
        arrays = [pa.array(c[picked]) for c in all_columns]
        arrays[0] = arrays[0].view(_D)
        del picked
        if first_day is None:
            first_day = day
        records_out, changes_out, rows_out, n_rows, dead = engine.process_date(
            pa.RecordBatch.from_arrays(arrays, names=_REVIEW_COLUMNS), day, exploded, dead_mask)
        del arrays
        records = _batch(records_out)
        k = records.num_rows
        day_value = pa.scalar(day, _D)
        if k:
            idx = records.column("index").to_numpy()
            members.grow(idx)
            vals = np.stack([records.column(d).to_numpy() for d in DIMENSIONS])
            prev = members.scores[:, idx]
            with np.errstate(all="ignore"):
                change = vals - prev
            members.scores[:, idx] = vals
            labels = members.trend.push(idx, vals, threshold)
            log_idx.append(idx)
            log_vals.append(vals)
            members.days[idx] = date_days
            # The engine's bounds after the date: widened from the new scores in their
            # order, as widen_bounds does.
            bounds = dict(zip(BOUND_NAMES, engine.bounds()))
        else:
            vals = change = np.zeros((3, 0))
            labels = [np.zeros(0, dtype=np.int64)] * 3
        scores = pa.RecordBatch.from_arrays([
            pa.repeat(org_value, k), pa.repeat(day_value, k), records.column("to_member_id"),
            pa.array(vals[0]), pa.array(vals[1]), pa.array(vals[2]),
            pa.array(change[0]), pa.array(change[1]), pa.array(change[2]),
            records.column("changes"), pa.array(labels[0]), pa.array(labels[1]),
            pa.array(labels[2]),
        ], schema=SCORE_SCHEMA)
        del records, records_out
        changed = _batch(changes_out)
        n_changes = changed.num_rows
        changes = pa.RecordBatch.from_arrays([
            pa.repeat(org_value, n_changes), pa.repeat(day_value, n_changes), *changed.columns,
        ], schema=CHANGE_SCHEMA)
        del changed, changes_out
        summary.pairs += n_rows
        summary.dead_pairs += dead
        batch = None
        if exploded:
            rows = _batch(rows_out)
            columns = rows.columns
            batch = pa.RecordBatch.from_arrays([
                pa.repeat(org_value, n_rows), *columns[:3], pa.repeat(day_value, n_rows),
                *columns[3:],
            ], schema=EXPLODED_SCHEMA)
            del rows, columns
        del rows_out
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
        summary.days.append(day)
    summary.first_date = first_day
    if summary.narrow and not wide:
        summary.dead_pairs = summary.pairs
    state.bounds = bounds
    _extend_state(state, members, log_idx, log_vals)


def _rescaled_reviews(reviews: pa.Table, scale: tuple[float, float]) -> pa.Table:
    """``reviews`` with the ratings of the scale ``scale`` mapped onto 0 to 100
    (:func:`~velkor_replay.replay.settings.rescaled`)."""
    for dim in DIMENSIONS:
        i = reviews.schema.get_field_index(dim)
        ratings = reviews.column(i).to_numpy(zero_copy_only=False)
        reviews = reviews.set_column(i, dim, pa.array(rescaled(ratings, scale), _F))
    return reviews


def _narrow_dimensions(columns: dict[str, np.ndarray]) -> tuple[str, ...]:
    """The dimensions whose ratings (``columns``, the replay's own) span
    (maximum − minimum) :data:`DEAD_ZONE` or less."""
    narrow = []
    for d in DIMENSIONS:
        ratings = columns[d]
        if ratings.size:
            with np.errstate(all="ignore"):
                span = float(np.max(ratings)) - float(np.min(ratings))
            if span <= DEAD_ZONE:   # NaN: not narrow
                narrow.append(d)
    return tuple(narrow)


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
    ids = members.ids()
    have = np.flatnonzero(trend.n[: ids.size] > 0)
    state.trends = TrendCarry(ids[have].astype(np.int64), trend.n[have].copy(),
                              trend.num[:, :, have].copy())
    day_of = _DayObjects()
    dated = np.flatnonzero(members.days[: ids.size] != _NO_DAY)
    for i, m, d in zip(dated.tolist(), ids[dated].tolist(), members.days[dated].tolist()):
        state.records[m] = (day_of(d), float(members.scores[0, i]), float(members.scores[1, i]),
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
        m = int(ids[i])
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

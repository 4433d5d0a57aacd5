"""The usual views of a store's scores, read-only and without a replay.

Each function opens the store read-only (:func:`.reader.reading`: one
snapshot, nothing written, no run waited for) and returns a pyarrow Table,
per organisation (all of them unless ``organisation`` is given; each member
ranked and placed within its own organisation):

- :func:`ranking`: the members by score, now or ``as_of`` a date;
- :func:`member_history`: one member's updates, with its rank and percentiles
  at each;
- :func:`rising` and :func:`falling`: whose trend label is rising (falling),
  best (worst) first;
- :func:`movers`: how far each member moved over a span of dates.

A member's *percentile* in a dimension is the share of the other members of
its organisation with a lower score, a tie counting half, in percent: 100 for
the best, 0 for the worst, 50 for the middle (100 for a member alone); see
:mod:`.percentiles`. Raw scores drift away from the ratings' scale over the
years; percentiles stay readable.

"As of" a date D means as the scores stood at the end of D: each member's
last update on or before D, else its initial score; a member with neither
is not yet in the organisation then.
"""

from __future__ import annotations

import datetime as dt
import os
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ..errors import UsageError
from ..layout import DIMENSIONS
from .percentiles import percentile_ranks
from .reader import StoreReader, as_date, member_id, next_day, reading

__all__ = ["HISTORY_SCHEMA", "MOVER_SCHEMA", "RANKING_SCHEMA", "falling", "member_history",
           "movers", "ranked_by", "ranking", "rising"]

_ORG = pa.field("organisation_id", pa.string())
_F, _I, _D = pa.float64(), pa.int64(), pa.date32()
_PCT = tuple(f"{d}_percentile" for d in DIMENSIONS)
_TRENDS = tuple(f"{d}_trend" for d in DIMENSIONS)

#: One row per member: its rank (1 = highest in the ranking's dimension, ties to the
#: lower id), the date of its score, its scores, percentiles and trend labels.
RANKING_SCHEMA = pa.schema([
    _ORG, ("rank", _I), ("to_member_id", _I), ("date", _D),
    *((d, _F) for d in DIMENSIONS), *((p, _F) for p in _PCT), *((t, _I) for t in _TRENDS),
])
#: One row per update of the member: its ``velkor_scores`` row, then its rank and
#: percentiles within the organisation as the scores stood at the end of that date.
HISTORY_SCHEMA = pa.schema([
    _ORG, ("date", _D), ("to_member_id", _I), *((d, _F) for d in DIMENSIONS),
    *((f"{d}_change", _F) for d in DIMENSIONS), ("changes", _I), *((t, _I) for t in _TRENDS),
    ("rank", _I), *((p, _F) for p in _PCT),
])
#: One row per member with a score before the span and at its end: the scores at
#: both ends (``_from``: before the first date, ``_to``: at the end of the last),
#: the change, the ranks and percentiles at both ends.
MOVER_SCHEMA = pa.schema([
    _ORG, ("to_member_id", _I), ("from_date", _D), ("to_date", _D),
    ("rank_from", _I), ("rank_to", _I),
    *(field for d in DIMENSIONS for field in (
        (f"{d}_from", _F), (f"{d}_to", _F), (f"{d}_change", _F),
        (f"{d}_percentile_from", _F), (f"{d}_percentile_to", _F))),
])


def _dimension(reader: StoreReader, by: str | None) -> str:
    by = reader.settings.rank_by if by is None else by
    if by not in DIMENSIONS:
        raise UsageError(f"--by must be one of {', '.join(DIMENSIONS)}, not {by!r}")
    return by


def _count(value: int | None, what: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise UsageError(f"{what} must be a whole number of 0 or more, not {value!r}")
    return value


# --------------------------------------------------------------------------- standings


def ranks(ids: np.ndarray, values: np.ndarray) -> np.ndarray:
    """1 for the highest value, ties to the lower id, NaN last."""
    order = np.lexsort((ids, np.where(np.isnan(values), np.inf, -values)))
    rank = np.empty(ids.size, dtype=np.int64)
    rank[order] = np.arange(1, ids.size + 1)
    return rank


def _standing(reader: StoreReader, org: str, as_of: dt.date | None) -> pa.Table:
    """Every member's scores (and trend labels) at the end of ``as_of`` (now if None),
    in ascending id: to_member_id, date, the scores, the labels."""
    backend = reader.backend
    cols = ["to_member_id", "date", *DIMENSIONS, *_TRENDS]
    members = backend.read("velkor_members", organisation=org, columns=cols)
    if as_of is None:
        return members
    ids = members.column("to_member_id").to_pylist()
    found = backend.latest("velkor_scores", organisation=org, before=next_day(as_of),
                           members=ids, columns=cols)
    have = set(found.column("to_member_id").to_pylist())
    missing = [m for m in ids if m not in have]
    parts = [found]
    if missing:
        initial = backend.read("velkor_initial_scores", organisation=org, members=missing,
                               columns=["to_member_id", "date", *DIMENSIONS])
        for t in _TRENDS:   # a series of one point is flat
            initial = initial.append_column(t, pa.array(np.zeros(initial.num_rows, np.int64)))
        parts.append(initial)
    table = pa.concat_tables(parts)
    return table.take(pc.sort_indices(table, [("to_member_id", "ascending")]))


def _ranked(org: str, standing: pa.Table, by: str) -> pa.Table:
    """``standing`` as :data:`RANKING_SCHEMA` rows, in rank order."""
    ids = standing.column("to_member_id").to_numpy()
    values = {d: standing.column(d).to_numpy() for d in DIMENSIONS}
    rank = ranks(ids, values[by])
    n = standing.num_rows
    table = pa.Table.from_arrays([
        pa.array([org] * n, pa.string()), pa.array(rank), pa.array(ids, _I),
        standing.column("date"), *(pa.array(values[d]) for d in DIMENSIONS),
        *(pa.array(percentile_ranks(values[d])) for d in DIMENSIONS),
        *(standing.column(t) for t in _TRENDS)], schema=RANKING_SCHEMA)
    return table.take(pa.array(np.argsort(rank, kind="stable")))


def _concat(parts: list[pa.Table], schema: pa.Schema, by: str) -> pa.Table:
    """The organisations' parts as one table; its schema's metadata ``by`` names the
    dimension that ranked it."""
    table = pa.concat_tables([schema.empty_table(), *parts]).combine_chunks()
    return table.replace_schema_metadata({"by": by})


def ranked_by(table: pa.Table) -> str | None:
    """The dimension that ranked a table of these views (its metadata ``by``)."""
    meta = table.schema.metadata or {}
    value = meta.get(b"by")
    return value.decode() if value is not None else None


# --------------------------------------------------------------------------- the views


def _check_as_of(reader: StoreReader, orgs: list[str], day: dt.date | None) -> None:
    """Refuse ``day`` (``--as-of``) before the start of every organisation shown (its
    first processed date, or the date of an initial score before it): the history says
    nothing of it."""
    if day is None:
        return
    starts: list[dt.date] = []
    for org in orgs:
        firsts = [d for d in (reader.backend.read("velkor_dates", organisation=org,
                                                  columns=["date"]),
                              reader.backend.read("velkor_initial_scores", organisation=org,
                                                  columns=["date"]))
                  for d in d.column(0).to_pylist() if d is not None]
        if firsts:
            starts.append(min(firsts))
    if starts and day < min(starts):
        raise UsageError(f"--as-of {day.isoformat()} comes before the first date of the "
                         f"history, {min(starts).isoformat()}: give a date from it on")


def ranking(target: str | os.PathLike[str], *, organisation: str | int | None = None,
            as_of: dt.date | str | None = None, top: int | None = None,
            bottom: int | None = None, by: str | None = None, schema: str | None = None,
            wait: float | None = None) -> pa.Table:
    """The members ranked by their score in ``by`` (the store's ``rank_by`` unless
    given), now or at the end of ``as_of``: :data:`RANKING_SCHEMA`, per organisation in
    rank order. ``top=n``: only the ``n`` highest; ``bottom=n``: only the ``n`` lowest,
    lowest first; both: the highest, then the lowest."""
    day = as_date(as_of, "--as-of")
    top, bottom = _count(top, "top"), _count(bottom, "bottom")
    with reading(target, schema=schema, wait=wait) as reader:
        dim = _dimension(reader, by)
        parts = []
        orgs = reader.for_organisations(organisation)
        _check_as_of(reader, orgs, day)
        for org in orgs:
            ranked = _ranked(org, _standing(reader, org, day), dim)
            if top is None and bottom is None:
                parts.append(ranked)
                continue
            n = ranked.num_rows   # a count beyond the members is all of them
            if top is not None:
                parts.append(ranked.slice(0, min(top, n)))
            if bottom is not None:
                low = ranked.slice(max(0, n - min(bottom, n)) if top is None
                                   else max(min(top, n), n - min(bottom, n)))
                parts.append(low.take(pa.array(np.arange(low.num_rows)[::-1].copy())))
    return _concat(parts, RANKING_SCHEMA, dim)


def _trending(target: str | os.PathLike[str], label: int, organisation: str | int | None,
              as_of: dt.date | str | None, top: int | None, by: str | None,
              schema: str | None, wait: float | None) -> pa.Table:
    day = as_date(as_of, "--as-of")
    top = _count(top, "top")
    with reading(target, schema=schema, wait=wait) as reader:
        dim = _dimension(reader, by)
        parts = []
        orgs = reader.for_organisations(organisation)
        _check_as_of(reader, orgs, day)
        for org in orgs:
            ranked = _ranked(org, _standing(reader, org, day), dim)
            picked = ranked.filter(pc.equal(ranked.column(f"{dim}_trend"), label))
            if label < 0:   # worst first
                picked = picked.take(pa.array(np.arange(picked.num_rows)[::-1].copy()))
            parts.append(picked if top is None else picked.slice(0, min(top, picked.num_rows)))
    return _concat(parts, RANKING_SCHEMA, dim)


def rising(target: str | os.PathLike[str], *, organisation: str | int | None = None,
           as_of: dt.date | str | None = None, top: int | None = None, by: str | None = None,
           schema: str | None = None, wait: float | None = None) -> pa.Table:
    """The members whose trend in ``by`` is rising (now or at the end of ``as_of``), best
    first, per organisation (:data:`RANKING_SCHEMA`); ``top=n``: the first ``n``."""
    return _trending(target, 1, organisation, as_of, top, by, schema, wait)


def falling(target: str | os.PathLike[str], *, organisation: str | int | None = None,
            as_of: dt.date | str | None = None, top: int | None = None, by: str | None = None,
            schema: str | None = None, wait: float | None = None) -> pa.Table:
    """The members whose trend in ``by`` is falling, worst first (see :func:`rising`)."""
    return _trending(target, -1, organisation, as_of, top, by, schema, wait)


def member_history(target: str | os.PathLike[str], member: int, *,
                   organisation: str | int | None = None, by: str | None = None,
                   schema: str | None = None, wait: float | None = None) -> pa.Table:
    """The updates of ``member`` in date order (:data:`HISTORY_SCHEMA`): each its score
    row, with its rank (in ``by``) and percentiles within the organisation as the scores
    stood at the end of that date. Reads the organisation's score history once."""
    member = member_id(member)
    with reading(target, schema=schema, wait=wait) as reader:
        dim = _dimension(reader, by)
        org = reader.organisation(organisation, member)
        reader.member_row(org, member)
        backend = reader.backend
        mine = backend.read("velkor_scores", organisation=org, members=[member])
        cols = ["date", "to_member_id", *DIMENSIONS]
        every = backend.read("velkor_scores", organisation=org, columns=cols)
        initial = backend.read("velkor_initial_scores", organisation=org,
                               columns=["to_member_id", *DIMENSIONS])
    return _history(org, member, dim, mine, every, initial).replace_schema_metadata({"by": dim})


def _history(org: str, member: int, by: str, mine: pa.Table, every: pa.Table,
             initial: pa.Table) -> pa.Table:
    # Every member's current scores, date after date (the rows come in date order):
    # at each of the member's dates, its rank and percentiles among those present.
    init_ids = initial.column("to_member_id").to_numpy()
    ids = np.unique(np.concatenate([init_ids, every.column("to_member_id").to_numpy()]))
    where = {int(m): i for i, m in enumerate(ids.tolist())}
    current = np.full((3, ids.size), np.nan)
    present = np.zeros(ids.size, dtype=bool)
    at = np.searchsorted(ids, init_ids)
    for k, d in enumerate(DIMENSIONS):
        current[k, at] = initial.column(d).to_numpy()
    present[at] = True
    days = every.column("date").cast(pa.int32()).to_numpy()
    who = np.searchsorted(ids, every.column("to_member_id").to_numpy())
    vals = [every.column(d).to_numpy() for d in DIMENSIONS]
    cuts = np.flatnonzero(np.diff(days)) + 1
    starts = np.concatenate(([0], cuts)).astype(np.int64)
    ends = np.concatenate((cuts, [days.size])).astype(np.int64)
    wanted = set(mine.column("date").cast(pa.int32()).to_numpy().tolist())
    me = where[member] if member in where else None
    out: dict[int, tuple[int, list[float]]] = {}
    for lo, hi in zip(starts.tolist(), ends.tolist()):
        idx = who[lo:hi]
        for k in range(3):
            current[k, idx] = vals[k][lo:hi]
        present[idx] = True
        day = int(days[lo])
        if day in wanted and me is not None:
            live = np.flatnonzero(present)
            pos = int(np.searchsorted(live, me))
            rank = ranks(ids[live], current[DIMENSIONS.index(by), live])[pos]
            out[day] = (int(rank), [float(percentile_ranks(current[k, live])[pos]) for k in range(3)])
    n = mine.num_rows
    mdays = mine.column("date").cast(pa.int32()).to_numpy().tolist()
    rank_col = [out[d][0] for d in mdays]
    pct = [[out[d][1][k] for d in mdays] for k in range(3)]
    table = mine.select([f.name for f in HISTORY_SCHEMA if f.name in mine.column_names])
    table = table.append_column("rank", pa.array(rank_col, _I))
    for k, p in enumerate(_PCT):
        table = table.append_column(p, pa.array(pct[k], _F))
    assert table.num_rows == n
    return table.select(HISTORY_SCHEMA.names).cast(HISTORY_SCHEMA)


def movers(target: str | os.PathLike[str], start: dt.date | str, end: dt.date | str | None = None,
           *, organisation: str | int | None = None, by: str | None = None,
           schema: str | None = None, wait: float | None = None,
           top: int | None = None) -> pa.Table:
    """How far each member moved through the updates of the dates ``start`` to ``end``
    (both included; ``end`` None: to the last): :data:`MOVER_SCHEMA`, per organisation,
    the biggest rise in ``by`` first and the biggest fall last (ties to the lower id).
    The scores ``_from`` are those before ``start``, ``_to`` those at the end of
    ``end``; members without a score before ``start`` are left out. ``top=n``: only the
    ``n`` biggest rises and the ``n`` biggest falls of each organisation. A ``start``
    after the last processed date (of every organisation shown) is refused."""
    first = as_date(start, "--from")
    last = as_date(end, "--to")
    top = _count(top, "top")
    if first is None:
        raise UsageError("movers needs the first date of the span (--from DATE)")
    if last is not None and last < first:
        raise UsageError(f"--to {last.isoformat()} comes before --from {first.isoformat()}")
    with reading(target, schema=schema, wait=wait) as reader:
        dim = _dimension(reader, by)
        orgs = reader.for_organisations(organisation)
        ends = [e for e in (reader.backend.max("velkor_dates", "date", organisation=org)
                            for org in orgs) if isinstance(e, dt.date)]
        if last is None and ends and first > max(ends):
            raise UsageError(f"--from {first.isoformat()} comes after the last date of the "
                             f"history, {max(ends).isoformat()}: give a date up to it")
        parts = []
        for org in orgs:
            before = _ranked(org, _standing(reader, org, first - dt.timedelta(days=1)), dim)
            after = _ranked(org, _standing(reader, org, last), dim)
            moved = _moved(org, before, after, first, last, dim)
            parts.append(moved if top is None else _ends(moved, dim, top))
    return _concat(parts, MOVER_SCHEMA, dim)


def _ends(moved: pa.Table, dim: str, top: int) -> pa.Table:
    """The ``top`` biggest rises (first) and falls (last) of one organisation's movers."""
    change = moved.column(f"{dim}_change").to_numpy(zero_copy_only=False)
    up = np.flatnonzero(change > 0)[:top]
    down = np.flatnonzero(change < 0)
    down = down[max(0, down.size - top):]
    return moved.take(pa.array(np.concatenate([up, down]).astype(np.int64)))


def _moved(org: str, before: pa.Table, after: pa.Table, first: dt.date,
           last: dt.date | None, by: str) -> pa.Table:
    ids_b = before.column("to_member_id").to_numpy()
    ids_a = after.column("to_member_id").to_numpy()
    both = np.intersect1d(ids_b, ids_a)
    ib = np.argsort(ids_b)[np.searchsorted(np.sort(ids_b), both)]
    ia = np.argsort(ids_a)[np.searchsorted(np.sort(ids_a), both)]

    def col(table: pa.Table, name: str, at: np.ndarray) -> np.ndarray:
        out: np.ndarray = table.column(name).to_numpy()[at]
        return out

    end_date = last
    if end_date is None:
        dates = after.column("date")
        end_date = pc.max(dates).as_py() if after.num_rows else first
    n = both.size
    arrays: dict[str, Any] = {
        "organisation_id": pa.array([org] * n, pa.string()), "to_member_id": pa.array(both, _I),
        "from_date": pa.array([first] * n, _D), "to_date": pa.array([end_date] * n, _D),
        "rank_from": pa.array(col(before, "rank", ib)), "rank_to": pa.array(col(after, "rank", ia)),
    }
    for d in DIMENSIONS:
        a, b = col(before, d, ib), col(after, d, ia)
        arrays[f"{d}_from"], arrays[f"{d}_to"] = pa.array(a), pa.array(b)
        arrays[f"{d}_change"] = pa.array(b - a)
        arrays[f"{d}_percentile_from"] = pa.array(col(before, f"{d}_percentile", ib))
        arrays[f"{d}_percentile_to"] = pa.array(col(after, f"{d}_percentile", ia))
    table = pa.Table.from_arrays([arrays[f.name] for f in MOVER_SCHEMA], schema=MOVER_SCHEMA)
    change = table.column(f"{by}_change").to_numpy()
    order = np.lexsort((both, np.where(np.isnan(change), np.inf, -change)))
    return table.take(pa.array(order))


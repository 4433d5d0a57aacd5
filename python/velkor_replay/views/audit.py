"""Audits of the reviews behind a store's scores: who rates how, who rates whom, and how
far the scores can be compared. Read-only, like the other views of a store.

These views are for the people who audit the reviews (HR, a calibration session):
they name reviewers and what each gave whom, which a member must not see of the
others. Each view is per organisation and reads only the store's reviews, changes,
members and dates (no compared pairs need to be kept):

- :func:`raters`: per reviewer, over a span of review dates, the reviews given and
  the members rated; *leniency*, the mean of the reviewer's ratings minus the mean
  of the ratings that the other reviewers gave the same members in the same cycles;
  the spread of the ratings; the share of the reviewer's runs in which every rating
  is equal and of the compared pairs whose gap the engine gives no weight; the
  reviewer's current weight; and *influence*, the sum of the absolute changes that
  the reviewer's reviews made, with its share of the organisation's.
- :func:`reciprocity`: the pairs of members who review each other, what each gave
  the other against what the others gave them in the same cycles, flagged where
  both stand well above the others.
- :func:`coverage` and :func:`components`: the comparison graph (two members linked
  when one reviewer's run compared them), its connected components, and each
  member's reviews and comparisons behind its current score, with its percentile.

A sum of ratings or changes is added up in the order in which the replay passed
the reviews (the changes in their stored order); the means that the others' ratings
give are taken from sums per member and cycle, so they may differ from a sum in
another order in the last bits. A NaN rating counts in the numbers of reviews but
in no mean, spread or share of that dimension.

For a report built in one snapshot of a store, :func:`raters_of`,
:func:`reciprocity_of` and :func:`coverage_of` take an open
:class:`~.reader.StoreReader` and one organisation.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import math
import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ..errors import UsageError
from ..layout import BOUND_NAMES, DEAD_ZONE, DIMENSIONS
from ..replay import sort_keys
from ..replay.settings import rescaled
from .percentiles import percentile_ranks
from .reader import StoreReader, as_date, reading

__all__ = ["COMPONENT_SCHEMA", "COVERAGE_SCHEMA", "DEFAULT_RECIPROCITY_THRESHOLD",
           "RATER_SCHEMA", "RECIPROCITY_SCHEMA", "check_dimension", "components", "coverage",
           "coverage_of", "joined", "raters", "raters_of", "reciprocity", "reciprocity_of",
           "sharing_reads"]

_F, _I, _D, _B = pa.float64(), pa.int64(), pa.date32(), pa.bool_()
_ORG = pa.field("organisation_id", pa.string())
_EPS = 2.220446049250313e-16

#: How far above the others, in rating points on a 0 to 100 scale, both members of a
#: pair must stand in what they gave each other to be flagged (:func:`reciprocity`).
DEFAULT_RECIPROCITY_THRESHOLD = 10.0

#: One row per reviewer with a review in the span, in ascending ``from_member_id``:
#: ``first_date`` and ``last_date`` of its reviews there, ``reviews`` given, distinct
#: ``members`` rated, ``runs`` (its runs of two or more reviews: one cycle, content type
#: and date, compared pair by pair) and their ``pairs``; then per dimension:
#: ``_leniency`` (mean of its ratings minus the mean of the others' ratings of the same
#: members in the same cycles), ``_leniency_reviews`` (its reviews that has: those of a
#: member and cycle that another reviewer rated too) and ``_leniency_others`` (the
#: others' reviews it is set against), ``_spread`` (the standard deviation of its
#: ratings), ``_flat_share`` (of its runs, those in which every rating is equal),
#: ``_dead_share`` (of its pairs, those whose gap is 5.0 or less, which the engine
#: gives no weight), ``_weight`` (its reviewer weight now: from its current score and
#: the engine's bounds after the last date), ``_influence`` (the sum of the absolute
#: changes its reviews made) and ``_influence_share`` (of the organisation's, over the
#: same span).
RATER_SCHEMA = pa.schema([
    _ORG, ("from_member_id", _I), ("first_date", _D), ("last_date", _D), ("reviews", _I),
    ("members", _I), ("runs", _I), ("pairs", _I),
    *(field for d in DIMENSIONS for field in (
        (f"{d}_leniency", _F), (f"{d}_leniency_reviews", _I), (f"{d}_leniency_others", _I),
        (f"{d}_spread", _F), (f"{d}_flat_share", _F), (f"{d}_dead_share", _F),
        (f"{d}_weight", _F), (f"{d}_influence", _F), (f"{d}_influence_share", _F))),
])

#: One row per pair of members who reviewed each other in the span (``member_1`` the
#: lower id): how many reviews each gave the other and, per dimension, the mean rating
#: ``_1_to_2`` that member 1 gave member 2, ``_others_to_2`` the mean of the ratings that
#: everyone else gave member 2 in the cycles of those reviews, ``_above_2`` the first
#: minus the second, and the same the other way round; ``others_to_2`` and
#: ``others_to_1`` count the others' reviews. ``flagged``: both ``_above`` of the
#: ranking dimension are at or above the threshold. Flagged pairs first, then by the
#: smaller ``_above`` of the ranking dimension, highest first.
RECIPROCITY_SCHEMA = pa.schema([
    _ORG, ("member_1", _I), ("member_2", _I), ("reviews_1_to_2", _I), ("reviews_2_to_1", _I),
    ("others_to_2", _I), ("others_to_1", _I), ("flagged", _B),
    *(field for d in DIMENSIONS for field in (
        (f"{d}_1_to_2", _F), (f"{d}_others_to_2", _F), (f"{d}_above_2", _F),
        (f"{d}_2_to_1", _F), (f"{d}_others_to_1", _F), (f"{d}_above_1", _F))),
])

#: One row per member (of ``velkor_members``, and any member reviewed but never compared,
#: whose scores are null), in ascending id: its ``component`` of the
#: comparison graph (1 the largest; ties to the one with the lowest member id) and that
#: component's ``component_members``; the ``reviews`` it received, from how many
#: ``reviewers``, and its ``comparisons`` (the compared pairs its reviews took part in),
#: all behind its current score; then its current scores and their percentiles within
#: the organisation (:func:`~.percentiles.percentile_ranks`).
COVERAGE_SCHEMA = pa.schema([
    _ORG, ("to_member_id", _I), ("component", _I), ("component_members", _I),
    ("reviews", _I), ("reviewers", _I), ("comparisons", _I),
    *((d, _F) for d in DIMENSIONS), *((f"{d}_percentile", _F) for d in DIMENSIONS),
])

#: One row per connected component of an organisation's comparison graph: its number
#: (as :data:`COVERAGE_SCHEMA`), ``members``, its ``lowest_member`` id, the ``reviews``
#: its members received and the ``comparisons`` (compared pairs) within it.
COMPONENT_SCHEMA = pa.schema([
    _ORG, ("component", _I), ("members", _I), ("lowest_member", _I), ("reviews", _I),
    ("comparisons", _I),
])

_REVIEW_COLUMNS = ["date", "cycle", "content_type_id", "from_member_id", "to_member_id", "id",
                   *DIMENSIONS]


# --------------------------------------------------------------------------- shared


def _numpy(table: pa.Table, name: str) -> np.ndarray:
    col = table.column(name).combine_chunks()
    if pa.types.is_date32(col.type):
        col = col.view(pa.int32())
    out: np.ndarray = col.to_numpy(zero_copy_only=False)
    return out


@dataclass
class _Reviews:
    """An organisation's stored reviews as numpy columns, in the order the replay passed
    them (date, then cycle, content type and reviewer unless the file order was kept;
    the stored order within that), with the run each belongs to."""

    day: np.ndarray          # int32 days since 1970-01-01
    cycle: np.ndarray
    content: np.ndarray
    frm: np.ndarray
    to: np.ndarray
    rid: np.ndarray
    ratings: dict[str, np.ndarray]   # as stored
    engine: dict[str, np.ndarray]    # as the engine saw them (a rating scale mapped)
    run: np.ndarray          # run number of each review, 0, 1, ... in passing order
    run_size: np.ndarray     # per run, its reviews
    ids: np.ndarray          # every member id met, reviewer or reviewed, ascending
    frm_n: np.ndarray        # the reviewer's and the reviewed member's place in ``ids``
    to_n: np.ndarray

    @property
    def size(self) -> int:
        return int(self.day.size)

    @classmethod
    def read(cls, reader: StoreReader, org: str, *, ratings: bool = True,
             ids: bool = True) -> _Reviews:
        """The reviews of ``org``; without ``ratings`` or ``ids`` (the review ids) those
        columns are not read (and hold zeros), unless the reader shares its reads
        (:func:`sharing_reads`): then they are read once, whole, for every view."""
        shared = _SHARED.get(id(reader))
        if shared is not None and shared[0] is reader:
            if org not in shared[1]:
                shared[1].clear()
                shared[1][org] = cls._read(reader, org, ratings=True, ids=True)
            return shared[1][org]
        return cls._read(reader, org, ratings=ratings, ids=ids)

    @classmethod
    def _read(cls, reader: StoreReader, org: str, *, ratings: bool, ids: bool) -> _Reviews:
        settings = reader.settings_of(org)
        wanted = [c for c in _REVIEW_COLUMNS if (ratings or c not in DIMENSIONS)
                  and (ids or c != "id")]
        table = reader.backend.read("velkor_reviews", organisation=org, columns=wanted)
        order = pc.sort_indices(table, sort_keys=sort_keys(settings.keep_file_order))
        table = table.take(order)
        zeros = np.zeros(table.num_rows)
        cols = {c: _numpy(table, c) if c in wanted else zeros for c in _REVIEW_COLUMNS}
        n = table.num_rows
        start = np.zeros(n, dtype=bool)
        if n:
            start[0] = True
            for c in ("date", "cycle", "content_type_id", "from_member_id"):
                start[1:] |= cols[c][1:] != cols[c][:-1]
        run = np.cumsum(start) - 1
        run_size = np.bincount(run, minlength=int(run[-1]) + 1 if n else 0)
        given = {d: cols[d].astype(np.float64) for d in DIMENSIONS}
        scale = settings.rating_scale
        engine = given if scale is None else {d: rescaled(given[d], scale)
                                              for d in DIMENSIONS}
        frm = cols["from_member_id"].astype(np.int64)
        to = cols["to_member_id"].astype(np.int64)
        met, place = _dense(np.concatenate([frm, to]))
        return cls(cols["date"].astype(np.int32), cols["cycle"].astype(np.int32),
                   cols["content_type_id"].astype(np.int64), frm, to,
                   cols["id"].astype(np.int64), given, engine, run.astype(np.int64),
                   run_size.astype(np.int64), met, place[:n], place[n:])

    def member_cycle(self) -> np.ndarray:
        """Per review one number for its (reviewed member, cycle), ordered as the pairs
        are and below the number of members met times that of cycles."""
        cycles, c = _dense(self.cycle)
        out: np.ndarray = self.to_n * max(cycles.size, 1) + c
        return out

    def cycle_key(self) -> np.ndarray:
        """The cycle as a non-negative number below 2**32."""
        return self.cycle.astype(np.int64) + (np.int64(1) << 31)


_SHARED: dict[int, tuple[StoreReader, dict[str, _Reviews]]] = {}


@contextlib.contextmanager
def sharing_reads(reader: StoreReader) -> Iterator[None]:
    """Within it, the views of ``reader``'s organisations (:func:`raters_of`,
    :func:`reciprocity_of`, :func:`coverage_of`) read an organisation's reviews once
    between them, the last organisation's held (the same figures: each view uses only
    the columns it would read)."""
    _SHARED[id(reader)] = (reader, {})
    try:
        yield
    finally:
        _SHARED.pop(id(reader), None)


def _span(start: dt.date | str | None, end: dt.date | str | None
          ) -> tuple[dt.date | None, dt.date | None]:
    first = as_date(start, "--from")
    last = as_date(end, "--to")
    if first is not None and last is not None and last < first:
        raise UsageError(f"--to {last.isoformat()} comes before --from {first.isoformat()}")
    return first, last


def _in_span(days: np.ndarray, first: dt.date | None, last: dt.date | None) -> np.ndarray:
    epoch = dt.date(1970, 1, 1)
    keep = np.ones(days.size, dtype=bool)
    if first is not None:
        keep &= days >= (first - epoch).days
    if last is not None:
        keep &= days <= (last - epoch).days
    return keep


def _group_sum(keys: np.ndarray, values: np.ndarray, groups: int) -> np.ndarray:
    """Per group 0 .. groups-1, the sum of its ``values`` added in their order (0.0 for
    none)."""
    out: np.ndarray = np.bincount(keys, weights=values, minlength=groups)
    return out.astype(np.float64, copy=False)


def _mean(total: np.ndarray, count: np.ndarray) -> np.ndarray:
    with np.errstate(all="ignore"):
        per: np.ndarray = np.maximum(count, 1)
        ratio: np.ndarray = total / per
        out: np.ndarray = np.where(count > 0, ratio, np.nan)
    return out


def _share(part: np.ndarray, whole: np.ndarray) -> np.ndarray:
    with np.errstate(all="ignore"):
        per: np.ndarray = np.maximum(whole, 1)
        ratio: np.ndarray = part / per
        out: np.ndarray = np.where(whole > 0, ratio, np.nan)
    return out


#: Whole numbers over a range up to this wide (ids, pairs of places) are told apart in a
#: table of the range rather than by a sort.
_TABLE = 1 << 24


def _dense(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct ``values`` (ascending) and each value's index among them."""
    if values.size:
        low = int(values.min())
        width = int(values.max()) - low + 1
        if width <= min(4 * values.size + 4096, _TABLE):
            # whole numbers over a narrow range (member ids, days): marked in a table of
            # the range rather than sorted
            at = values.astype(np.int64) - low
            seen = np.zeros(width, dtype=bool)
            seen[at] = True
            rank = np.cumsum(seen, dtype=np.int64) - 1
            uniq = (np.flatnonzero(seen) + low).astype(values.dtype, copy=False)
            return uniq, rank[at]
    uniq, inverse = np.unique(values, return_inverse=True)
    return uniq, inverse.reshape(-1).astype(np.int64)


def _distinct_per(a: np.ndarray, na: int, b: np.ndarray, nb: int) -> np.ndarray:
    """Per a in 0 .. na-1, the number of distinct b (0 .. nb-1) beside it."""
    if na * nb <= _TABLE:
        seen = np.zeros(na * nb, dtype=bool)
        seen[a.astype(np.int64) * nb + b] = True
        counts: np.ndarray = np.count_nonzero(seen.reshape(na, nb), axis=1)
        return counts.astype(np.int64)
    _, first = np.unique(_pair_key(a, b), return_index=True)
    out: np.ndarray = np.bincount(a[first], minlength=na)
    return out


_LOW = (np.int64(1) << 32) - 1
#: Added to a day (since 1970-01-01, of a year 1 to 9999) to make it positive and small.
_DAYS = 1 << 22


def _pair_key(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """One int64 key for ``a`` below 2**31 and ``b`` below 2**32 (both not negative; a
    member id is first made its place among the ids met); ``key >> 32`` and
    ``key & _LOW`` give them back."""
    return (a.astype(np.int64) << 32) | b.astype(np.int64)


#: Runs up to this size are compared review by review; longer ones by a search in
#: their ratings sorted.
_SHORT_RUN = 32


def _dead_pairs(run: np.ndarray, size: np.ndarray, ratings: np.ndarray) -> np.ndarray:
    """Per review (``run``: its run, the runs lying each in one piece; ``size``: its run's
    size), how many later reviews of its run form with it a pair whose gap ``|a1 - a2|``
    is at most 5.0, the engine's dead zone; summed over a run, its pairs without weight.
    Exact: the gap is computed as the engine computes it."""
    n = run.size
    out = np.zeros(n, dtype=np.int64)
    short = size <= _SHORT_RUN
    longest = int(size[short].max()) if short.any() else 0
    with np.errstate(invalid="ignore"):
        for k in range(1, longest):
            same_run: np.ndarray = run[:-k] == run[k:]
            diff: np.ndarray = ratings[:-k] - ratings[k:]
            gap: np.ndarray = np.abs(diff)
            dead: np.ndarray = same_run & short[:-k] & (gap <= DEAD_ZONE)
            out[:-k] += dead
    rest = np.flatnonzero(~short)
    if rest.size:
        out[rest] = _dead_in_long_runs(run[rest], ratings[rest])
    return out


def _dead_in_long_runs(run: np.ndarray, ratings: np.ndarray) -> np.ndarray:
    """:func:`_dead_pairs` of long runs: along a run sorted by rating the gap to a later
    review only grows, so a binary search finds where it passes 5.0."""
    n = run.size
    order = np.lexsort((ratings, run))          # NaN last within a run
    r, v = run[order], ratings[order]
    cuts = np.flatnonzero(r[1:] != r[:-1]) + 1
    run_end = np.repeat(np.append(cuts, n), np.diff(np.concatenate(([0], cuts, [n]))))
    i = np.arange(n)
    lo, hi = i + 1, run_end.copy()               # find the first j in [lo, hi) that fails
    act = np.flatnonzero(lo < hi)
    with np.errstate(invalid="ignore"):
        while act.size:
            a_lo, a_hi = lo[act], hi[act]
            mid = (a_lo + a_hi) // 2
            ok = np.abs(v[mid] - v[act]) <= DEAD_ZONE
            lo[act] = np.where(ok, mid + 1, a_lo)
            hi[act] = np.where(ok, a_hi, mid)
            act = act[lo[act] < hi[act]]
    count = np.where(np.isnan(v), 0, lo - (i + 1))
    out = np.zeros(n, dtype=np.int64)
    out[order] = count
    return out


# --------------------------------------------------------------------------- raters


def raters(target: str | os.PathLike[str], *, organisation: str | int | None = None,
           start: dt.date | str | None = None, end: dt.date | str | None = None,
           by: str | None = None, schema: str | None = None,
           wait: float | None = None) -> pa.Table:
    """Per reviewer, what it gave over the review dates ``start`` to ``end`` (both
    included; the whole history by default): :data:`RATER_SCHEMA`, per organisation.
    ``by`` (the store's ``rank_by`` unless given) only names, in the schema's metadata
    ``by``, the dimension that the command's text shows."""
    first, last = _span(start, end)
    with reading(target, schema=schema, wait=wait) as reader:
        dim = check_dimension(reader, by)
        parts = [raters_of(reader, org, start=first, end=last)
                 for org in reader.for_organisations(organisation)]
    return _concat(parts, RATER_SCHEMA, {"from": first, "to": last, "by": dim})


def raters_of(reader: StoreReader, org: str, *, start: dt.date | None = None,
              end: dt.date | None = None) -> pa.Table:
    """:func:`raters` of one organisation of a store open for reading."""
    rv = _Reviews.read(reader, org)
    keep = _in_span(rv.day, start, end)
    who, inv_all = _dense(rv.frm)              # every reviewer of the organisation
    nr = who.size
    sel = np.flatnonzero(keep)
    r_sel = inv_all[sel]
    given = np.bincount(r_sel, minlength=nr)
    shown = np.flatnonzero(given > 0)
    cols: dict[str, np.ndarray] = {}
    cols["reviews"] = given
    day_sel = rv.day[sel]
    first = np.full(nr, np.iinfo(np.int32).max, dtype=np.int64)
    lastd = np.full(nr, np.iinfo(np.int32).min, dtype=np.int64)
    np.minimum.at(first, r_sel, day_sel)
    np.maximum.at(lastd, r_sel, day_sel)
    # distinct members rated
    cols["members"] = _distinct_per(r_sel, nr, rv.to_n[sel], rv.ids.size)
    # runs of two or more and their pairs (a run lies within one date: all in or all out)
    size = rv.run_size[rv.run[sel]]
    head = np.zeros(sel.size, dtype=bool)
    if sel.size:
        head[0] = True
        head[1:] = rv.run[sel][1:] != rv.run[sel][:-1]
    multi = head & (size > 1)
    cols["runs"] = np.bincount(r_sel[multi], minlength=nr)
    cols["pairs"] = np.bincount(r_sel[multi], weights=(size * (size - 1) // 2)[multi],
                                minlength=nr).astype(np.int64)
    weights = _current_weights(reader, org, who)
    influence = _influence(reader, org, rv, keep, inv_all, nr, start, end)
    in_runs = rv.run[sel]
    groups: dict[str, Any] = {}
    for d in DIMENSIONS:
        x = rv.ratings[d]
        valid = ~np.isnan(x)
        _leniency(cols, d, rv, x, valid, keep, inv_all, nr, groups)
        # spread: the standard deviation (of the population) of the ratings given
        vs = sel[valid[sel]]
        n_v = np.bincount(inv_all[vs], minlength=nr)
        mean = _mean(_group_sum(inv_all[vs], x[vs], nr), n_v)
        dev = (x[vs] - mean[inv_all[vs]]) ** 2
        cols[f"{d}_spread"] = np.sqrt(_mean(_group_sum(inv_all[vs], dev, nr), n_v))
        # flat runs: every rating of the run equal (a NaN equals nothing)
        xs = x[sel]
        lo = np.minimum.reduceat(xs, np.flatnonzero(head)) if sel.size else np.zeros(0)
        hi = np.maximum.reduceat(xs, np.flatnonzero(head)) if sel.size else np.zeros(0)
        with np.errstate(invalid="ignore"):
            flat_run = (lo == hi) & ~np.isnan(lo) & ~np.isnan(hi)
        heads = np.flatnonzero(head)
        flat = multi[heads] & flat_run
        cols[f"{d}_flat_share"] = _share(np.bincount(r_sel[heads][flat], minlength=nr),
                                         cols["runs"])
        dead = _dead_pairs(in_runs, size, rv.engine[d][sel])
        cols[f"{d}_dead_share"] = _share(np.bincount(r_sel, weights=dead, minlength=nr),
                                         cols["pairs"])
        cols[f"{d}_weight"] = weights[d]
        cols[f"{d}_influence"] = influence[d][0]
        cols[f"{d}_influence_share"] = influence[d][1]
    n = shown.size
    arrays = {"organisation_id": pa.array([org] * n, pa.string()),
              "from_member_id": pa.array(who[shown], _I),
              "first_date": pa.array(first[shown].astype(np.int32), pa.int32()).cast(_D),
              "last_date": pa.array(lastd[shown].astype(np.int32), pa.int32()).cast(_D)}
    for f in RATER_SCHEMA:
        if f.name not in arrays:
            arrays[f.name] = pa.array(np.asarray(cols[f.name])[shown], f.type)
    return pa.Table.from_arrays([arrays[f.name] for f in RATER_SCHEMA], schema=RATER_SCHEMA)


def _leniency(cols: dict[str, np.ndarray], d: str, rv: _Reviews, x: np.ndarray,
              valid: np.ndarray, keep: np.ndarray, inv: np.ndarray, nr: int,
              groups: dict[str, Any]) -> None:
    """Per reviewer R: the pairs (member, cycle) that R rated in the span and another
    reviewer rated too (at any date); the mean of R's ratings of them in the span minus
    the mean of the other reviewers' ratings of them."""
    ok = np.flatnonzero(valid)
    xs = x[ok]
    # (member, cycle) groups of the valid ratings, and (group, reviewer) parts of them:
    # the same for every dimension whose ratings are all there
    whole = ok.size == rv.size
    if whole and "all" in groups:
        g, ng, parts, part = groups["all"]
    else:
        _, g = _dense(rv.member_cycle()[ok])
        ng = int(g.max()) + 1 if g.size else 0
        parts, part = _dense(_pair_key(g, inv[ok]))
        if whole:
            groups["all"] = (g, ng, parts, part)
    r = inv[ok]
    npart = parts.size
    g_sum, g_n = _group_sum(g, xs, ng), np.bincount(g, minlength=ng)
    p_sum, p_n = _group_sum(part, xs, npart), np.bincount(part, minlength=npart)
    p_group, p_rater = parts >> 32, parts & _LOW
    others_n_p = g_n[p_group] - p_n
    mine = keep[ok]
    counted = np.zeros(npart, dtype=bool)
    counted[part[mine]] = True
    counted &= others_n_p > 0
    own = mine & counted[part]
    with np.errstate(invalid="ignore"):
        others_sum_p = g_sum[p_group] - p_sum
    cols[f"{d}_leniency_reviews"] = np.bincount(r[own], minlength=nr)
    cols[f"{d}_leniency_others"] = np.bincount(p_rater[counted], weights=others_n_p[counted],
                                               minlength=nr).astype(np.int64)
    own_mean = _mean(_group_sum(r[own], xs[own], nr), cols[f"{d}_leniency_reviews"])
    others_mean = _mean(_group_sum(p_rater[counted], others_sum_p[counted], nr),
                        cols[f"{d}_leniency_others"])
    cols[f"{d}_leniency"] = own_mean - others_mean


def _current_weights(reader: StoreReader, org: str, who: np.ndarray) -> dict[str, np.ndarray]:
    """Each reviewer's weight as the engine would give it on the next date: from its
    current score (its last update, else its initial score, else the engine's default
    0.0) and the bounds after the last processed date (else the settings' bounds)."""
    backend = reader.backend
    members = backend.read("velkor_members", organisation=org,
                           columns=["to_member_id", *DIMENSIONS])
    initial = backend.read("velkor_initial_scores", organisation=org,
                           columns=["to_member_id", *DIMENSIONS])
    last = backend.latest("velkor_dates", organisation=org, before=dt.date.max,
                          columns=list(BOUND_NAMES))
    if last.num_rows:
        bounds = {b: float(last.column(b)[0].as_py()) for b in BOUND_NAMES}
    else:
        bounds = dict(reader.settings_of(org).bounds)
    out: dict[str, np.ndarray] = {}
    for d in DIMENSIONS:
        score = np.zeros(who.size, dtype=np.float64)
        for table in (initial, members):     # an update overrides an initial score
            ids = _numpy(table, "to_member_id").astype(np.int64)
            at = np.searchsorted(who, ids)
            hit = (at < who.size) & (who[np.minimum(at, max(who.size - 1, 0))] == ids) \
                if who.size else np.zeros(ids.size, dtype=bool)
            score[at[hit]] = _numpy(table, d)[hit]
        lo, hi = bounds[f"min_{d}"], bounds[f"max_{d}"]
        span = hi - lo
        if span < _EPS:
            out[d] = np.full(who.size, 2.5)
        else:
            out[d] = ((score - lo) / span) * 3.0 + 1.0
    return out


def _influence(reader: StoreReader, org: str, rv: _Reviews, keep: np.ndarray,
               inv: np.ndarray, nr: int, start: dt.date | None, end: dt.date | None
               ) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """Per dimension and reviewer, the sum of the absolute changes its reviews in the
    span made, and its share of the sum over all reviews of the span."""
    changes = reader.backend.read(
        "velkor_changes", organisation=org, from_date=start,
        before=None if end is None else end + dt.timedelta(days=1),
        columns=["date", "to_member_id", "survey_request_id", *DIMENSIONS])
    # A change is keyed by its review's (date, id, member); the first review of that
    # key the replay passed gave it.
    sel = np.flatnonzero(keep)
    c_day = _numpy(changes, "date").astype(np.int64)
    c_id = _numpy(changes, "survey_request_id").astype(np.int64)
    c_to = _numpy(changes, "to_member_id").astype(np.int64)
    firsts, f_at = _dense(_pair_key(rv.day[sel].astype(np.int64) + _DAYS, rv.rid[sel]))
    r_key = _pair_key(f_at, rv.to_n[sel])
    by_key = np.argsort(r_key, kind="stable")    # each key's first review the replay passed
    r_sorted = r_key[by_key]
    owner = np.full(c_day.size, -1, dtype=np.int64)
    if sel.size and c_day.size:
        c_first = _pair_key(c_day + _DAYS, c_id)
        fpos = np.minimum(np.searchsorted(firsts, c_first), firsts.size - 1)
        tpos = np.minimum(np.searchsorted(rv.ids, c_to), rv.ids.size - 1)
        hit = (firsts[fpos] == c_first) & (rv.ids[tpos] == c_to)
        c_key = _pair_key(fpos, tpos)
        at = np.minimum(np.searchsorted(r_sorted, c_key), r_sorted.size - 1)
        hit &= r_sorted[at] == c_key
        owners: np.ndarray = inv[sel][by_key[at]]
        owner = np.where(hit, owners, -1)
    known = owner >= 0
    out: dict[str, tuple[np.ndarray, np.ndarray]] = {}
    for d in DIMENSIONS:
        mag = np.abs(_numpy(changes, d).astype(np.float64))
        mine = _group_sum(owner[known], mag[known], nr)
        whole = float(np.cumsum(mag)[-1]) if mag.size else 0.0   # in stored order
        with np.errstate(all="ignore"):
            share = mine / whole if whole != 0.0 else np.full(nr, np.nan)
        out[d] = (mine, share)
    return out


# --------------------------------------------------------------------------- reciprocity


def reciprocity(target: str | os.PathLike[str], *, organisation: str | int | None = None,
                start: dt.date | str | None = None, end: dt.date | str | None = None,
                by: str | None = None, threshold: float = DEFAULT_RECIPROCITY_THRESHOLD,
                schema: str | None = None, wait: float | None = None) -> pa.Table:
    """The pairs of members who reviewed each other over the review dates ``start`` to
    ``end``: :data:`RECIPROCITY_SCHEMA`, per organisation. A pair is flagged when each
    gave the other, in ``by`` (the store's ``rank_by`` unless given), a mean rating at
    least ``threshold`` points (on a 0 to 100 scale; scaled to an organisation's own
    rating scale) above the mean of what everyone else gave the other in the same
    cycles."""
    first, last = _span(start, end)
    threshold = _threshold(threshold)
    with reading(target, schema=schema, wait=wait) as reader:
        dim = check_dimension(reader, by)
        parts = [reciprocity_of(reader, org, start=first, end=last, by=dim,
                                threshold=threshold)
                 for org in reader.for_organisations(organisation)]
    return _concat(parts, RECIPROCITY_SCHEMA, {"from": first, "to": last, "by": dim,
                                                "threshold": threshold})


def _threshold(value: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) \
            or not math.isfinite(value) or value < 0:
        raise UsageError(f"the reciprocity threshold must be a finite number of 0 or more, "
                         f"not {value!r}")
    return float(value)


def check_dimension(reader: StoreReader, by: str | None) -> str:
    """``by``, else the store's ``rank_by``; refused unless a dimension."""
    by = reader.settings.rank_by if by is None else by
    if by not in DIMENSIONS:
        raise UsageError(f"--by must be one of {', '.join(DIMENSIONS)}, not {by!r}")
    return by


def reciprocity_of(reader: StoreReader, org: str, *, start: dt.date | None = None,
                   end: dt.date | None = None, by: str = "aggregate",
                   threshold: float = DEFAULT_RECIPROCITY_THRESHOLD) -> pa.Table:
    """:func:`reciprocity` of one organisation of a store open for reading."""
    rv = _Reviews.read(reader, org, ids=False)
    scale = reader.settings_of(org).rating_scale
    points = threshold if scale is None else threshold * (scale[1] - scale[0]) / 100.0
    keep = _in_span(rv.day, start, end) & (rv.frm != rv.to)
    sel = np.flatnonzero(keep)
    m1, m2 = _mutual(rv.frm_n[sel], rv.to_n[sel], rv.ids.size)
    n = m1.size
    arrays: dict[str, pa.Array] = {"organisation_id": pa.array([org] * n, pa.string()),
                                   "member_1": pa.array(rv.ids[m1], _I),
                                   "member_2": pa.array(rv.ids[m2], _I)}
    above: dict[str, list[np.ndarray]] = {}
    stats = _gave(rv, keep, np.concatenate([m1, m2]), np.concatenate([m2, m1]))
    for half, tag, other_tag in ((slice(0, n), "1_to_2", "2"), (slice(n, 2 * n), "2_to_1", "1")):
        arrays[f"reviews_{tag}"] = pa.array(np.asarray(stats["reviews"])[half], _I)
        arrays[f"others_to_{other_tag}"] = pa.array(np.asarray(stats["others"])[half], _I)
        for d in DIMENSIONS:
            gave, others = (v[half] for v in stats[d])
            arrays[f"{d}_{tag}"] = pa.array(gave, _F)
            arrays[f"{d}_others_to_{other_tag}"] = pa.array(others, _F)
            arrays[f"{d}_above_{other_tag}"] = pa.array(gave - others, _F)
            above.setdefault(d, []).append(gave - others)
    up1, up2 = above[by]
    with np.errstate(invalid="ignore"):
        flagged = (up1 >= points) & (up2 >= points)
    arrays["flagged"] = pa.array(flagged, _B)
    table = pa.Table.from_arrays([arrays[f.name] for f in RECIPROCITY_SCHEMA],
                                 schema=RECIPROCITY_SCHEMA)
    least = np.fmin(up1, up2)
    order = np.lexsort((m2, m1, np.where(np.isnan(least), np.inf, -least), ~flagged))
    return table.take(pa.array(order.astype(np.int64)))


def _mutual(frm: np.ndarray, to: np.ndarray, met: int) -> tuple[np.ndarray, np.ndarray]:
    """The pairs (a, b), a < b, of places among the members met where a reviewed b and b
    reviewed a, ascending by a, then b."""
    if met * met <= _TABLE:
        seen = np.zeros(met * met, dtype=bool)
        seen[frm * met + to] = True
        both = np.flatnonzero(seen & seen.reshape(met, met).T.reshape(-1))
        a, b = both // met, both % met
    else:
        directed = np.unique(_pair_key(frm, to))
        a, b = directed >> 32, directed & _LOW
        back = np.isin(_pair_key(b, a), directed)
        a, b = a[back], b[back]
    lower = a < b
    return a[lower].astype(np.int64), b[lower].astype(np.int64)


def _gave(rv: _Reviews, keep: np.ndarray, frm_ids: np.ndarray, to_ids: np.ndarray
          ) -> dict[str, Any]:
    """For each directed pair (frm, to): the reviews frm gave to in the span, and per
    dimension the mean of those ratings and the mean of the ratings that anyone but frm
    and to gave to (at any date) in the cycles of those reviews."""
    k = frm_ids.size
    pairs = _pair_key(frm_ids, to_ids)
    by_key = np.argsort(pairs)
    sel = np.flatnonzero(keep)
    key = _pair_key(rv.frm_n[sel], rv.to_n[sel])
    at = np.searchsorted(pairs[by_key], key)
    atc = np.minimum(at, max(k - 1, 0))
    wanted = (at < k) & (pairs[by_key][atc] == key) if k else np.zeros(sel.size, dtype=bool)
    mine = sel[wanted]
    idx = by_key[atc[wanted]].astype(np.int64)
    reviews = np.bincount(idx, minlength=k)
    # the others: per (member, cycle) the sums of the member's ratings, less those that
    # the pair's two members gave it
    cycles = rv.cycle_key()
    cyc = np.unique(_pair_key(idx, cycles[mine]))
    c_idx, c_cycle = cyc >> 32, cyc & _LOW
    to_c, frm_c = to_ids[c_idx], frm_ids[c_idx]
    out: dict[str, Any] = {"reviews": reviews}
    every = _Pools.of(rv, cycles, np.ones(rv.size, dtype=bool))
    n_all = every.others(np.zeros(rv.size), to_c, frm_c, c_cycle)[1]
    out["others"] = np.bincount(c_idx, weights=n_all, minlength=k).astype(np.int64)
    for d in DIMENSIONS:
        x = rv.ratings[d]
        valid = ~np.isnan(x)
        pools = every if valid.all() else _Pools.of(rv, cycles, valid)
        o_sum, o_n = pools.others(x, to_c, frm_c, c_cycle)
        others = _mean(_group_sum(c_idx, o_sum, k),
                       np.bincount(c_idx, weights=o_n, minlength=k).astype(np.int64))
        v1 = ~np.isnan(x[mine])
        gave = _mean(_group_sum(idx[v1], x[mine][v1], k), np.bincount(idx[v1], minlength=k))
        out[d] = (gave, others)
    return out


@dataclass
class _Pools:
    """The reviews (with a rating, where ``valid`` says so) grouped by (member, cycle) and
    by (member, cycle, reviewer), for the sums of what a member received in a cycle."""

    valid: np.ndarray
    groups: np.ndarray
    g: np.ndarray
    trios: np.ndarray
    t: np.ndarray

    @classmethod
    def of(cls, rv: _Reviews, cycles: np.ndarray, valid: np.ndarray) -> _Pools:
        groups, g = _dense(_pair_key(rv.to_n[valid], cycles[valid]))
        trios, t = _dense(_pair_key(g, rv.frm_n[valid]))
        return cls(valid, groups, g, trios, t)

    def others(self, x: np.ndarray, member: np.ndarray, rater: np.ndarray,
               cycle: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """For each (member, rater, cycle): the sum and the number of the ratings ``x``
        that ``member`` received in ``cycle`` from anyone but ``rater`` and itself."""
        xs = x[self.valid]
        ng, nt = self.groups.size, self.trios.size
        g_sum, g_n = _group_sum(self.g, xs, ng), np.bincount(self.g, minlength=ng)
        t_sum, t_n = _group_sum(self.t, xs, nt), np.bincount(self.t, minlength=nt)
        gpos, ghit = _find(self.groups, _pair_key(member, cycle))
        total_s = np.where(ghit, g_sum[gpos] if ng else 0.0, 0.0)
        total_n = np.where(ghit, g_n[gpos] if ng else 0, 0)
        for who in (rater, member):
            tpos, thit = _find(self.trios, _pair_key(gpos, who))
            thit &= ghit
            with np.errstate(invalid="ignore"):
                total_s = total_s - np.where(thit, t_sum[tpos] if nt else 0.0, 0.0)
            total_n = total_n - np.where(thit, t_n[tpos] if nt else 0, 0)
        return total_s, total_n


def _find(sorted_keys: np.ndarray, keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Where each of ``keys`` stands in ``sorted_keys`` (0 where it is not) and whether
    it is there."""
    if sorted_keys.size == 0:
        return np.zeros(keys.size, np.int64), np.zeros(keys.size, dtype=bool)
    pos = np.minimum(np.searchsorted(sorted_keys, keys), sorted_keys.size - 1)
    return pos, sorted_keys[pos] == keys


# --------------------------------------------------------------------------- coverage


def coverage(target: str | os.PathLike[str], *, organisation: str | int | None = None,
             by: str | None = None, schema: str | None = None,
             wait: float | None = None) -> pa.Table:
    """Each member's place in its organisation's comparison graph and the reviews and
    comparisons behind its current score: :data:`COVERAGE_SCHEMA`, per organisation.
    Scores in different components were never compared, directly or through others,
    and are not comparable. ``by`` as for :func:`raters`."""
    with reading(target, schema=schema, wait=wait) as reader:
        dim = check_dimension(reader, by)
        parts = [coverage_of(reader, org)[0] for org in reader.for_organisations(organisation)]
    return _concat(parts, COVERAGE_SCHEMA, {"by": dim})


def components(target: str | os.PathLike[str], *, organisation: str | int | None = None,
               schema: str | None = None, wait: float | None = None) -> pa.Table:
    """The connected components of each organisation's comparison graph:
    :data:`COMPONENT_SCHEMA`, per organisation, the largest first."""
    with reading(target, schema=schema, wait=wait) as reader:
        parts = [coverage_of(reader, org)[1]
                 for org in reader.for_organisations(organisation)]
    return _concat(parts, COMPONENT_SCHEMA, {})


def coverage_of(reader: StoreReader, org: str) -> tuple[pa.Table, pa.Table]:
    """:func:`coverage` and :func:`components` of one organisation of a store open for
    reading."""
    rv = _Reviews.read(reader, org, ratings=False, ids=False)
    members = reader.backend.read("velkor_members", organisation=org,
                                  columns=["to_member_id", *DIMENSIONS])
    m_ids = _numpy(members, "to_member_id").astype(np.int64)
    ids, place = _dense(np.concatenate([m_ids, rv.to]))
    node = place[m_ids.size:]
    nn = ids.size
    # every review of a run of two or more is linked to the run's first review's member
    size = rv.run_size[rv.run]
    paired = size > 1
    first_of_run = np.zeros(rv.run_size.size, dtype=np.int64)
    if rv.size:
        heads = np.flatnonzero(np.concatenate(([True], rv.run[1:] != rv.run[:-1])))
        first_of_run[rv.run[heads]] = node[heads]
    label = _components(nn, node[paired], first_of_run[rv.run[paired]])
    roots, comp = _dense(label)
    csize = np.bincount(comp, minlength=roots.size)
    lowest = np.full(roots.size, np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(lowest, comp, ids)
    rank_order = np.lexsort((lowest, -csize))          # largest first, then lowest id
    number = np.empty(roots.size, dtype=np.int64)
    number[rank_order] = np.arange(1, roots.size + 1)
    reviews = np.bincount(node, minlength=nn)
    reviewers = _distinct_per(node, nn, rv.frm_n, rv.ids.size)
    comparisons = np.bincount(node, weights=size - 1, minlength=nn).astype(np.int64)
    # every member: those of velkor_members, and those reviewed but never compared (the
    # engine gave them no score)
    where = place[:m_ids.size]
    n = nn
    arrays: dict[str, pa.Array] = {
        "organisation_id": pa.array([org] * n, pa.string()), "to_member_id": pa.array(ids, _I),
        "component": pa.array(number[comp], _I),
        "component_members": pa.array(csize[comp], _I),
        "reviews": pa.array(reviews, _I), "reviewers": pa.array(reviewers, _I),
        "comparisons": pa.array(comparisons, _I)}
    scored = np.zeros(n, dtype=bool)
    scored[where] = True
    for d in DIMENSIONS:
        score = np.full(n, np.nan)
        score[where] = _numpy(members, d).astype(np.float64)
        pct = np.full(n, np.nan)
        pct[where] = percentile_ranks(score[where])
        arrays[d] = pa.array(score, _F, mask=~scored)
        arrays[f"{d}_percentile"] = pa.array(pct, _F, mask=~scored)
    table = pa.Table.from_arrays([arrays[f.name] for f in COVERAGE_SCHEMA], schema=COVERAGE_SCHEMA)
    per_comp_reviews = np.bincount(comp, weights=reviews, minlength=roots.size).astype(np.int64)
    # (one step a statement: nested numpy expressions cost the type checker minutes)
    per_comp_pairs: np.ndarray = np.zeros(roots.size, np.int64)
    if rv.size:
        run_heads: np.ndarray = np.concatenate(([True], rv.run[1:] != rv.run[:-1]))
        run_pairs: np.ndarray = size * (size - 1) // 2
        head_pairs: np.ndarray = np.where(run_heads[paired], run_pairs[paired], 0)
        summed: np.ndarray = np.bincount(comp[node[paired]], weights=head_pairs,
                                         minlength=roots.size)
        per_comp_pairs = summed.astype(np.int64)
    pick = rank_order
    k = pick.size
    comps = pa.Table.from_arrays([
        pa.array([org] * k, pa.string()), pa.array(number[pick], _I), pa.array(csize[pick], _I),
        pa.array(lowest[pick], _I), pa.array(per_comp_reviews[pick], _I),
        pa.array(per_comp_pairs[pick], _I)], schema=COMPONENT_SCHEMA)
    return table, comps


def _components(n: int, u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """The connected components of the graph of ``n`` nodes and the edges (u, v): per
    node the lowest node of its component."""
    label = np.arange(n, dtype=np.int64)
    if u.size == 0:
        return label
    while True:
        low = np.minimum(label[u], label[v])
        before = label.copy()
        np.minimum.at(label, u, low)
        np.minimum.at(label, v, low)
        while True:                       # jump to the root
            nxt = label[label]
            if np.array_equal(nxt, label):
                break
            label = nxt
        if np.array_equal(label, before):
            return label


# --------------------------------------------------------------------------- tables


def joined(parts: list[pa.Table], schema: pa.Schema, **meta: object) -> pa.Table:
    """The organisations' tables of one view as one, its schema's metadata ``meta`` (the
    dates as ISO text; None left out)."""
    return _concat(parts, schema, meta)


def _concat(parts: list[pa.Table], schema: pa.Schema, meta: dict[str, object]) -> pa.Table:
    table = pa.concat_tables([schema.empty_table(), *parts]).combine_chunks()
    shown = {k: (v.isoformat() if isinstance(v, dt.date) else str(v))
             for k, v in meta.items() if v is not None}
    return table.replace_schema_metadata(shown) if shown else table

"""The state a run starts from, checked against the store's own history before it is used.

A run that adds to an organisation resumes from what the store says: the
members' current scores (``velkor_members``), the bounds after the last date
before the replay (``velkor_dates``), the trend averages (``velkor_trend_state``)
and the dates processed so far. Each of those is a summary of the history that
the store also keeps (``velkor_reviews``, ``velkor_scores``); a row changed by
hand, or a table damaged, would make the run compute other scores and store
them as if they were right. So before anything is written the summaries are
held to the history, for what the run touches only:

- the dates: the last processed date is the last date of the stored reviews,
  no score row is dated after it, and the date the run resumes from is the last
  date of reviews before the replay;
- the bounds the run resumes from: the bounds before that date (or the
  settings', before the first date) widened by that date's stored scores, as
  the engine widens them, and its count of reviews;
- per member that the run's reviews touch (reviewed or reviewing): its row of
  ``velkor_members`` against its last row of ``velkor_scores`` (or its initial
  score) and its number of score rows, and its row of ``velkor_trend_state``
  against that number and against the labels that its averages give with the
  store's threshold.

What this reads grows with the members and the dates the run touches: one
date's scores, the last score row and the number of score rows of each touched
member (steps down an index), never the score series. A disagreement is a
:class:`DamagedStoreError` that names the table, the organisation and the first
row that disagrees; ``velkor-replay verify`` then lists every difference by
recomputing the whole store.
"""

from __future__ import annotations

import datetime as dt
import shlex
import struct
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np
import pyarrow as pa

from ..errors import DamagedStoreError
from ..layout import BOUND_NAMES, DIMENSIONS
from ..replay import Settings, TrendCarry
from ..store._base import Backend, command_target

__all__ = ["REBUILD_HINT", "check_organisation", "damaged", "organisation_label"]

#: What a refusal of a store that disagrees with its history adds: where to see every
#: difference and how to make a sound store of its reviews. It names no cause: an edit,
#: a damaged file and a fault of the tool itself look alike from here.
REBUILD_HINT = ("the store does not agree with its own history, and the run leaves it as "
                "it is: 'velkor-replay verify {command}' lists every difference; "
                "'velkor-replay rebuild {command} -o NEW' replays its own reviews, initial "
                "scores and settings into a new store")

_TRENDS = tuple(f"{d}_trend" for d in DIMENSIONS)
_DAY = dt.timedelta(days=1)


def organisation_label(organisation: str | None) -> str:
    if organisation is None:
        return "the store's own rows"
    return f"organisation {organisation!r}" if organisation else "organisation '' (the only one)"


def damaged(target: str, table: str, organisation: str | None, detail: str,
            command: str | None = None) -> DamagedStoreError:
    """The refusal of a store whose ``table`` disagrees with its history, in one line
    (``command``: the store as the commands it names take it, by default ``target`` quoted
    for the shell)."""
    hint = REBUILD_HINT.format(command=shlex.quote(target) if command is None else command)
    if table == "velkor_settings":
        hint += " (give it the settings that are damaged)"
    return DamagedStoreError(
        f"{target}: table {table}, {organisation_label(organisation)}: {detail}; {hint}",
        table=table, organisation_id=organisation)


def _bits(x: float) -> bytes:
    return struct.pack("<d", float(x))


def _text(x: Any) -> str:
    if isinstance(x, float):
        return repr(x)
    if isinstance(x, dt.date):
        return x.isoformat()
    return str(x)


def _date_or_none(value: object) -> dt.date | None:
    return value if isinstance(value, dt.date) else None


def _after(day: dt.date) -> dt.date | None:
    return day + _DAY if day < dt.date.max else None


def _widened(bound: float, values: np.ndarray, lower: bool) -> set[bytes]:
    """The bit patterns the engine may have left for ``bound`` after a date with the
    scores ``values``. The engine takes the first score equal to the extreme in its
    own order of the new records; the store keeps a date's scores in member order,
    so of a 0.0 and a -0.0 at the extreme either may have been first."""
    with np.errstate(invalid="ignore"):
        finite = values[~np.isnan(values)]
    if finite.size:
        extreme = finite.min() if lower else finite.max()
        if (extreme < bound) if lower else (extreme > bound):
            return {_bits(v) for v in finite[finite == extreme].tolist()}
    return {_bits(bound)}


def _rows_by_member(table: pa.Table) -> dict[int, dict[str, Any]]:
    names = table.column_names
    cols = [table.column(n).to_pylist() for n in names]
    at = names.index("to_member_id")
    return {int(row[at]): dict(zip(names, row)) for row in zip(*cols)}


def check_organisation(backend: Backend, organisation: str, *, target: str,
                       settings: Settings, last: dt.date | None, start: dt.date,
                       touched: Iterable[int], members: pa.Table,
                       initial: pa.Table | None) -> None:
    """Refuse (:class:`DamagedStoreError`) a state of ``organisation`` that its history
    does not bear out, before a run replays from ``start``.

    ``last``: the organisation's last processed date (None: none is stored);
    ``touched``: the members the run's reviews touch; ``members``: its
    ``velkor_members`` rows; ``initial``: its stored initial scores.
    """
    org = organisation

    def fail(table: str, detail: str) -> DamagedStoreError:
        return damaged(target, table, org, detail, command_target(backend))

    reviews_last = _date_or_none(backend.max("velkor_reviews", "date", organisation=org))
    if last is None:
        if reviews_last is not None:
            raise fail("velkor_dates", "holds none of its processed dates, but velkor_reviews "
                       f"holds its reviews up to {_text(reviews_last)} (the rows of "
                       "velkor_dates were deleted)")
        for table, column in (("velkor_scores", "date"), ("velkor_members", "to_member_id"),
                              ("velkor_trend_state", "to_member_id")):
            if table in backend.tables() and backend.max(table, column, organisation=org) \
                    is not None:
                raise fail(table, "holds rows of it, but no review of it is stored "
                           "(velkor_reviews)")
        return
    if reviews_last is None or reviews_last < last:
        raise fail("velkor_dates", f"ends at the processed date {_text(last)}, but "
                   + ("velkor_reviews holds no review of it" if reviews_last is None else
                      f"its last stored review is of {_text(reviews_last)} (velkor_reviews)"))
    if reviews_last > last:
        raise fail("velkor_dates", f"ends at the processed date {_text(last)}, but "
                   f"velkor_reviews holds reviews of {_text(reviews_last)} (the last rows of "
                   "velkor_dates were deleted)")
    scores_last = _date_or_none(backend.max("velkor_scores", "date", organisation=org))
    if scores_last is not None and scores_last > last:
        raise fail("velkor_scores", f"holds rows of {_text(scores_last)}, after the last "
                   f"processed date {_text(last)} (velkor_dates)")

    # The date the run resumes from: the last processed date before ``start``.
    before_start = min(start, _after(last) or start)
    resume = backend.latest("velkor_dates", organisation=org, before=before_start)
    resume_day = resume.column("date")[0].as_py() if resume.num_rows else None
    prior = backend.latest("velkor_reviews", organisation=org, before=before_start,
                           columns=["date"])
    prior_day = prior.column("date")[0].as_py() if prior.num_rows else None
    if resume_day != prior_day:
        if resume_day is None or (prior_day is not None and resume_day < prior_day):
            raise fail("velkor_dates", f"has no row of {_text(prior_day)}, a date of stored "
                       "reviews (velkor_reviews)")
        raise fail("velkor_dates", f"holds the date {_text(resume_day)}, of which "
                   "velkor_reviews holds no review")
    if resume_day is not None:
        _check_bounds(backend, org, settings, resume, resume_day, fail)

    ids = sorted({int(m) for m in touched})
    if ids:
        _check_members(backend, org, settings, last, ids, members, initial, fail)


def _check_bounds(backend: Backend, org: str, settings: Settings, resume: pa.Table,
                  day: dt.date, fail: Any) -> None:
    """The bounds after ``day`` (the row ``resume`` of velkor_dates): the bounds before it
    widened by its stored scores; and its count of reviews."""
    earlier = backend.latest("velkor_dates", organisation=org, before=day)
    if earlier.num_rows:
        before = {b: float(earlier.column(b)[0].as_py()) for b in BOUND_NAMES}
        where = f"those after {_text(earlier.column('date')[0].as_py())}"
    else:
        before = dict(settings.bounds)
        where = "the settings' (velkor_settings), before the first date"
    scores = backend.read("velkor_scores", organisation=org, from_date=day,
                          before=_after(day), columns=list(DIMENSIONS))
    for name in BOUND_NAMES:
        dim = name.split("_", 1)[1]
        values = scores.column(dim).to_numpy()
        stored = float(resume.column(name)[0].as_py())
        allowed = _widened(before[name], values, name.startswith("min_"))
        if _bits(stored) not in allowed:
            recomputed = struct.unpack("<d", sorted(allowed)[0])[0]
            raise fail("velkor_dates", f"the bounds after {_text(day)}: {name} is "
                       f"{stored!r}, but the bounds before that date ({where}) widened by "
                       f"its {scores.num_rows} score rows in velkor_scores give {recomputed!r}")
    reviews = backend.read("velkor_reviews", organisation=org, from_date=day,
                           before=_after(day), columns=["seq"]).num_rows
    stored_reviews = int(resume.column("reviews")[0].as_py())
    if stored_reviews != reviews:
        raise fail("velkor_dates", f"the date {_text(day)} counts {stored_reviews} reviews, "
                   f"but velkor_reviews holds {reviews} of it")


def _check_members(backend: Backend, org: str, settings: Settings, last: dt.date,
                   ids: list[int], members: pa.Table, initial: pa.Table | None,
                   fail: Any) -> None:
    rows = _rows_by_member(members)
    init = _rows_by_member(initial) if initial is not None and initial.num_rows else {}
    counts = backend.member_counts("velkor_scores", organisation=org, members=ids)
    after = _after(last)
    if after is not None:
        latest = backend.latest("velkor_scores", organisation=org, before=after, members=ids,
                                columns=["to_member_id", "date", *DIMENSIONS, *_TRENDS])
    else:  # the last date of the calendar: read the members' rows whole
        every = backend.read("velkor_scores", organisation=org, members=ids,
                             columns=["to_member_id", "date", *DIMENSIONS, *_TRENDS])
        latest = every  # rows in key order (date, member): the last of each is kept below
    last_rows = _rows_by_member(latest)
    trends: dict[int, dict[str, Any]] = {}
    # Per member, the trend labels its stored averages give (all members at once).
    label_of: dict[int, tuple[int, ...]] = {}
    if "velkor_trend_state" in backend.tables():
        table = backend.read("velkor_trend_state", organisation=org, members=ids)
        trends = _rows_by_member(table)
        if table.num_rows:
            carry = TrendCarry.from_table(table)
            labels = carry.labels(settings.threshold).T.tolist()
            label_of = {int(m): tuple(int(v) for v in row)
                        for m, row in zip(carry.ids.tolist(), labels)}
    for m in ids:
        row, n, score, start, state = (rows.get(m), counts.get(m, 0), last_rows.get(m),
                                       init.get(m), trends.get(m))
        what = f"member {m}"
        if row is None:
            if n:
                raise fail("velkor_members", f"{what} has no row, but velkor_scores holds "
                           f"{n} rows of it")
            if start is not None:
                raise fail("velkor_members", f"{what} has no row, but an initial score "
                           "(velkor_initial_scores)")
            if state is not None:
                raise fail("velkor_trend_state", f"{what} has a row, but neither a score "
                           "row (velkor_scores) nor an initial score")
            continue
        if int(row["updates"]) != n:
            raise fail("velkor_members", f"{what}: updates {row['updates']}, but velkor_scores "
                       f"holds {n} rows of it")
        if bool(row["initial"]) != (start is not None):
            raise fail("velkor_members", f"{what}: initial {row['initial']}, but it has "
                       + ("an" if start is not None else "no") + " initial score "
                       "(velkor_initial_scores)")
        if n:
            assert score is not None
            source = f"its last row in velkor_scores ({_text(score['date'])})"
            want = {"date": score["date"], **{d: score[d] for d in DIMENSIONS},
                    **{t: score[t] for t in _TRENDS}}
        elif start is not None:
            source = "its initial score (velkor_initial_scores)"
            want = {"date": start["date"], **{d: start[d] for d in DIMENSIONS},
                    **{t: 0 for t in _TRENDS}}
        else:
            raise fail("velkor_members", f"{what} has a row, but neither a score row "
                       "(velkor_scores) nor an initial score")
        for column, value in want.items():
            mine = row[column]
            same = (_bits(mine) == _bits(value)) if column in DIMENSIONS else mine == value
            if not same:
                raise fail("velkor_members", f"{what}: {column} {_text(mine)}, but {source} "
                           f"has {_text(value)}")
        if state is None:
            continue   # a store upgraded from version 1: the averages are rebuilt when needed
        points = n + (start is not None)
        if int(state["points"]) != points:
            raise fail("velkor_trend_state", f"{what}: points {state['points']}, but its "
                       f"series has {points} ({n} rows in velkor_scores"
                       + (" and an initial score)" if start is not None else ")"))
        labels = label_of[m]
        stored = tuple(int(want[t]) for t in _TRENDS)
        if labels != stored:
            raise fail("velkor_trend_state", f"{what}: its averages give, with the store's "
                       f"threshold {settings.threshold!r} (velkor_settings), the trend labels "
                       f"{labels} after its last update, but {source} has {stored}")


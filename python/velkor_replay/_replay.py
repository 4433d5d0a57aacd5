"""Replaying a review history through the Peer Rank engine, date by date."""

from __future__ import annotations

import datetime as dt
import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Literal, TypeVar

import velkor

from ._inputs import InitialScore, ReviewRecord, read_initial_scores, read_reviews

__all__ = [
    "BOUND_NAMES",
    "DIMENSIONS",
    "Change",
    "MemberSummary",
    "ReplayResult",
    "ScoreUpdate",
    "replay",
    "replay_records",
]

Dimension = Literal["skill", "teamwork", "aggregate"]
DIMENSIONS: tuple[Dimension, ...] = ("skill", "teamwork", "aggregate")
BOUND_NAMES: tuple[str, ...] = (
    "min_skill", "max_skill", "min_teamwork", "max_teamwork", "min_aggregate", "max_aggregate",
)
DEFAULT_THRESHOLD = 0.5

_T = TypeVar("_T")
ProgressFn = Callable[[Sequence[_T]], Iterable[_T]]


@dataclass(frozen=True, slots=True)
class Change:
    """One change of a member's scores on one date, caused by one review (``survey_request_id``)."""

    survey_request_id: int
    skill: float
    teamwork: float
    aggregate: float


@dataclass(slots=True)
class ScoreUpdate:
    """A member's new scores after one date, with the change against the scores before it.

    ``skill_change`` and its siblings are the new score minus the previous one;
    ``changes`` holds the engine's individual changes of that date, in the
    order in which they were added to the score. The ``*_trend`` labels are
    the trend of the member's score history at this point: 1 rising,
    -1 falling, 0 flat.
    """

    date: dt.date
    to_member_id: int
    skill: float
    teamwork: float
    aggregate: float
    skill_change: float
    teamwork_change: float
    aggregate_change: float
    changes: tuple[Change, ...]
    skill_trend: int = 0
    teamwork_trend: int = 0
    aggregate_trend: int = 0


@dataclass(slots=True)
class MemberSummary:
    """A member's scores at the end of the replay and the trend of its score history.

    ``updates`` counts the dates on which the member's scores changed;
    ``initial`` tells whether the member had an initial score (which then is
    the first point of its history). ``rank`` is 1 for the highest score in
    the ranking dimension of the replay.
    """

    to_member_id: int
    date: dt.date
    skill: float
    teamwork: float
    aggregate: float
    updates: int
    initial: bool
    skill_trend: int
    teamwork_trend: int
    aggregate_trend: int
    rank: int = 0

    def score(self, dimension: Dimension) -> float:
        value: float = getattr(self, dimension)
        return value

    def trend(self, dimension: Dimension) -> int:
        value: int = getattr(self, f"{dimension}_trend")
        return value


@dataclass(slots=True)
class ReplayResult:
    """What a replay produced.

    ``updates`` holds one entry per updated member per date, in date order and,
    within a date, in the order of the engine's new records. ``exploded`` holds
    the engine's exploded rows of all dates (only when asked for). ``engine``
    is the engine after the last date, for further ``get_prs`` calls or more
    dates. ``initial_scores`` holds the initial score of every member that had
    one.
    """

    updates: list[ScoreUpdate]
    members: dict[int, MemberSummary]
    dates: list[dt.date]
    reviews: int
    threshold: float
    bounds: dict[str, float]
    rank_by: Dimension
    keep_file_order: bool
    engine: velkor.PeerRank
    exploded: list[velkor.ExplodedRow] = field(default_factory=list)
    initial_scores: dict[int, velkor.PeerRankScoreData] = field(default_factory=dict)
    source: str = ""

    def ranked(self) -> list[MemberSummary]:
        """All members, highest score in the ranking dimension first (ties: lower id first)."""
        return sorted(self.members.values(), key=lambda m: m.rank)

    def top(self, n: int) -> list[MemberSummary]:
        """The ``n`` members with the highest scores."""
        return self.ranked()[:n]

    def bottom(self, n: int) -> list[MemberSummary]:
        """The ``n`` members with the lowest scores, lowest first."""
        return self.ranked()[::-1][:n]

    def rising(self) -> list[MemberSummary]:
        """Members whose history ends rising in the ranking dimension, best first."""
        return [m for m in self.ranked() if m.trend(self.rank_by) == 1]

    def falling(self) -> list[MemberSummary]:
        """Members whose history ends falling in the ranking dimension, worst first."""
        return [m for m in self.ranked()[::-1] if m.trend(self.rank_by) == -1]

    def history(self, member: int) -> list[ScoreUpdate]:
        """The updates of one member, in date order."""
        return [u for u in self.updates if u.to_member_id == member]


def _plain(items: Sequence[_T]) -> Iterable[_T]:
    return items


def replay_records(
    records: Iterable[ReviewRecord | velkor.Review],
    initial_scores: Iterable[InitialScore | velkor.PeerRankScoreData] = (),
    *,
    bounds: Mapping[str, float] | None = None,
    threshold: float = DEFAULT_THRESHOLD,
    keep_file_order: bool = False,
    rank_by: Dimension = "aggregate",
    keep_exploded: bool = False,
    progress: ProgressFn[dt.date] | None = None,
    source: str = "",
) -> ReplayResult:
    """Replay reviews that are already in memory; see :func:`replay`."""
    if rank_by not in DIMENSIONS:
        raise ValueError(f"rank_by must be one of {', '.join(DIMENSIONS)}, not {rank_by!r}")
    given = dict(bounds or {})
    unknown = sorted(set(given) - set(BOUND_NAMES))
    if unknown:
        raise ValueError(f"unknown bound(s) {', '.join(unknown)}; expected {', '.join(BOUND_NAMES)}")
    full_bounds = {name: float(given.get(name, 0.0)) for name in BOUND_NAMES}

    initial: dict[int, velkor.PeerRankScoreData] = {}
    for score in initial_scores:
        if isinstance(score, velkor.PeerRankScoreData):
            rec = score
        else:
            rec = velkor.PeerRankScoreData(*score)
        initial[rec.to_member_id] = rec
    engine = velkor.PeerRank(initial, **full_bounds)

    # Reviews grouped by date, each date's reviews in input order.
    by_date: dict[dt.date, list[ReviewRecord]] = {}
    count = 0
    for r in records:
        rec_r = r if isinstance(r, ReviewRecord) else ReviewRecord(
            r.date, r.cycle, r.content_type_id, r.from_member_id, r.to_member_id,
            r.id, r.skill, r.teamwork, r.aggregate)
        by_date.setdefault(rec_r.date, []).append(rec_r)
        count += 1
    dates = sorted(by_date)

    current: dict[int, tuple[float, float, float]] = {
        m: (rec.skill, rec.teamwork, rec.aggregate) for m, rec in initial.items()
    }
    updates: list[ScoreUpdate] = []
    exploded: list[velkor.ExplodedRow] = []
    for day in (progress or _plain)(dates):
        todays = by_date[day]
        if not keep_file_order:
            # A stable sort: equal keys keep the order of the input.
            todays = sorted(todays, key=lambda r: (r.cycle, r.content_type_id, r.from_member_id))
        new_records, rows = engine.process_date([velkor.Review(*r) for r in todays], day)
        for rec in new_records:
            m = rec.to_member_id
            before = current.get(m, (0.0, 0.0, 0.0))
            after = (rec.skill, rec.teamwork, rec.aggregate)
            current[m] = after
            updates.append(ScoreUpdate(
                date=rec.date, to_member_id=m,
                skill=after[0], teamwork=after[1], aggregate=after[2],
                skill_change=after[0] - before[0],
                teamwork_change=after[1] - before[1],
                aggregate_change=after[2] - before[2],
                changes=tuple(Change(c.survey_request_id, c.skill, c.teamwork, c.aggregate)
                              for c in rec.deltas),
            ))
        if keep_exploded:
            exploded.extend(rows)

    members = _summarise(updates, initial, threshold, rank_by)
    return ReplayResult(
        updates=updates, members=members, dates=dates, reviews=count, threshold=threshold,
        bounds=full_bounds, rank_by=rank_by, keep_file_order=keep_file_order, engine=engine,
        exploded=exploded, initial_scores=initial, source=source,
    )


def _summarise(updates: list[ScoreUpdate], initial: Mapping[int, velkor.PeerRankScoreData],
               threshold: float, rank_by: Dimension) -> dict[int, MemberSummary]:
    per_member: dict[int, list[ScoreUpdate]] = {}
    for u in updates:
        per_member.setdefault(u.to_member_id, []).append(u)
    members: dict[int, MemberSummary] = {}
    for m in sorted(set(per_member) | set(initial)):
        history = per_member.get(m, [])
        start = initial.get(m)
        labels: dict[str, list[int]] = {}
        for dim in DIMENSIONS:
            series = [getattr(start, dim)] if start is not None else []
            series.extend(getattr(u, dim) for u in history)
            labels[dim] = velkor.get_trend_type_values(series, threshold)
            offset = 1 if start is not None else 0
            for k, u in enumerate(history):
                setattr(u, f"{dim}_trend", labels[dim][k + offset])
        last = history[-1] if history else start
        assert last is not None
        members[m] = MemberSummary(
            to_member_id=m, date=last.date, skill=last.skill, teamwork=last.teamwork,
            aggregate=last.aggregate, updates=len(history), initial=start is not None,
            skill_trend=labels["skill"][-1], teamwork_trend=labels["teamwork"][-1],
            aggregate_trend=labels["aggregate"][-1],
        )
    order = sorted(members.values(), key=lambda s: (-s.score(rank_by), s.to_member_id))
    for rank, s in enumerate(order, start=1):
        s.rank = rank
    return members


def replay(
    reviews: str | os.PathLike[str] | Iterable[velkor.Review],
    initial_scores: str | os.PathLike[str] | Iterable[velkor.PeerRankScoreData] | None = None,
    *,
    table: str = "reviews",
    input_format: str | None = None,
    bounds: Mapping[str, float] | None = None,
    threshold: float = DEFAULT_THRESHOLD,
    keep_file_order: bool = False,
    rank_by: Dimension = "aggregate",
    keep_exploded: bool = False,
    progress: ProgressFn[dt.date] | None = None,
) -> ReplayResult:
    """Replay a review history through the Peer Rank engine, date by date.

    ``reviews`` is a file (CSV, an SQLite database with the reviews in
    ``table``, or Parquet; ``input_format`` tells which when the name does
    not) or an iterable of ``velkor.Review`` objects. ``initial_scores`` is a
    CSV file of ``to_member_id, date, skill, teamwork, aggregate`` or an
    iterable of ``velkor.PeerRankScoreData``; members without one start at
    the engine's default of 0.0. ``bounds`` gives any of the six engine
    bounds (``min_skill`` ... ``max_aggregate``), 0.0 for those not given.

    The reviews are grouped by their ``date``; the dates are processed in
    ascending order, and each date's reviews are ordered by (``cycle``,
    ``content_type_id``, ``from_member_id``) with a stable sort, so that the
    reviews of one reviewer, cycle and content type are compared with one
    another and equal keys keep the input order. ``keep_file_order=True``
    passes each date's reviews in input order instead.

    Trend labels come from ``velkor.get_trend_type_values`` with
    ``threshold`` over each member's score history (its initial score, if
    any, then its score after each update). Members are ranked by their
    final score in ``rank_by``. ``progress`` wraps the sequence of dates
    (for a progress bar). Bad input raises :class:`ReplayInputError`.
    """
    source = ""
    if isinstance(reviews, (str, os.PathLike)):
        source = os.fspath(reviews)
        records: Iterable[ReviewRecord | velkor.Review] = read_reviews(
            reviews, fmt=input_format, table=table)
    else:
        records = reviews
    scores: Iterable[InitialScore | velkor.PeerRankScoreData]
    if initial_scores is None:
        scores = ()
    elif isinstance(initial_scores, (str, os.PathLike)):
        scores = read_initial_scores(initial_scores)
    else:
        scores = initial_scores
    return replay_records(
        records, scores, bounds=bounds, threshold=threshold, keep_file_order=keep_file_order,
        rank_by=rank_by, keep_exploded=keep_exploded, progress=progress, source=source,
    )



"""Reference model of the Peer Rank engine.

The obviously-correct slow version: plain dataclasses, insertion-ordered dicts
and one IEEE double operation per step, in the order used by the native code.
Minima and maxima follow C's fmin/fmax (a NaN operand yields the other one),
cube roots are the C library's cbrt (math.cbrt).
"""

from __future__ import annotations

import copy
import datetime
import math
from dataclasses import dataclass, field
from typing import Any

EPS = 2.220446049250313e-16  # 2**-52

REVIEWER_SCALE = 3.0
REVIEWER_OFFSET = 1.0
REVIEWER_FALLBACK = 2.5
EXPECTATION_FALLBACK = 0.5  # also the pivot and the saturation distance
EXPECTATION_FLOOR = 0.01
EXPECTATION_CAP = 1.0
SPREAD_FALLBACK = 0.5
DEAD_ZONE = 5.0

DEFAULT_DATE = datetime.date(1970, 1, 1)
DIMENSIONS = ("skill", "teamwork", "aggregate")
BOUND_NAMES = (
    "min_skill",
    "max_skill",
    "min_teamwork",
    "max_teamwork",
    "min_aggregate",
    "max_aggregate",
)


def calendar_date(d: datetime.date) -> datetime.date:
    """Only the calendar date of a date (or datetime) counts."""
    return datetime.date(d.year, d.month, d.day)


def fmin(a: float, b: float) -> float:
    """C fmin: a NaN operand yields the other operand; otherwise a < b ? a : b."""
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if a < b else b


def fmax(a: float, b: float) -> float:
    """C fmax: a NaN operand yields the other operand; otherwise a > b ? a : b."""
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if a > b else b


cbrt = math.cbrt


# ---------------------------------------------------------------- records


@dataclass
class RefReview:
    date: datetime.date
    cycle: datetime.date
    content_type_id: int
    from_member_id: int
    to_member_id: int
    id: int
    skill: float
    teamwork: float
    aggregate: float

    def __post_init__(self) -> None:
        self.date = calendar_date(self.date)
        self.cycle = calendar_date(self.cycle)
        self.skill = float(self.skill)
        self.teamwork = float(self.teamwork)
        self.aggregate = float(self.aggregate)


@dataclass
class RefDelta:
    survey_request_id: int
    to_member_id: int
    teamwork: float
    skill: float
    aggregate: float
    date: datetime.date

    def massage(self) -> None:
        self.skill = cbrt(self.skill)
        self.teamwork = cbrt(self.teamwork)
        self.aggregate = cbrt(self.aggregate)


@dataclass
class RefScore:
    to_member_id: int
    date: datetime.date
    skill: float
    teamwork: float
    aggregate: float
    deltas: list[RefDelta] = field(default_factory=list)

    def __post_init__(self) -> None:
        self.date = calendar_date(self.date)
        self.skill = float(self.skill)
        self.teamwork = float(self.teamwork)
        self.aggregate = float(self.aggregate)


@dataclass
class RefRow:
    content_type_id: int
    from_member_id: int
    date: datetime.date
    cycle: datetime.date
    id_1: int
    id_2: int
    to_member_id_1: int
    to_member_id_2: int
    skill_reviewer_weight: float
    skill_spread_weight: float
    skill_expectation_weight: float
    skill_increment: float
    teamwork_reviewer_weight: float
    teamwork_spread_weight: float
    teamwork_expectation_weight: float
    teamwork_increment: float
    aggregate_reviewer_weight: float
    aggregate_spread_weight: float
    aggregate_expectation_weight: float
    aggregate_increment: float

    def to_list(self) -> list[Any]:
        return [
            self.content_type_id,
            self.from_member_id,
            self.date,
            self.cycle,
            self.id_1,
            self.id_2,
            self.to_member_id_1,
            self.to_member_id_2,
            self.skill_reviewer_weight,
            self.skill_spread_weight,
            self.skill_expectation_weight,
            self.skill_increment,
            self.teamwork_reviewer_weight,
            self.teamwork_spread_weight,
            self.teamwork_expectation_weight,
            self.teamwork_increment,
            self.aggregate_reviewer_weight,
            self.aggregate_spread_weight,
            self.aggregate_expectation_weight,
            self.aggregate_increment,
        ]


@dataclass
class RefBounds:
    min_skill: float = 0.0
    max_skill: float = 0.0
    min_teamwork: float = 0.0
    max_teamwork: float = 0.0
    min_aggregate: float = 0.0
    max_aggregate: float = 0.0

    def of(self, dimension: str) -> tuple[float, float]:
        return getattr(self, "min_" + dimension), getattr(self, "max_" + dimension)

    def as_dict(self) -> dict[str, float]:
        return {name: getattr(self, name) for name in BOUND_NAMES}


# ------------------------------------------------- weights of one dimension


def reviewer_weight(score: float, lo: float, hi: float) -> float:
    rng = hi - lo
    if rng < EPS:
        return REVIEWER_FALLBACK
    return ((score - lo) / rng) * REVIEWER_SCALE + REVIEWER_OFFSET


def expectation_weight(a1: float, a2: float, s1: float, s2: float, lo: float, hi: float) -> float:
    if a1 > a2:
        s_hi, s_lo = s1, s2
    else:
        s_hi, s_lo = s2, s1
    rng = hi - lo
    if rng < EPS:
        return EXPECTATION_FALLBACK
    d = abs(s1 - s2) / rng
    if s_hi > s_lo:
        if d >= EXPECTATION_FALLBACK:
            return EXPECTATION_FLOOR
        return fmax(EXPECTATION_FALLBACK - d, EXPECTATION_FLOOR)
    if d >= EXPECTATION_FALLBACK:
        return EXPECTATION_CAP
    return d + EXPECTATION_FALLBACK


def spread_weight(a1: float, a2: float, group_spread: float) -> float:
    delta = abs(a1 - a2)
    if delta <= DEAD_ZONE:
        return 0.0
    if group_spread < EPS:
        return SPREAD_FALLBACK
    return delta / group_spread


def increment(a1: float, a2: float, rw: float, sw: float, ew: float) -> float:
    sigma = rw if a2 < a1 else -rw
    return (sigma * sw) * ew


def pair_weights(
    a1: float, a2: float, s1: float, s2: float, group_spread: float, lo: float, hi: float, rw: float
) -> tuple[float, float, float]:
    """(spread weight, expectation weight, increment) of one pair in one dimension."""
    sw = spread_weight(a1, a2, group_spread)
    ew = expectation_weight(a1, a2, s1, s2, lo, hi)
    return sw, ew, increment(a1, a2, rw, sw, ew)


# ------------------------------------------------------------------ engine


class RefPeerRank:
    def __init__(self, prs_by_employee_id: dict[int, RefScore], **kwargs: Any) -> None:
        values = {}
        for name in BOUND_NAMES:
            values[name] = float(kwargs[name]) if name in kwargs else 0.0
        self.bounds = RefBounds(**values)
        self.table: dict[int, RefScore] = {}
        for key, record in prs_by_employee_id.items():
            self.table[int(key)] = copy.deepcopy(record)

    # find-or-create lookup shared by every engine step
    def _lookup(self, employee_id: int) -> RefScore:
        record = self.table.get(employee_id)
        if record is None:
            record = RefScore(employee_id, DEFAULT_DATE, 0.0, 0.0, 0.0, [])
            self.table[employee_id] = record
        return record

    def get_prs(self, employee_id: int) -> RefScore:
        return copy.deepcopy(self._lookup(employee_id))

    # pairing -------------------------------------------------------------
    @staticmethod
    def _groups(reviews: list[RefReview]) -> list[list[RefReview]]:
        groups: list[list[RefReview]] = []
        current_key = None
        for review in reviews:
            key = (review.cycle, review.content_type_id, review.from_member_id)
            if groups and key == current_key:
                groups[-1].append(review)
            else:
                groups.append([review])
                current_key = key
        return groups

    def _pair_group(self, group: list[RefReview], date: datetime.date) -> list[RefRow]:
        n = len(group)
        if n < 2:
            return []
        spread = {}
        for dim in DIMENSIONS:
            lo = hi = getattr(group[0], dim)
            for review in group:
                rating = getattr(review, dim)
                lo = fmin(lo, rating)
                hi = fmax(hi, rating)
            spread[dim] = hi - lo
        first = group[0]
        reviewer = self._lookup(first.from_member_id)
        rw = {}
        for dim in DIMENSIONS:
            lo, hi = self.bounds.of(dim)
            rw[dim] = reviewer_weight(getattr(reviewer, dim), lo, hi)
        rows = []
        for i in range(n):
            for j in range(i + 1, n):
                r1, r2 = group[i], group[j]
                m1 = self._lookup(r1.to_member_id)
                s1 = {dim: getattr(m1, dim) for dim in DIMENSIONS}
                m2 = self._lookup(r2.to_member_id)
                s2 = {dim: getattr(m2, dim) for dim in DIMENSIONS}
                values: list[float] = []
                for dim in DIMENSIONS:
                    lo, hi = self.bounds.of(dim)
                    sw, ew, inc = pair_weights(
                        getattr(r1, dim), getattr(r2, dim), s1[dim], s2[dim],
                        spread[dim], lo, hi, rw[dim],
                    )
                    values += [rw[dim], sw, ew, inc]
                rows.append(
                    RefRow(
                        first.content_type_id, first.from_member_id, date, first.cycle,
                        r1.id, r2.id, r1.to_member_id, r2.to_member_id, *values,
                    )
                )
        return rows

    def pair_date(self, reviews: list[RefReview], date: datetime.date) -> list[RefRow]:
        if len(reviews) < 2:
            return []
        rows: list[RefRow] = []
        for group in self._groups(reviews):
            rows += self._pair_group(group, date)
        return rows

    # update --------------------------------------------------------------
    @staticmethod
    def accumulate(rows: list[RefRow]) -> list[RefDelta]:
        """One change per (review id, reviewed member), in the order first met."""
        changes: dict[tuple[int, int], RefDelta] = {}
        for row in rows:
            key = (row.id_1, row.to_member_id_1)
            change = changes.get(key)
            if change is None:
                changes[key] = RefDelta(
                    row.id_1, row.to_member_id_1,
                    row.teamwork_increment, row.skill_increment, row.aggregate_increment,
                    row.date,
                )
            else:
                change.skill = change.skill + row.skill_increment
                change.teamwork = change.teamwork + row.teamwork_increment
                change.aggregate = change.aggregate + row.aggregate_increment
            key = (row.id_2, row.to_member_id_2)
            change = changes.get(key)
            if change is None:
                changes[key] = RefDelta(
                    row.id_2, row.to_member_id_2,
                    -row.teamwork_increment, -row.skill_increment, -row.aggregate_increment,
                    row.date,
                )
            else:
                change.skill = change.skill - row.skill_increment
                change.teamwork = change.teamwork - row.teamwork_increment
                change.aggregate = change.aggregate - row.aggregate_increment
        for change in changes.values():
            change.massage()
        return list(changes.values())

    def _update(self, rows: list[RefRow]) -> list[RefScore]:
        new_records: dict[int, RefScore] = {}
        for change in self.accumulate(rows):
            m = change.to_member_id
            record = new_records.get(m)
            if record is None:
                old = self._lookup(m)
                new_records[m] = RefScore(
                    m, change.date,
                    old.skill + change.skill,
                    old.teamwork + change.teamwork,
                    old.aggregate + change.aggregate,
                    [copy.copy(change)],
                )
            else:
                record.skill = record.skill + change.skill
                record.teamwork = record.teamwork + change.teamwork
                record.aggregate = record.aggregate + change.aggregate
                record.deltas.append(copy.copy(change))
        result = [copy.deepcopy(r) for r in new_records.values()]
        b = self.bounds
        for r in result:
            if r.skill < b.min_skill:
                b.min_skill = r.skill
            if r.skill > b.max_skill:
                b.max_skill = r.skill
            if r.teamwork < b.min_teamwork:
                b.min_teamwork = r.teamwork
            if r.teamwork > b.max_teamwork:
                b.max_teamwork = r.teamwork
            if r.aggregate < b.min_aggregate:
                b.min_aggregate = r.aggregate
            if r.aggregate > b.max_aggregate:
                b.max_aggregate = r.aggregate
            self.table[r.to_member_id] = copy.deepcopy(r)
        return result

    def process_date(
        self, reviews: list[RefReview], date: datetime.date
    ) -> tuple[list[RefScore], list[RefRow]]:
        date = calendar_date(date)
        reviews = [copy.copy(r) for r in reviews]
        rows = self.pair_date(reviews, date)
        return self._update(rows), rows


# ------------------------------------------------------- module conversions


def from_velkor_delta(obj: Any) -> RefDelta:
    return RefDelta(
        obj.survey_request_id, obj.to_member_id, obj.teamwork, obj.skill, obj.aggregate, obj.date
    )


def from_velkor_score(obj: Any) -> RefScore:
    return RefScore(
        obj.to_member_id, obj.date, obj.skill, obj.teamwork, obj.aggregate,
        [from_velkor_delta(d) for d in obj.deltas],
    )


def from_velkor_review(obj: Any) -> RefReview:
    return RefReview(
        obj.date, obj.cycle, obj.content_type_id, obj.from_member_id, obj.to_member_id,
        obj.id, obj.skill, obj.teamwork, obj.aggregate,
    )


def from_velkor_row(obj: Any) -> RefRow:
    return RefRow(*obj.to_list())


def to_velkor_review(ref: RefReview) -> Any:
    import velkor

    return velkor.Review(
        ref.date, ref.cycle, ref.content_type_id, ref.from_member_id, ref.to_member_id,
        ref.id, ref.skill, ref.teamwork, ref.aggregate,
    )


def to_velkor_score(ref: RefScore) -> Any:
    """A module score record with the same values (module records start without deltas)."""
    import velkor

    return velkor.PeerRankScoreData(ref.to_member_id, ref.date, ref.skill, ref.teamwork, ref.aggregate)

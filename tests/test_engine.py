"""velkor.PeerRank against the reference model, bit for bit.

Every comparison covers all twenty fields of every row, every returned record with
its deltas in order, and get_prs of every member afterwards; floats count by their
bits, so signed zeros and NaN payloads are compared too.
"""

from __future__ import annotations

import datetime
import math
import random
from dataclasses import dataclass, field

import pytest

import velkor
from reference.engine import (
    RefPeerRank,
    RefReview,
    RefScore,
    from_velkor_score,
    to_velkor_review,
    to_velkor_score,
)

from reference_helpers import assert_bits_equal, score_fields

NAN = float("nan")
INF = float("inf")
D0 = datetime.date(2024, 1, 1)
D1 = datetime.date(2024, 2, 1)
D2 = datetime.date(2024, 3, 1)
D3 = datetime.date(2024, 4, 1)
C1 = datetime.date(2023, 12, 31)
C2 = datetime.date(2024, 6, 30)


# ------------------------------------------------------------------ harness


@dataclass
class Pair:
    """The module engine and the model engine, fed the same data."""

    module: velkor.PeerRank
    model: RefPeerRank
    seen: set[int] = field(default_factory=set)

    @classmethod
    def build(cls, records: dict[int, RefScore], **bounds) -> "Pair":
        module = velkor.PeerRank({k: to_velkor_score(v) for k, v in records.items()}, **bounds)
        model = RefPeerRank(records, **bounds)
        seen = set(records) | {r.to_member_id for r in records.values()}
        return cls(module, model, seen)

    def process(self, reviews: list[RefReview], date: datetime.date):
        """Run one date on both; compare rows and records; return the module's result."""
        got = self.module.process_date([to_velkor_review(r) for r in reviews], date)
        want_records, want_rows = self.model.process_date(reviews, date)
        assert type(got) is tuple and len(got) == 2
        records, rows = got
        assert type(records) is list and type(rows) is list
        assert len(rows) == len(want_rows)
        for i, (row, ref) in enumerate(zip(rows, want_rows)):
            assert_bits_equal(row.to_list(), ref.to_list(), f"row {i} on {date}")
        assert_bits_equal(
            [score_fields(r) for r in records], [score_fields(r) for r in want_records],
            f"new records on {date}",
        )
        for r in reviews:
            self.seen |= {r.from_member_id, r.to_member_id}
        return records, rows

    def check_table(self, extra=()) -> None:
        for member in sorted(self.seen | set(extra)):
            assert_bits_equal(
                score_fields(self.module.get_prs(member)),
                score_fields(self.model.get_prs(member)),
                f"get_prs({member})",
            )


def rec(member, skill=0.0, teamwork=0.0, aggregate=0.0, date=D0, to_member_id=None):
    return RefScore(member if to_member_id is None else to_member_id, date, skill, teamwork, aggregate)


def rev(review_id, reviewer, member, skill, teamwork=0.0, aggregate=0.0, cycle=C1, content=1, date=D0):
    return RefReview(date, cycle, content, reviewer, member, review_id, skill, teamwork, aggregate)


# ------------------------------------------------ hand-made organisations

HAND_MADE_CASES = {
    "duplicate id, same member, one group": (
        {1: rec(1, 50.0), 2: rec(2, 30.0)},
        {"min_skill": 0.0, "max_skill": 100.0},
        [[rev(5, 1, 2, 80.0), rev(5, 1, 2, 60.0), rev(6, 1, 3, 20.0)]],
    ),
    "duplicate id, different members": (
        {1: rec(1, 50.0), 2: rec(2, 30.0), 3: rec(3, 70.0)},
        {"min_skill": 0.0, "max_skill": 100.0},
        [[rev(5, 1, 2, 80.0), rev(5, 1, 3, 60.0), rev(5, 1, 4, 10.0)]],
    ),
    "duplicate id across groups": (
        {1: rec(1, 50.0), 9: rec(9, 20.0)},
        {"min_skill": 0.0, "max_skill": 100.0},
        [[rev(5, 1, 2, 80.0), rev(6, 1, 3, 60.0), rev(5, 9, 2, 10.0), rev(7, 9, 3, 40.0)]],
    ),
    "self reviews": (
        {1: rec(1, 50.0, 10.0, 3.0)},
        {"min_skill": 0.0, "max_skill": 100.0, "min_teamwork": -5.0, "max_teamwork": 5.0},
        [[rev(1, 1, 1, 90.0, 9.0, 1.0), rev(2, 1, 2, 10.0, -9.0, 2.0), rev(3, 1, 1, 40.0, 0.0, 3.0)]],
    ),
    "members unknown to the table": (
        {},
        {"min_skill": 0.0, "max_skill": 100.0},
        [[rev(1, 100, 200, 90.0, 1.0, 2.0), rev(2, 100, 300, 10.0, 20.0, 30.0)]] * 3,
    ),
    "NaN and negative ratings": (
        {1: rec(1, 50.0, 50.0, 50.0), 2: rec(2, 10.0), 3: rec(3, 90.0)},
        {"min_skill": 0.0, "max_skill": 100.0, "min_teamwork": 0.0, "max_teamwork": 100.0},
        [
            [rev(1, 1, 2, NAN, -30.0, NAN), rev(2, 1, 3, 40.0, -70.0, NAN), rev(3, 1, 4, -80.0, NAN, 5.0)],
            [rev(4, 1, 2, -10.0, -20.0, -30.0), rev(5, 1, 3, -90.0, -0.0, 0.0)],
        ],
    ),
    "gaps of exactly 5.0 and 5.000001": (
        {1: rec(1, 50.0, 50.0, 50.0), 2: rec(2, 40.0, 40.0, 40.0), 3: rec(3, 60.0, 60.0, 60.0)},
        {"min_skill": 0.0, "max_skill": 100.0, "min_aggregate": 0.0, "max_aggregate": 100.0},
        [[rev(1, 1, 2, 50.0, 55.0, 50.0), rev(2, 1, 3, 55.0, 50.0, 55.000001)],
         [rev(3, 1, 3, 55.000001, 50.0, 0.0), rev(4, 1, 2, 50.0, 55.0, 5.0)]],
    ),
    "empty and negative ranges": (
        {1: rec(1, 50.0, 50.0, 50.0), 2: rec(2, 40.0, 40.0, 40.0), 3: rec(3, 60.0, 60.0, 60.0)},
        {"min_skill": 50.0, "max_skill": 50.0, "min_teamwork": 100.0, "max_teamwork": 0.0,
         "min_aggregate": 1.0, "max_aggregate": 1.0 + 1e-16},
        [[rev(1, 1, 2, 90.0, 90.0, 90.0), rev(2, 1, 3, 10.0, 10.0, 10.0)]] * 3,
    ),
    "records keyed under another member": (
        {7: rec(7, 80.0, to_member_id=9), 1: rec(1, 50.0, to_member_id=2), 2: rec(2, 20.0)},
        {"min_skill": 0.0, "max_skill": 100.0},
        [[rev(1, 1, 7, 10.0), rev(2, 1, 9, 90.0), rev(3, 1, 2, 40.0)],
         [rev(4, 7, 1, 10.0), rev(5, 7, 9, 90.0)]],
    ),
    "default bounds": (
        {1: rec(1, 50.0), 2: rec(2, 30.0), 3: rec(3, 70.0)},
        {},
        [[rev(1, 1, 2, 80.0, 1.0, 2.0), rev(2, 1, 3, 20.0, 30.0, 40.0)],
         [rev(3, 1, 2, 80.0, 1.0, 2.0), rev(4, 1, 3, 20.0, 30.0, 40.0)]],
    ),
    "NaN, infinite and signed-zero scores and bounds": (
        {1: rec(1, NAN, INF, -0.0), 2: rec(2, -0.0, -0.0, -0.0), 3: rec(3, INF, NAN, -0.0)},
        {"min_skill": 0.0, "max_skill": NAN, "min_teamwork": -INF, "max_teamwork": INF,
         "min_aggregate": -0.0, "max_aggregate": 0.0},
        [[rev(1, 1, 2, 80.0, 80.0, 80.0), rev(2, 1, 3, 10.0, 10.0, 10.0), rev(3, 1, 2, 50.0, 5.0, 50.0)],
         [rev(4, 2, 3, 80.0, 80.0, 80.0), rev(5, 2, 1, 10.0, 10.0, 10.0)]],
    ),
    "bound keywords as ints, unknown keyword ignored": (
        {1: rec(1, 50.0), 2: rec(2, 30.0), 3: rec(3, 70.0)},
        {"min_skill": 0, "max_skill": 100, "min_skil": 10, "max_teamwork": True},
        [[rev(1, 1, 2, 80.0, 1.0, 2.0), rev(2, 1, 3, 20.0, 30.0, 40.0)]],
    ),
}


@pytest.mark.parametrize("name", list(HAND_MADE_CASES))
def test_hand_made_organisations_match_model(name):
    records, bounds, dates = HAND_MADE_CASES[name]
    engines = Pair.build(records, **bounds)
    for day, reviews in enumerate(dates):
        engines.process(reviews, D0 + datetime.timedelta(days=day))
    engines.check_table(extra=[0, 4294967295])


# ------------------------------------------------ random organisations

BOUND_CONFIGS = {
    "default": {},
    "unit-100": {"min_skill": 0.0, "max_skill": 100.0, "min_teamwork": 0.0, "max_teamwork": 100.0,
                 "min_aggregate": 0.0, "max_aggregate": 100.0},
    "mixed": {"min_skill": 0.0, "max_skill": 100.0, "min_teamwork": -10.0, "max_teamwork": 10.0},
    "empty": {"min_skill": 50.0, "max_skill": 50.0, "min_teamwork": 3.0, "max_teamwork": 3.0,
              "min_aggregate": 0.0, "max_aggregate": 0.0},
    "negative": {"min_skill": 100.0, "max_skill": 0.0, "min_teamwork": 60.0, "max_teamwork": 40.0,
                 "min_aggregate": 100.0, "max_aggregate": 0.0},
    "narrow": {"min_skill": 45.0, "max_skill": 55.0, "min_teamwork": 49.0, "max_teamwork": 51.0,
               "min_aggregate": 0.0, "max_aggregate": 1.0},
}


def random_score(rng: random.Random, nan_rate: float) -> float:
    roll = rng.random()
    if roll < nan_rate:
        return NAN
    if roll < 0.06:
        return -0.0
    if roll < 0.10:
        return rng.choice((0.0, 100.0, 50.0, -10.0, 120.0))
    return rng.uniform(-20.0, 120.0)


def random_rating(rng: random.Random, nan_rate: float) -> float:
    roll = rng.random()
    if roll < nan_rate:
        return NAN
    if roll < 0.08:
        return -rng.randrange(0, 41) * 2.5
    if roll < 0.15:
        return rng.randrange(0, 20) * 5.0 + 5.000001
    if roll < 0.18:
        return -0.0
    return rng.randrange(0, 41) * 2.5  # multiples of 2.5: gaps of exactly 5.0 are common


def random_organisation(seed: int, nan_rate: float = 0.0):
    """Scores and ratings of every kind; a NaN spreads to every later change that it
    touches, so most organisations have none and some have a few."""
    rng = random.Random(seed)
    members = rng.sample(range(1, 60), 25) + [0, 4294967295]
    records = {}
    for m in members[:18]:
        other = rng.choice(members) if rng.random() < 0.1 else m
        records[m] = RefScore(other, D0, *(random_score(rng, nan_rate) for _ in range(3)))
    keys = [(rng.choice((C1, C2)), rng.choice((1, 2)), rng.choice(members)) for _ in range(6)]
    dates = []
    next_id = 1000
    for _ in range(4):
        reviews = []
        key = rng.choice(keys)
        for _ in range(rng.randrange(0, 40)):
            if rng.random() < 0.2:
                key = rng.choice(keys)  # keys recur apart from each other: groups split
            cycle, content, reviewer = key
            roll = rng.random()
            if roll < 0.08:
                member = reviewer  # self-review
            elif roll < 0.15:
                member = rng.randrange(60, 70)  # unknown to the table
            else:
                member = rng.choice(members)
            if reviews and rng.random() < 0.1:
                earlier = rng.choice(reviews)  # duplicate review id, sometimes also same member
                review_id = earlier.id
                if rng.random() < 0.5:
                    member = earlier.to_member_id
            else:
                next_id += rng.randrange(1, 3)
                review_id = next_id
            reviews.append(
                RefReview(rng.choice((D0, D1)), cycle, content, reviewer, member, review_id,
                          *(random_rating(rng, nan_rate) for _ in range(3)))
            )
        dates.append(reviews)
    return records, dates


@pytest.mark.parametrize("bounds", list(BOUND_CONFIGS))
@pytest.mark.parametrize("seed", range(6))
def test_random_organisations_match_model(bounds, seed):
    nan_rate = 0.01 if seed % 3 == 2 else 0.0
    records, dates = random_organisation(seed * 101 + list(BOUND_CONFIGS).index(bounds), nan_rate)
    engines = Pair.build(records, **BOUND_CONFIGS[bounds])
    for day, reviews in enumerate(dates):
        engines.process(reviews, D1 + datetime.timedelta(days=day))
    engines.check_table()


def test_records_with_deltas_are_copied_into_a_new_engine():
    records, dates = random_organisation(4242)
    first = Pair.build(records, **BOUND_CONFIGS["unit-100"])
    out, _ = first.process(dates[0] + dates[1], D1)
    assert any(r.deltas for r in out)
    carried = {r.to_member_id: r for r in out}
    second_module = velkor.PeerRank(carried, **BOUND_CONFIGS["unit-100"])
    second_model = RefPeerRank({k: from_velkor_score(v) for k, v in carried.items()},
                               **BOUND_CONFIGS["unit-100"])
    second = Pair(second_module, second_model, set(carried))
    second.check_table()
    second.process(dates[2], D2)
    second.check_table()


# ------------------------------------------------ pair weights, one dimension


def one_pair(bounds, reviewer_score, a1, a2, s1, s2):
    """Reviewer 1 rates member 2 (a1) and member 3 (a2) in skill; returns the module row."""
    engines = Pair.build({1: rec(1, reviewer_score), 2: rec(2, s1), 3: rec(3, s2)}, **bounds)
    _, rows = engines.process([rev(10, 1, 2, a1), rev(11, 1, 3, a2)], D0)
    assert len(rows) == 1
    return rows[0]


def same(actual, expected):
    if expected == 0.0 or math.isnan(expected):
        assert_bits_equal(actual, expected)
    else:
        assert actual == pytest.approx(expected, rel=1e-12)


B100 = {"min_skill": 0.0, "max_skill": 100.0}


@pytest.mark.parametrize(
    ("bounds", "p", "a1", "a2", "s1", "s2", "rw", "sw", "ew", "inc"),
    [
        # a reviewer in the middle of the range, a gap of 20 in a group of two
        (B100, 50.0, 80.0, 60.0, 40.0, 70.0, 2.5, 1.0, 0.8, 2.0),
        (B100, 50.0, 80.0, 60.0, 70.0, 40.0, 2.5, 1.0, 0.2, 0.5),
        (B100, 50.0, 80.0, 78.0, 40.0, 70.0, 2.5, 0.0, 0.8, 0.0),
        (B100, 50.0, 80.0, 78.0, 70.0, 40.0, 2.5, 0.0, 0.2, 0.0),
        # empty and negative ranges: fixed fallbacks
        ({}, 50.0, 80.0, 60.0, 40.0, 70.0, 2.5, 1.0, 0.5, 1.25),
        ({"min_skill": 100.0, "max_skill": 0.0}, 7.0, 80.0, 60.0, 40.0, 70.0, 2.5, 1.0, 0.5, 1.25),
        ({"min_skill": 3.0, "max_skill": 3.0}, 7.0, 60.0, 80.0, 40.0, 70.0, 2.5, 1.0, 0.5, -1.25),
        # the dead zone
        (B100, 50.0, 60.0, 55.0, 40.0, 70.0, 2.5, 0.0, 0.8, 0.0),
        (B100, 50.0, 55.0, 60.0, 40.0, 70.0, 2.5, 0.0, 0.2, -0.0),
        (B100, 50.0, 60.000001, 55.0, 40.0, 70.0, 2.5, 1.0, 0.8, 2.0),
        # equal ratings: the second member counts as ranked higher, increment -0.0
        (B100, 50.0, 70.0, 70.0, 60.0, 40.0, 2.5, 0.0, 0.7, -0.0),
        (B100, 50.0, 70.0, 70.0, 40.0, 60.0, 2.5, 0.0, 0.3, -0.0),
        # equal scores
        (B100, 50.0, 80.0, 60.0, 30.0, 30.0, 2.5, 1.0, 0.5, 1.25),
        (B100, 50.0, 60.0, 80.0, 30.0, 30.0, 2.5, 1.0, 0.5, -1.25),
        # saturation at d = 0.5 and just below it
        (B100, 50.0, 80.0, 60.0, 50.0, 0.0, 2.5, 1.0, 0.01, 0.025),
        (B100, 50.0, 80.0, 60.0, 0.0, 50.0, 2.5, 1.0, 1.0, 2.5),
        (B100, 50.0, 80.0, 60.0, 49.5, 0.0, 2.5, 1.0, 0.01, 0.025),
        (B100, 50.0, 80.0, 60.0, 0.0, 49.5, 2.5, 1.0, 0.995, 2.4875),
        # reviewer weight at and beyond the bounds
        (B100, 100.0, 80.0, 60.0, 30.0, 30.0, 4.0, 1.0, 0.5, 2.0),
        (B100, 0.0, 80.0, 60.0, 30.0, 30.0, 1.0, 1.0, 0.5, 0.5),
        (B100, -10.0, 80.0, 60.0, 30.0, 30.0, 0.7, 1.0, 0.5, 0.35),
        (B100, 120.0, 80.0, 60.0, 30.0, 30.0, 4.6, 1.0, 0.5, 2.3),
        (B100, -50.0, 80.0, 60.0, 30.0, 30.0, -0.5, 1.0, 0.5, -0.25),
        # a NaN rating drops out of the group spread (here 0.0, so the spread fallback 0.5
        # applies), ranks the second member higher and takes the negative sign
        (B100, 50.0, NAN, 60.0, 40.0, 70.0, 2.5, 0.5, 0.2, -0.25),
        (B100, 50.0, 60.0, NAN, 40.0, 70.0, 2.5, 0.5, 0.2, -0.25),
    ],
)
def test_pair_weights(bounds, p, a1, a2, s1, s2, rw, sw, ew, inc):
    row = one_pair(bounds, p, a1, a2, s1, s2)
    same(row.skill_reviewer_weight, rw)
    same(row.skill_spread_weight, sw)
    same(row.skill_expectation_weight, ew)
    same(row.skill_increment, inc)


def test_spread_weight_is_relative_to_the_group_spread():
    engines = Pair.build({1: rec(1, 50.0)}, **B100)
    _, rows = engines.process([rev(1, 1, 2, 0.0), rev(2, 1, 3, 40.0), rev(3, 1, 4, 100.0)], D0)
    assert [r.skill_spread_weight for r in rows] == [0.4, 1.0, 0.6]


# ------------------------------------------------ date update


def test_date_update_known_values():
    engines = Pair.build({1: rec(1, 50.0), 2: rec(2, 55.0), 3: rec(3, 45.0)}, **B100)
    records, rows = engines.process([rev(10, 1, 2, 80.0, 3.0, 4.0), rev(11, 1, 3, 60.0, 3.0, 4.0)], D1)
    (row,) = rows
    assert row.to_list()[8:12] == [2.5, 1.0, 0.4, 1.0]
    by_member = {r.to_member_id: r for r in records}
    assert sorted(by_member) == [2, 3]
    for member, skill, review_id, change in ((2, 56.0, 10, 1.0), (3, 44.0, 11, -1.0)):
        r = by_member[member]
        assert (r.skill, r.teamwork, r.aggregate, r.date) == (skill, 0.0, 0.0, D1)
        (d,) = r.deltas
        assert (d.survey_request_id, d.to_member_id, d.skill, d.date) == (review_id, member, change, D1)
    b = engines.model.bounds
    assert (b.min_skill, b.max_skill) == (0.0, 100.0)
    # the module's bounds show in the next date's reviewer weight: ((56 - 0) / 100) * 3 + 1
    _, rows = engines.process([rev(12, 2, 1, 80.0), rev(13, 2, 3, 60.0)], D2)
    assert rows[0].skill_reviewer_weight == ((56.0 - 0.0) / 100.0) * 3.0 + 1.0
    engines.check_table()


def test_three_reviews_compose_their_changes():
    engines = Pair.build({1: rec(1, 50.0), 2: rec(2, 20.0), 3: rec(3, 50.0), 4: rec(4, 80.0)}, **B100)
    records, rows = engines.process([rev(1, 1, 2, 90.0), rev(2, 1, 3, 50.0), rev(3, 1, 4, 10.0)], D1)
    ab, ac, bc = (r.skill_increment for r in rows)
    assert [(r.id_1, r.id_2) for r in rows] == [(1, 2), (1, 3), (2, 3)]
    expected = {1: math.cbrt(ab + ac), 2: math.cbrt(-ab + bc), 3: math.cbrt(-ac - bc)}
    for r in records:
        (d,) = r.deltas
        assert_bits_equal(d.skill, expected[d.survey_request_id])
    engines.check_table()


def test_member_reviewed_by_two_reviewers_gets_both_changes():
    engines = Pair.build({1: rec(1, 50.0), 2: rec(2, 90.0), 5: rec(5, 30.0)}, **B100)
    engines.process(
        [rev(1, 1, 5, 90.0), rev(2, 1, 6, 10.0), rev(3, 2, 7, 95.0), rev(4, 2, 5, 15.0)], D1
    )
    after = engines.module.get_prs(5)
    assert [(d.survey_request_id, d.date) for d in after.deltas] == [(1, D1), (4, D1)]
    c1, c2 = (d.skill for d in after.deltas)
    assert_bits_equal(after.skill, (30.0 + c1) + c2)
    engines.check_table()


def test_second_date_replaces_deltas():
    engines = Pair.build({1: rec(1, 50.0)}, **B100)
    engines.process([rev(1, 1, 2, 90.0), rev(2, 1, 3, 10.0)], D1)
    engines.process([rev(3, 1, 2, 20.0), rev(4, 1, 4, 70.0)], D2)
    assert [(d.survey_request_id, d.date) for d in engines.module.get_prs(2).deltas] == [(3, D2)]
    assert [(d.survey_request_id, d.date) for d in engines.module.get_prs(3).deltas] == [(2, D1)]
    engines.check_table()


def test_bounds_widen_from_default_zero():
    engines = Pair.build({1: rec(1, 50.0), 2: rec(2, 10.0), 3: rec(3, 20.0), 4: rec(4, 30.0)})
    records, _ = engines.process([rev(1, 1, 2, 90.0), rev(2, 1, 3, 50.0), rev(3, 1, 4, 10.0)], D1)
    top = max(r.skill for r in records)
    assert min(r.skill for r in records) > 0.0
    b = engines.model.bounds
    assert (b.min_skill, b.max_skill) == (0.0, top)
    # the next date sees the widened skill range in the module too
    _, rows = engines.process([rev(4, 2, 3, 90.0), rev(5, 2, 4, 10.0)], D2)
    assert rows[0].skill_reviewer_weight != 2.5
    assert rows[0].teamwork_reviewer_weight == 2.5
    engines.check_table()


@pytest.mark.parametrize(
    "reviews",
    [[], [rev(1, 1, 2, 80.0)]],
    ids=["empty", "one review"],
)
def test_fewer_than_two_reviews_change_nothing(reviews):
    engines = Pair.build({3: rec(3, 12.0, 13.0, 14.0, date=D1)}, **B100)
    records, rows = engines.process(reviews, D2)
    assert (records, rows) == ([], [])
    for member, fields in ((1, [1, datetime.date(1970, 1, 1), 0.0, 0.0, 0.0, []]),
                           (2, [2, datetime.date(1970, 1, 1), 0.0, 0.0, 0.0, []]),
                           (3, [3, D1, 12.0, 13.0, 14.0, []])):
        assert_bits_equal(score_fields(engines.module.get_prs(member)), fields)
    engines.check_table()


# ------------------------------------------------ pairing order


def keyed(review_id, cycle=C1, content=1, reviewer=1, member=None, date=D0):
    return RefReview(date, cycle, content, reviewer, member or 100 + review_id, review_id,
                     10.0 * review_id, 50.0, 50.0)


@pytest.mark.parametrize(
    ("reviews", "pairs"),
    [
        ([keyed(1), keyed(2)], [(1, 2)]),
        ([keyed(1), keyed(2), keyed(3)], [(1, 2), (1, 3), (2, 3)]),
        ([keyed(1), keyed(2), keyed(3), keyed(4)], [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]),
        ([keyed(1), keyed(2, reviewer=2), keyed(3)], []),
        ([keyed(1), keyed(2, content=2), keyed(3)], []),
        ([keyed(1), keyed(2, cycle=C2), keyed(3)], []),
        ([keyed(1, date=D0), keyed(2, date=D1)], [(1, 2)]),
        ([keyed(1), keyed(2, cycle=C1 + datetime.timedelta(days=1))], []),
        ([keyed(1), keyed(2), keyed(3), keyed(4, reviewer=2), keyed(5, reviewer=2)],
         [(1, 2), (1, 3), (2, 3), (4, 5)]),
        ([keyed(1), keyed(2), keyed(3, reviewer=2), keyed(4), keyed(5)], [(1, 2), (4, 5)]),
    ],
    ids=["two", "three", "four", "K1-K2-K1 reviewer", "K1-K2-K1 content", "K1-K2-K1 cycle",
         "date ignored", "cycle day counts", "G1 three then G2 two", "split group"],
)
def test_pairing_order(reviews, pairs):
    engines = Pair.build({}, **B100)
    _, rows = engines.process(reviews, D1)
    assert [(r.id_1, r.id_2) for r in rows] == pairs
    engines.check_table()


def test_datetime_passed_as_date():
    engines = Pair.build({1: rec(1, 50.0)}, **B100)
    when = datetime.datetime(2024, 5, 1, 13, 0)
    records, rows = engines.process([rev(1, 1, 2, 90.0), rev(2, 1, 3, 10.0)], when)
    day = datetime.date(2024, 5, 1)
    assert all(type(r.date) is datetime.date and r.date == day for r in rows)
    assert all(r.date == day and all(d.date == day for d in r.deltas) for r in records)
    engines.check_table()

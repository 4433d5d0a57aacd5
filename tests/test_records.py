"""The value classes: score records, change records, reviews and exploded rows."""

import datetime
import math
import struct

import pytest

import velkor
from surface_helpers import (D, D2, U32_MAX, assert_same_float, bits, change_fields, one_row,
                             pair_engine, review, score)

PAYLOAD_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_0123))[0]
NEGATIVE_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0000))[0]
SPECIAL_FLOATS = [-0.0, 0.0, math.inf, -math.inf, math.nan, PAYLOAD_NAN, NEGATIVE_NAN,
                  5e-324, -1.7976931348623157e308, 0.1]


# ---------------------------------------------------------------- score records


def test_score_record_reads_back():
    rec = velkor.PeerRankScoreData(U32_MAX, datetime.date(2024, 1, 1), 1, 2.5, 3)
    assert type(rec.to_member_id) is int and rec.to_member_id == U32_MAX
    assert type(rec.date) is datetime.date and rec.date == datetime.date(2024, 1, 1)
    assert_same_float(rec.skill, 1.0)
    assert_same_float(rec.teamwork, 2.5)
    assert_same_float(rec.aggregate, 3.0)
    assert type(rec.deltas) is list and rec.deltas == []


@pytest.mark.parametrize("value", SPECIAL_FLOATS)
def test_float_fields_keep_their_bits(value):
    rec = velkor.PeerRankScoreData(0, D, value, value, value)
    rev = velkor.Review(D, D, 0, 0, 0, 0, value, value, value)
    for obj in (rec, rev):
        for field in ("skill", "teamwork", "aggregate"):
            assert_same_float(getattr(obj, field), value)


def test_score_record_fields_are_independent():
    rec = velkor.PeerRankScoreData(7, D2, -1.5, 2.25, 1e300)
    assert (rec.to_member_id, rec.date) == (7, D2)
    assert [bits(rec.skill), bits(rec.teamwork), bits(rec.aggregate)] == \
        [bits(-1.5), bits(2.25), bits(1e300)]


def test_empty_deltas_is_a_fresh_list_every_time():
    rec = score(1)
    first = rec.deltas
    first.append("x")
    assert rec.deltas == []
    assert rec.deltas is not rec.deltas


# ---------------------------------------------------------------- reviews


def test_review_reads_back():
    rev = velkor.Review(D, D2, 0, 5, 5, U32_MAX, 1, 2.5, -3)
    assert (rev.date, rev.cycle) == (D, D2)
    assert [rev.content_type_id, rev.from_member_id, rev.to_member_id, rev.id] == [0, 5, 5, U32_MAX]
    assert all(type(getattr(rev, f)) is int
               for f in ("content_type_id", "from_member_id", "to_member_id", "id"))
    assert_same_float(rev.skill, 1.0)
    assert_same_float(rev.teamwork, 2.5)
    assert_same_float(rev.aggregate, -3.0)


def test_review_identifiers_keep_the_full_unsigned_range():
    rev = velkor.Review(D, D, U32_MAX, U32_MAX - 1, 2**31, 2**31 - 1, 0.0, 0.0, 0.0)
    assert [rev.content_type_id, rev.from_member_id, rev.to_member_id, rev.id] == \
        [U32_MAX, U32_MAX - 1, 2**31, 2**31 - 1]


def test_review_datetimes_read_back_as_dates():
    rev = velkor.Review(datetime.datetime(2023, 12, 31, 23, 59), datetime.datetime(2024, 2, 29, 1),
                        1, 2, 3, 4, 0.0, 0.0, 0.0)
    assert type(rev.date) is datetime.date and rev.date == datetime.date(2023, 12, 31)
    assert type(rev.cycle) is datetime.date and rev.cycle == datetime.date(2024, 2, 29)


# ---------------------------------------------------------------- change records


def cube_engine():
    """An engine and the records of one processed pair; see `changes`."""
    engine = velkor.PeerRank({1: score(1, 341.0, 0.0, math.nan)}, min_skill=0.0, max_skill=1.0,
                             min_aggregate=0.0, max_aggregate=1.0)
    records, _ = engine.process_date([review(10, 2, 80.0, 1.0, 1.0),
                                      review(11, 3, 60.0, 1.0, 1.0)], D2)
    return engine, records


@pytest.fixture
def changes():
    """Changes with the values +8 / -8 (skill), -0.0 / +0.0 (teamwork) and NaN (aggregate).

    Reviewer 1 rates members 2 and 3; with the skill bounds 0..1 a reviewer skill
    of 341 gives the reviewer weight 1024 and so an increment of 512, whose cube
    root is 8.  Equal teamwork ratings give -0.0, and a NaN reviewer aggregate
    within the bounds 0..1 gives NaN.
    """
    _, records = cube_engine()
    by_member = {rec.to_member_id: rec for rec in records}
    first, second = by_member[2].deltas[0], by_member[3].deltas[0]
    assert bits(first.skill) == bits(math.cbrt(512.0))
    assert bits(second.skill) == bits(math.cbrt(-512.0))
    assert bits(first.teamwork) == bits(-0.0) and bits(second.teamwork) == bits(0.0)
    assert math.isnan(first.aggregate) and math.isnan(second.aggregate)
    return first, second


def test_change_reads_back(changes):
    first, second = changes
    assert change_fields(first)[:3] == (10, 2, D2)
    assert change_fields(second)[:3] == (11, 3, D2)
    for change in changes:
        assert type(change.survey_request_id) is int and type(change.to_member_id) is int
        assert type(change.date) is datetime.date
        for field in ("skill", "teamwork", "aggregate"):
            assert type(getattr(change, field)) is float


def test_massage_takes_cube_roots_twice(changes):
    for change in changes:
        before = [change.skill, change.teamwork, change.aggregate]
        identity = change_fields(change)[:3]
        assert change.massage() is None
        once = [math.cbrt(v) for v in before]
        assert [bits(change.skill), bits(change.teamwork), bits(change.aggregate)] == \
            [bits(v) for v in once]
        change.massage()
        twice = [math.cbrt(v) for v in once]
        assert [bits(change.skill), bits(change.teamwork), bits(change.aggregate)] == \
            [bits(v) for v in twice]
        assert change_fields(change)[:3] == identity
    first, second = changes
    # 512 -> 8 -> 2 -> cbrt(2): the value after the two calls of the test, exactly
    assert bits(first.skill) == bits(math.cbrt(2.0))
    assert bits(second.skill) == bits(-math.cbrt(2.0))
    assert bits(first.teamwork) == bits(-0.0) and bits(second.teamwork) == bits(0.0)
    assert math.isnan(first.aggregate) and math.isnan(second.aggregate)


def test_massage_of_minus_eight_is_minus_two(changes):
    _, second = changes
    assert second.skill == -8.0
    second.massage()
    assert second.skill == -2.0


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None, None), {})])
def test_massage_takes_no_arguments(changes, args, kwargs):
    first, _ = changes
    before = change_fields(first)
    with pytest.raises(TypeError) as info:
        first.massage(*args, **kwargs)
    assert "massage() takes no" in str(info.value)
    assert change_fields(first) == before


def test_deltas_are_snapshots():
    engine, records = cube_engine()
    rec = next(r for r in records if r.to_member_id == 2)
    assert rec.deltas is not rec.deltas
    assert rec.deltas[0] is not rec.deltas[0]
    original = [change_fields(c) for c in rec.deltas]
    listed = rec.deltas
    listed.append(listed[0])
    listed[0] = None
    assert len(rec.deltas) == 1
    rec.deltas[0].massage()
    taken = rec.deltas[0]
    taken.massage()
    assert [change_fields(c) for c in rec.deltas] == original
    assert change_fields(taken) != original[0]
    # The engine's own copy is untouched as well.
    stored = engine.get_prs(2)
    stored.deltas[0].massage()
    assert [change_fields(c) for c in engine.get_prs(2).deltas] == original


def test_deltas_keep_their_order_through_reads_and_copies():
    reviews = []
    for reviewer in range(20):
        reviews.append(review(100 + reviewer, 2, 80.0, from_member_id=1000 + reviewer))
        reviews.append(review(200 + reviewer, 3, 60.0, from_member_id=1000 + reviewer))
    engine = velkor.PeerRank({})
    records, _ = engine.process_date(reviews, D)
    rec = next(r for r in records if r.to_member_id == 2)
    order = [c.survey_request_id for c in rec.deltas]
    assert sorted(order) == list(range(100, 120))
    assert [c.survey_request_id for c in rec.deltas] == order
    assert [c.survey_request_id for c in engine.get_prs(2).deltas] == order
    copied = velkor.PeerRank({5: rec}).get_prs(5)
    assert [change_fields(c) for c in copied.deltas] == [change_fields(c) for c in rec.deltas]


def test_deltas_hold_change_objects_in_a_fresh_list():
    engine, reviews = pair_engine()
    records, _ = engine.process_date(reviews, D)
    for rec in records:
        deltas = rec.deltas
        assert type(deltas) is list and len(deltas) == 1
        assert type(deltas[0]).__name__ == "PeerRankScoreDeltaData"
        assert deltas[0].to_member_id == rec.to_member_id


def test_change_identifiers_keep_the_full_unsigned_range():
    engine = velkor.PeerRank({})
    records, rows = engine.process_date(
        [review(U32_MAX, U32_MAX, 80.0, from_member_id=U32_MAX, content_type_id=U32_MAX),
         review(U32_MAX - 1, 0, 60.0, from_member_id=U32_MAX, content_type_id=U32_MAX)], D)
    by_member = {rec.to_member_id: rec for rec in records}
    assert set(by_member) == {U32_MAX, 0}
    change = by_member[U32_MAX].deltas[0]
    assert (change.survey_request_id, change.to_member_id) == (U32_MAX, U32_MAX)
    assert by_member[0].deltas[0].survey_request_id == U32_MAX - 1
    row = rows[0].to_list()
    assert row[:2] == [U32_MAX, U32_MAX]
    assert row[4:8] == [U32_MAX, U32_MAX - 1, U32_MAX, 0]


# ---------------------------------------------------------------- exploded rows

INT_FIELDS = ["content_type_id", "from_member_id"]
ID_FIELDS = ["id_1", "id_2", "to_member_id_1", "to_member_id_2"]
FLOAT_FIELDS = [f"{dim}_{what}" for dim in ("skill", "teamwork", "aggregate")
                for what in ("reviewer_weight", "spread_weight", "expectation_weight", "increment")]
LIST_ORDER = INT_FIELDS + ["date", "cycle"] + ID_FIELDS + FLOAT_FIELDS


@pytest.fixture
def row():
    return one_row(content_type_id=6, from_member_id=5, cycle=D2)


def test_row_to_list_order_and_types(row):
    items = row.to_list()
    assert len(items) == 20
    assert [type(v) for v in items] == [int, int, datetime.date, datetime.date] + [int] * 4 \
        + [float] * 12
    for name, value in zip(LIST_ORDER, items):
        attr = getattr(row, name)
        assert type(attr) is type(value), name
        if isinstance(value, float):
            assert bits(attr) == bits(value), name
        else:
            assert attr == value, name
    assert items[:8] == [6, 5, D, D2, 10, 11, 2, 3]


def test_row_to_list_is_a_new_list_each_time(row):
    first, second = row.to_list(), row.to_list()
    assert first is not second
    assert first[2] is not second[2]
    assert [bits(v) if isinstance(v, float) else v for v in first] == \
        [bits(v) if isinstance(v, float) else v for v in second]
    first.append(1)
    first[0] = None
    assert len(second) == 20
    assert row.to_list() == second


def test_row_to_list_refuses_other_receivers_and_arguments(row):
    with pytest.raises(TypeError):
        velkor.ExplodedRow.to_list(object())
    with pytest.raises(TypeError):
        velkor.ExplodedRow.to_list(score(1))
    with pytest.raises(TypeError) as info:
        row.to_list(1)
    assert "to_list() takes no" in str(info.value)


def test_row_signed_zero_increments_survive(row):
    # Equal teamwork ratings give a -0.0 increment, which stays negative zero.
    assert bits(row.teamwork_increment) == bits(-0.0)
    assert bits(row.to_list()[15]) == bits(-0.0)


# ---------------------------------------------------------------- dates are new objects


def date_holders():
    engine, reviews = pair_engine()
    records, rows = engine.process_date(reviews, D2)
    change = records[0].deltas[0]
    rev = velkor.Review(D, D2, 1, 2, 3, 4, 0.0, 0.0, 0.0)
    return [(score(1, date=D2), "date", D2), (rev, "date", D), (rev, "cycle", D2),
            (change, "date", D2), (records[0], "date", D2), (rows[0], "date", D2),
            (rows[0], "cycle", D)]


def test_dates_are_new_equal_objects_on_every_read():
    for obj, attr, expected in date_holders():
        a, b = getattr(obj, attr), getattr(obj, attr)
        assert a is not b, (type(obj).__name__, attr)
        assert a == b == expected
        assert type(a) is datetime.date

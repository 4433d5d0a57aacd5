"""PeerRank construction, get_prs and the failures of process_date."""

import datetime
import gc
import math

import pytest

import velkor
from surface_helpers import (PANIC, catch, D, D2, U32_MAX, Floaty, Index, Raiser, bits, pair_engine, review,
                             row_fields, score, score_fields, some_change)

EPOCH = datetime.date(1970, 1, 1)


def assert_default_record(rec, member):
    assert type(rec) is velkor.PeerRankScoreData
    assert rec.to_member_id == member
    assert rec.date == EPOCH
    assert [bits(rec.skill), bits(rec.teamwork), bits(rec.aggregate)] == [bits(0.0)] * 3
    assert rec.deltas == []


# ---------------------------------------------------------------- construction and get_prs


def test_empty_engine_creates_default_records():
    engine = velkor.PeerRank({})
    first = engine.get_prs(5)
    second = engine.get_prs(5)
    assert first is not second
    assert_default_record(first, 5)
    assert_default_record(second, 5)
    assert_default_record(engine.get_prs(0), 0)
    assert_default_record(engine.get_prs(U32_MAX), U32_MAX)


def test_get_prs_returns_copies_of_the_given_records():
    rec = velkor.PeerRankScoreData(1, D, 1.5, -2.5, math.inf)
    engine = velkor.PeerRank({1: rec})
    a, b = engine.get_prs(1), engine.get_prs(1)
    assert a is not b and a is not rec
    assert score_fields(a) == score_fields(b) == score_fields(rec)


def test_records_with_deltas_are_copied_whole():
    source, reviews = pair_engine()
    records, _ = source.process_date(reviews, D2)
    with_deltas = {rec.to_member_id: rec for rec in records}
    engine = velkor.PeerRank({20: with_deltas[2], 30: with_deltas[3]})
    for key, member in ((20, 2), (30, 3)):
        copy = engine.get_prs(key)
        assert score_fields(copy) == score_fields(with_deltas[member])
        assert len(copy.deltas) == 1 and copy.deltas[0].survey_request_id in (10, 11)


def test_key_and_to_member_id_may_differ():
    engine = velkor.PeerRank({7: velkor.PeerRankScoreData(9, D, 1.0, 2.0, 3.0)})
    stored = engine.get_prs(7)
    assert stored.to_member_id == 9
    assert stored.skill == 1.0
    assert_default_record(engine.get_prs(9), 9)


@pytest.mark.parametrize("key, member", [
    (True, 1), (False, 0), (Index(3), 3), (U32_MAX, U32_MAX), (0, 0),
])
def test_keys_convert_like_integers(key, member):
    engine = velkor.PeerRank({key: score(77, 4.0)})
    assert engine.get_prs(member).to_member_id == 77


def test_later_key_with_the_same_id_wins():
    engine = velkor.PeerRank({1: score(10), Index(1): score(11), 2: score(20)})
    assert engine.get_prs(1).to_member_id == 11
    assert engine.get_prs(2).to_member_id == 20


def test_engine_does_not_follow_the_given_objects():
    rec = score(1, 1.0)
    shared = score(2, 2.0)
    engine = velkor.PeerRank({1: rec, 2: shared, 3: shared})
    before = [score_fields(engine.get_prs(m)) for m in (1, 2, 3)]
    del rec, shared
    gc.collect()
    assert [score_fields(engine.get_prs(m)) for m in (1, 2, 3)] == before


def test_returned_records_are_snapshots():
    given = score(2, 55.0)
    engine = velkor.PeerRank({1: score(1, 50.0), 2: given, 3: score(3, 45.0)},
                             min_skill=0.0, max_skill=100.0)
    _, reviews = pair_engine()
    old = engine.get_prs(2)
    records, _ = engine.process_date(reviews, D2)
    assert score_fields(old) == score_fields(score(2, 55.0))
    assert score_fields(given) == score_fields(score(2, 55.0))
    new = engine.get_prs(2)
    returned = next(r for r in records if r.to_member_id == 2)
    assert score_fields(new) == score_fields(returned)
    assert new.date == D2 and len(new.deltas) == 1
    snapshot = score_fields(new)
    engine.process_date([review(12, 2, 10.0, from_member_id=4),
                         review(13, 3, 90.0, from_member_id=4)], D)
    assert engine.get_prs(2).date == D
    assert score_fields(new) == score_fields(returned) == snapshot


# ---------------------------------------------------------------- bounds


def reviewer_weights(engine):
    """The three reviewer weights of an unknown reviewer (scores 0.0)."""
    _, rows = engine.process_date([review(10, 2, 80.0, 10.0, 10.0, from_member_id=999),
                                   review(11, 3, 60.0, 20.0, 20.0, from_member_id=999)], D)
    row = rows[0]
    return [row.skill_reviewer_weight, row.teamwork_reviewer_weight, row.aggregate_reviewer_weight]


@pytest.mark.parametrize("dim", ["skill", "teamwork", "aggregate"])
@pytest.mark.parametrize("kwargs, weight", [
    ({}, 2.5),
    ({"min_D": 10, "max_D": 20}, -2.0),
    ({"min_D": 10.0, "max_D": 20.0}, -2.0),
    ({"min_D": Floaty(-1.0), "max_D": Index(2)}, 2.0),
    ({"max_D": 4}, 1.0),
    ({"max_D": True}, 1.0),
    ({"min_D": 100.0, "max_D": 0.0}, 2.5),
    ({"max_D": math.inf}, 1.0),
    ({"max_D": math.nan}, math.nan),
    ({"min_D_": 10, "max_D": 20}, 1.0),
    ({"mins_D": 10, "MAX_D": 20}, 2.5),
])
def test_bounds_keywords(dim, kwargs, weight):
    named = {k.replace("_D", f"_{dim}"): v for k, v in kwargs.items()}
    weights = reviewer_weights(velkor.PeerRank({}, **named))
    others = [w for d, w in zip(("skill", "teamwork", "aggregate"), weights) if d != dim]
    mine = weights[("skill", "teamwork", "aggregate").index(dim)]
    if math.isnan(weight):
        assert math.isnan(mine)
    else:
        assert bits(mine) == bits(weight)
    assert [bits(w) for w in others] == [bits(2.5)] * 2


def test_misspelt_bound_keeps_the_default():
    assert reviewer_weights(velkor.PeerRank({}, min_skil=10, max_skill=20))[0] == 1.0
    assert reviewer_weights(velkor.PeerRank({}, min_skill=10, max_skill=20))[0] == -2.0


def test_string_bound_raises_the_float_conversion_error():
    exc = catch(velkor.PeerRank, {}, max_teamwork="1.0")
    assert type(exc) is TypeError
    assert str(exc) == "must be real number, not str"


def test_bounds_are_read_in_a_fixed_order_before_the_dictionary():
    late = Floaty(1.0)
    key = Index(1)
    # min_skill is read before max_aggregate whatever the keyword order.
    exc = catch(velkor.PeerRank, {key: score(1), "bad": "bad"},
                max_aggregate=Raiser(ValueError("late")), min_aggregate=late,
                max_skill="x")
    assert type(exc) is TypeError and str(exc) == "must be real number, not str"
    assert late.calls == 0 and key.calls == 0
    # The dictionary is checked before any bound.
    exc = catch(velkor.PeerRank, [(1, score(1))], min_skill="x")
    assert str(exc) == ("argument 'prs_by_employee_id': 'list' object cannot be converted to "
                        "'PyDict'")


@pytest.mark.parametrize("make", [lambda: TypeError("plain"), lambda: ValueError("value"),
                                  lambda: OverflowError("big")])
def test_bound_conversion_error_passes_unchanged(make):
    original = make()
    exc = catch(velkor.PeerRank, {}, min_teamwork=Raiser(original))
    assert exc is original
    assert exc.__cause__ is None


# ---------------------------------------------------------------- construction failures


def test_list_of_pairs_is_refused():
    exc = catch(velkor.PeerRank, [(1, score(1))])
    assert type(exc) is TypeError
    assert str(exc) == "argument 'prs_by_employee_id': 'list' object cannot be converted to 'PyDict'"


@pytest.mark.parametrize("prs, shown", [
    ({-1: score(1)}, "out of range integral type conversion attempted"),
    ({U32_MAX + 1: score(1)}, "out of range integral type conversion attempted"),
    ({2**64: score(1)}, "OverflowError"),
    ({"1": score(1)}, "'str' object cannot be interpreted as an integer"),
    ({1.0: score(1)}, "'float' object cannot be interpreted as an integer"),
    ({None: score(1)}, "'NoneType' object cannot be interpreted as an integer"),
    ({1: score(1), (2,): score(2)}, "'tuple' object cannot be interpreted as an integer"),
    ({1: "score"}, "'str' object cannot be converted to 'PeerRankScoreData'"),
    ({1: None}, "'NoneType' object cannot be converted to 'PeerRankScoreData'"),
    ({1: score(1), 2: velkor.Review(D, D, 1, 2, 3, 4, 0.0, 0.0, 0.0)},
     "'Review' object cannot be converted to 'PeerRankScoreData'"),
    ({1: velkor.PeerRank({})}, "'PeerRank' object cannot be converted to 'PeerRankScoreData'"),
    ({1: some_change()},
     "'PeerRankScoreDeltaData' object cannot be converted to 'PeerRankScoreData'"),
    ({Raiser(ValueError("key failed")): score(1)}, "ValueError('key failed')"),
])
def test_unconvertible_entries_panic(prs, shown):
    exc = catch(velkor.PeerRank, prs)
    assert type(exc) is PANIC
    assert shown in str(exc)


class TrackingDict(dict):
    calls = []

    def _track(name):
        def method(self, *args, **kwargs):
            TrackingDict.calls.append(name)
            return getattr(dict, name)(self, *args, **kwargs)
        return method

    __iter__ = _track("__iter__")
    __len__ = _track("__len__")
    __getitem__ = _track("__getitem__")
    __contains__ = _track("__contains__")
    get = _track("get")
    items = _track("items")
    keys = _track("keys")
    values = _track("values")


def test_dict_subclass_is_read_from_its_own_storage():
    TrackingDict.calls = []
    prs = TrackingDict()
    dict.__setitem__(prs, 1, score(10, 1.0))
    dict.__setitem__(prs, 2, score(20, 2.0))
    engine = velkor.PeerRank(prs, min_skill=1.0)
    assert TrackingDict.calls == []
    assert engine.get_prs(1).to_member_id == 10
    assert engine.get_prs(2).skill == 2.0


# ---------------------------------------------------------------- get_prs failures


@pytest.mark.parametrize("value", [-1, U32_MAX + 1, Index(-5)])
def test_get_prs_out_of_range(value):
    exc = catch(velkor.PeerRank({}).get_prs, value)
    assert type(exc) is OverflowError
    assert str(exc) == "out of range integral type conversion attempted"


def test_get_prs_type_error_names_the_argument():
    exc = catch(velkor.PeerRank({}).get_prs, 1.0)
    assert type(exc) is TypeError
    assert str(exc).startswith("argument 'employee_id': ")


def test_methods_check_their_receiver():
    for method, args in ((velkor.PeerRank.get_prs, (1,)), (velkor.PeerRank.process_date, ([], D))):
        for receiver in (object(), score(1), None):
            with pytest.raises(TypeError):
                method(receiver, *args)


# ---------------------------------------------------------------- process_date


def test_process_date_result_shape():
    engine, reviews = pair_engine()
    result = engine.process_date(reviews, D2)
    assert type(result) is tuple and len(result) == 2
    records, rows = result
    assert type(records) is list and type(rows) is list
    assert sorted(r.to_member_id for r in records) == [2, 3]
    assert all(type(r) is velkor.PeerRankScoreData for r in records)
    assert [type(r) for r in rows] == [velkor.ExplodedRow]
    assert all(r.date == D2 for r in records)


@pytest.mark.parametrize("reviews", [[], [review(10, 2, 80.0)]])
def test_process_date_without_pairs(reviews):
    engine, _ = pair_engine()
    before = [score_fields(engine.get_prs(m)) for m in (1, 2, 3)]
    assert engine.process_date(reviews, D2) == ([], [])
    assert [score_fields(engine.get_prs(m)) for m in (1, 2, 3)] == before


def test_process_date_with_datetime_dates_everything_by_calendar_day():
    engine, reviews = pair_engine()
    records, rows = engine.process_date(reviews, datetime.datetime(2024, 5, 1, 13, 0))
    day = datetime.date(2024, 5, 1)
    dates = [r.date for r in records] + [c.date for r in records for c in r.deltas] \
        + [rows[0].date, engine.get_prs(2).date]
    assert all(type(d) is datetime.date and d == day for d in dates)


def results_of(engine, reviews, date=D2):
    records, rows = engine.process_date(reviews, date)
    return (sorted(score_fields(r) for r in records), [row_fields(r) for r in rows])


def engine_state(engine):
    return [score_fields(engine.get_prs(m)) for m in (1, 2, 3)]


@pytest.mark.parametrize("args, message", [
    (((), D), "argument 'reviews_list': 'tuple' object cannot be converted to 'PyList'"),
    ((None, D), "argument 'reviews_list': 'NoneType' object cannot be converted to 'PyList'"),
    ((review(10, 2), D), "argument 'reviews_list': 'Review' object cannot be converted to 'PyList'"),
    (("reviews", D), "argument 'reviews_list': 'str' object cannot be converted to 'PyList'"),
    (([], "2024-01-01"), "argument 'date': 'str' object cannot be converted to 'PyDate'"),
    (([], 20240101), "argument 'date': 'int' object cannot be converted to 'PyDate'"),
    (([], None), "argument 'date': 'NoneType' object cannot be converted to 'PyDate'"),
    (((), None), "argument 'reviews_list': 'tuple' object cannot be converted to 'PyList'"),
    (({}, "x"), "argument 'reviews_list': 'dict' object cannot be converted to 'PyList'"),
])
def test_process_date_refuses_bad_arguments(args, message):
    engine, reviews = pair_engine()
    before = engine_state(engine)
    exc = catch(engine.process_date, *args)
    assert type(exc) is TypeError
    assert str(exc) == message
    assert engine_state(engine) == before
    assert results_of(engine, reviews) == results_of(pair_engine()[0], reviews)


@pytest.mark.parametrize("bad", [None, 5, "review", score(2), some_change()])
@pytest.mark.parametrize("position", [0, 1, 2])
def test_non_review_element_panics_and_leaves_the_engine_unchanged(bad, position):
    engine, reviews = pair_engine()
    before = engine_state(engine)
    elements = list(reviews)
    elements.insert(position, bad)
    exc = catch(engine.process_date, elements, D2)
    assert type(exc) is PANIC
    assert f"'{type(bad).__qualname__}' object cannot be converted to 'Review'" in str(exc)
    assert engine_state(engine) == before
    # Bounds and scores are as before: the same pair gives the same results.
    assert results_of(engine, reviews) == results_of(pair_engine()[0], reviews)


def test_process_date_after_a_refused_reentrant_call():
    engine, reviews = pair_engine()
    exc = catch(engine.get_prs, Index(1, lambda: engine.process_date(reviews, D2)))
    assert type(exc) is RuntimeError and str(exc) == "Already borrowed"
    assert results_of(engine, reviews) == results_of(pair_engine()[0], reviews)

"""The replay's columnar engine (velkor_replay._columnar) against velkor.PeerRank and the
reference model, bit for bit, and its refusal of malformed input.

Hypothesis draws histories of the shape the store sequences draw (a few members,
runs of one to three reviews by one reviewer in a cycle and content type, a review
id now and then repeated, initial scores for some members), with ratings, scores
and bounds that include -0.0, NaN and infinities. Every date goes through the three
engines; the records (in order, with their changes), the compared pairs, the
bounds and the pair counts must agree bit for bit (every NaN counts as one value,
see reference_helpers.canon). VELKOR_COLUMNAR_EXAMPLES=N draws N histories.
"""

from __future__ import annotations

import ctypes
import datetime as dt
import math
import os
import threading
from typing import Any

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import velkor
from reference.engine import BOUND_NAMES, RefPeerRank, RefReview, RefScore, to_velkor_review
from reference_helpers import assert_bits_equal

from velkor_replay import _columnar

# Fewer under the sanitizers, where pyarrow runs some twenty times slower.
EXAMPLES = int(os.environ.get("VELKOR_COLUMNAR_EXAMPLES", "")
               or (12 if os.environ.get("VELKOR_SANITIZER") else 60))
NAN = math.nan
FIRST_DAY = dt.date(2024, 1, 1)
CYCLES = (dt.date(2023, 12, 1), dt.date(2024, 1, 1))
MEMBERS = 5
EPOCH = dt.date(1970, 1, 1)
DIMENSIONS = ("skill", "teamwork", "aggregate")
REVIEW_COLUMNS = ("cycle", "content_type_id", "from_member_id", "to_member_id", "id",
                  "skill", "teamwork", "aggregate")

RATING = st.one_of(st.sampled_from([0.0, -0.0, 50.0, 100.0, 55.0, 45.0, NAN]),
                   st.integers(0, 100).map(float))
SCORE = st.one_of(RATING, st.sampled_from([math.inf, -math.inf, -20.0, 120.0]))
BOUND = st.one_of(st.sampled_from([0.0, -0.0, 100.0, NAN, math.inf, -math.inf]),
                  st.integers(-10, 110).map(float))


@st.composite
def histories(draw: Any) -> tuple[dict[int, RefScore], dict[str, float], list[list[RefReview]]]:
    """(initial records, bounds, the reviews of each date in passing order)."""
    initial = {m: RefScore(m, FIRST_DAY, draw(SCORE), draw(SCORE), draw(SCORE))
               for m in range(1, MEMBERS + 1) if draw(st.booleans())}
    bounds = dict(zip(BOUND_NAMES, [draw(BOUND) for _ in BOUND_NAMES]))
    if draw(st.booleans()):
        bounds = {n: (0.0 if n.startswith("min") else 100.0) for n in BOUND_NAMES}
    next_id = 1
    dates = []
    for d in range(draw(st.integers(1, 4))):
        day = FIRST_DAY + dt.timedelta(days=7 * d)
        reviews: list[RefReview] = []
        for _ in range(draw(st.integers(0, 4))):
            frm = draw(st.integers(1, MEMBERS))
            cycle, ct = draw(st.sampled_from(CYCLES)), draw(st.integers(0, 1))
            for _ in range(draw(st.integers(1, 3))):
                rid = next_id
                next_id += 1
                if reviews and draw(st.integers(0, 7)) == 0:
                    rid = draw(st.sampled_from(reviews)).id
                reviews.append(RefReview(day, cycle, ct, frm, draw(st.integers(1, MEMBERS)), rid,
                                         draw(RATING), draw(RATING), draw(RATING)))
        dates.append(reviews)
    return initial, bounds, dates


def scores_batch(records: dict[int, RefScore]) -> pa.RecordBatch:
    ids = list(records)
    return pa.record_batch([pa.array(ids, pa.int64()),
                            *(pa.array([getattr(records[m], d) for m in ids], pa.float64())
                              for d in DIMENSIONS)], names=["to_member_id", *DIMENSIONS])


def reviews_batch(reviews: list[RefReview]) -> pa.RecordBatch:
    return pa.record_batch(
        [pa.array([r.cycle for r in reviews], pa.date32()),
         *(pa.array([getattr(r, n) for r in reviews], pa.uint32()) for n in REVIEW_COLUMNS[1:5]),
         *(pa.array([getattr(r, n) for r in reviews], pa.float64()) for n in DIMENSIONS)],
        names=REVIEW_COLUMNS)


def new_engine(records: dict[int, RefScore], bounds: dict[str, float]) -> _columnar.Engine:
    return _columnar.Engine(scores_batch(records), tuple(bounds[n] for n in BOUND_NAMES))


def columns(batch: Any) -> dict[str, list[Any]]:
    return pa.record_batch(batch).to_pydict()


def check_date(engine: _columnar.Engine, module: velkor.PeerRank, model: RefPeerRank,
               reviews: list[RefReview], day: dt.date, mask: int) -> None:
    records_out, changes_out, rows_out, pairs, dead = engine.process_date(
        reviews_batch(reviews), day, True, mask)
    want_records, want_rows = module.process_date([to_velkor_review(r) for r in reviews], day)
    ref_records, ref_rows = model.process_date(reviews, day)
    got = columns(records_out)
    expect = [[r.to_member_id, r.skill, r.teamwork, r.aggregate, len(r.deltas)]
              for r in want_records]
    assert_bits_equal([list(x) for x in zip(got["to_member_id"], got["skill"], got["teamwork"],
                                            got["aggregate"], got["changes"])], expect,
                      f"records on {day}")
    assert_bits_equal(expect, [[r.to_member_id, r.skill, r.teamwork, r.aggregate, len(r.deltas)]
                               for r in ref_records], f"velkor's records on {day}")
    ch = columns(changes_out)
    assert_bits_equal(
        [list(x) for x in zip(ch["to_member_id"], ch["position"], ch["survey_request_id"],
                              ch["skill"], ch["teamwork"], ch["aggregate"])],
        [[r.to_member_id, k, d.survey_request_id, d.skill, d.teamwork, d.aggregate]
         for r in ref_records for k, d in enumerate(r.deltas)], f"changes on {day}")
    rows = columns(rows_out)
    names = [n for n in rows if n != "row"]
    # In the order of to_list(): content_type_id, from_member_id, date, cycle, the ids and
    # the weights (the date is the call's, not a column).
    got_rows = [[*(rows[n][i] for n in names[:2]), day, *(rows[n][i] for n in names[2:])]
                for i in range(len(rows["row"]))]
    assert rows["row"] == list(range(len(want_rows)))
    assert_bits_equal(got_rows, [r.to_list() for r in want_rows], f"rows on {day}")
    assert_bits_equal([r.to_list() for r in want_rows], [r.to_list() for r in ref_rows],
                      f"velkor's rows on {day}")
    assert pairs == len(ref_rows)
    wide = [d for k, d in enumerate(DIMENSIONS) if mask >> k & 1]
    assert dead == (sum(1 for r in ref_rows
                        if not any(getattr(r, f"{d}_spread_weight") for d in wide))
                    if mask else 0)
    assert_bits_equal(list(engine.bounds()), [getattr(model.bounds, n) for n in BOUND_NAMES],
                      f"bounds after {day}")


#: Scores of -0.0 that stay -0.0 (a change of -0.0 from equal ratings), and a NaN rating.
SIGNED_ZEROS = (
    {1: RefScore(1, FIRST_DAY, -0.0, -0.0, -0.0), 2: RefScore(2, FIRST_DAY, -0.0, 0.0, -0.0)},
    dict.fromkeys(BOUND_NAMES, -0.0),
    [[RefReview(FIRST_DAY, CYCLES[0], 0, 3, m, 1 + m, 50.0, 50.0, r) for m, r in ((1, 7.0), (2, NAN))],
     [RefReview(FIRST_DAY + dt.timedelta(days=7), CYCLES[1], 1, 4, m, 5 + m, -0.0, 0.0, 0.0)
      for m in (2, 1, 2)]],
)


@settings(max_examples=EXAMPLES, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(history=histories(), mask=st.integers(0, 7))
@example(history=SIGNED_ZEROS, mask=7)
def test_columnar_engine_is_velkor_and_the_model_bit_for_bit(
        history: tuple[dict[int, RefScore], dict[str, float], list[list[RefReview]]],
        mask: int) -> None:
    initial, bounds, dates = history
    engine = new_engine(initial, bounds)
    module = velkor.PeerRank({m: velkor.PeerRankScoreData(m, r.date, r.skill, r.teamwork,
                                                          r.aggregate)
                              for m, r in initial.items()}, **bounds)
    model = RefPeerRank(initial, **bounds)
    for reviews in dates:
        check_date(engine, module, model, reviews, reviews[0].date if reviews else FIRST_DAY,
                   mask)


def test_without_exploded_no_rows_come_back_and_the_results_are_the_same() -> None:
    reviews = [RefReview(FIRST_DAY, CYCLES[0], 1, 1, m, 10 + m, 10.0 * m, 0.0, -0.0)
               for m in range(2, 6)]
    scores = {1: RefScore(1, FIRST_DAY, 50.0, 50.0, 50.0)}
    bounds = {n: (0.0 if n.startswith("min") else 100.0) for n in BOUND_NAMES}
    a, b = new_engine(scores, bounds), new_engine(scores, bounds)
    with_rows = a.process_date(reviews_batch(reviews), FIRST_DAY, True, 7)
    without = b.process_date(reviews_batch(reviews), FIRST_DAY, False, 7)
    assert without[2] is None and with_rows[2] is not None
    assert without[3:] == with_rows[3:] == (6, 0)
    for k in (0, 1):
        assert pa.record_batch(without[k]).equals(pa.record_batch(with_rows[k]))


def test_batches_outlive_their_objects_and_export_again() -> None:
    reviews = [RefReview(FIRST_DAY, CYCLES[1], 1, 1, m, m, 10.0 * m, 1.0, 2.0) for m in (2, 3)]
    out = new_engine({}, dict.fromkeys(BOUND_NAMES, 0.0)).process_date(
        reviews_batch(reviews), FIRST_DAY, True, 0)
    first = pa.record_batch(out[2])
    again = pa.record_batch(out[2])
    capsules = out[2].__arrow_c_array__(None)
    del out
    assert first.equals(again)
    assert first.column("cycle").to_pylist() == [CYCLES[1]]
    assert len(capsules) == 2
    with pytest.raises(TypeError, match="at most one argument"):
        new_engine({}, dict.fromkeys(BOUND_NAMES, 0.0)).ids().__arrow_c_array__(None, None)
    with pytest.raises(TypeError):
        _columnar.Batch()


def test_engines_on_threads_give_the_results_of_one_thread() -> None:
    reviews = [RefReview(FIRST_DAY, CYCLES[0], 1, f, m, 100 * f + m, float(7 * m % 100),
                         float(13 * m % 100), float(m)) for f in (1, 2) for m in range(1, 200)]
    bounds = {n: (0.0 if n.startswith("min") else 100.0) for n in BOUND_NAMES}
    batch = reviews_batch(reviews)

    def run() -> list[pa.RecordBatch]:
        engine = new_engine({}, bounds)
        out = []
        for d in range(3):
            records, changes, rows, _, _ = engine.process_date(
                batch, FIRST_DAY + dt.timedelta(days=d), True, 0)
            out += [pa.record_batch(records), pa.record_batch(changes), pa.record_batch(rows)]
        return out

    alone = run()
    results: list[list[pa.RecordBatch]] = [[] for _ in range(4)]

    def worker(i: int) -> None:
        results[i] = run()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        assert len(got) == len(alone)
        assert all(a.equals(b) for a, b in zip(got, alone))


# ------------------------------------------------------------------ malformed input


class Producer:
    """An object of the Arrow PyCapsule protocol returning what it was given."""

    def __init__(self, result: Any) -> None:
        self.result = result

    def __arrow_c_array__(self, requested_schema: Any = None) -> Any:
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def one_review() -> dict[str, pa.Array]:
    return dict(zip(REVIEW_COLUMNS, reviews_batch(
        [RefReview(FIRST_DAY, CYCLES[0], 1, 1, 2, 3, 1.0, 2.0, 3.0),
         RefReview(FIRST_DAY, CYCLES[0], 1, 1, 3, 4, 9.0, 8.0, 7.0)]).columns))


def reviews_with(**changed: Any) -> pa.RecordBatch:
    cols = one_review()
    for name, value in changed.items():
        if value is None:
            del cols[name]
        else:
            cols[name] = value
    return pa.record_batch(list(cols.values()), names=list(cols))


class _ArrowArray(ctypes.Structure):
    _fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64),
                ("offset", ctypes.c_int64)]


def longer_than_its_columns() -> Any:
    """A struct array that claims one row more than its columns hold (pyarrow makes
    none such: the length is changed in the exported struct itself)."""
    schema, array = reviews_with().__arrow_c_array__()
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    _ArrowArray.from_address(get(array, b"arrow_array")).length += 1
    return Producer((schema, array))


def struct_nulls() -> Any:
    cols = one_review()
    arr = pa.StructArray.from_arrays(list(cols.values()), names=list(cols),
                                     mask=pa.array([False, True]))
    return arr


MALFORMED = [
    (5, TypeError, "argument 'reviews': 'int' object cannot be converted to an Arrow record batch"),
    ([1, 2], TypeError, "no __arrow_c_array__"),
    (pa.table(reviews_with()), TypeError, "no __arrow_c_array__"),
    (pa.array([1, 2]), TypeError, "not Arrow format 'l'"),
    (Producer(None), TypeError, "must return a tuple"),
    (Producer((1, 2)), TypeError, "must return a tuple"),
    (Producer(reviews_with().__arrow_c_array__()[::-1]), TypeError, "must return a tuple"),
    (Producer(KeyError("own")), KeyError, "own"),
    (reviews_with(skill=None), ValueError, "argument 'reviews': no column 'skill'"),
    (reviews_with(cycle=pa.array([1, 2], pa.int32())), TypeError,
     "column 'cycle' is of Arrow format 'i', not date32"),
    (reviews_with(id=pa.array([1.0, 2.0])), TypeError, "column 'id' is of Arrow format 'g', not an integer"),
    (reviews_with(skill=pa.array([1, 2])), TypeError, "column 'skill' is of Arrow format 'l', not float64"),
    (reviews_with(id=pa.array(["a", "b"])), TypeError, "column 'id' is of Arrow format 'u'"),
    (reviews_with(skill=pa.array([1.0, None])), ValueError, "column 'skill' holds nulls"),
    (reviews_with(to_member_id=pa.array([1, None], pa.uint32())), ValueError, "holds nulls"),
    (reviews_with(id=pa.array([1, -1])), ValueError, "column 'id' holds -1, outside 0 to 4294967295"),
    (reviews_with(from_member_id=pa.array([2**32, 1])), ValueError, "holds 4294967296, outside"),
    (reviews_with(id=pa.array([2**64 - 1, 1], pa.uint64())), ValueError,
     "holds 18446744073709551615, outside"),
    (reviews_with(content_type_id=pa.array(["x", "y"]).dictionary_encode()), TypeError,
     "dictionary-encoded"),
    (longer_than_its_columns(), ValueError, "column 'cycle' holds fewer values than the batch has rows"),
    (struct_nulls(), ValueError, "the batch holds null rows"),
]


@pytest.mark.parametrize(("reviews", "error", "message"), MALFORMED,
                         ids=[m for _, _, m in MALFORMED])
def test_malformed_reviews_are_refused_and_change_nothing(reviews: Any, error: type,
                                                          message: str) -> None:
    bounds = {n: (0.0 if n.startswith("min") else 100.0) for n in BOUND_NAMES}
    scores = {2: RefScore(2, FIRST_DAY, 40.0, 40.0, 40.0)}
    engine, fresh = new_engine(scores, bounds), new_engine(scores, bounds)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        engine.process_date(reviews, FIRST_DAY, True, 0)
    good = reviews_batch([RefReview(FIRST_DAY, CYCLES[0], 1, 1, m, m, 20.0 * m, 1.0, 2.0)
                          for m in (2, 3, 4)])
    a = engine.process_date(good, FIRST_DAY, True, 0)
    b = fresh.process_date(good, FIRST_DAY, True, 0)
    for x, y in zip(a[:3], b[:3]):
        assert pa.record_batch(x).equals(pa.record_batch(y))
    assert engine.bounds() == fresh.bounds()


@pytest.mark.parametrize("kind", ["batch", "struct array"])
def test_a_sliced_batch_is_read_from_its_offset(kind: str) -> None:
    # A sliced record batch comes with its columns' offsets, a sliced struct array with
    # its own offset.
    rows = [RefReview(FIRST_DAY, CYCLES[0], 1, 1, m, m, 20.0 * m, 1.0, 2.0) for m in range(1, 6)]
    bounds = dict.fromkeys(BOUND_NAMES, 0.0)
    batch = reviews_batch(rows)
    given = (batch.slice(2) if kind == "batch"
             else pa.StructArray.from_arrays(batch.columns, names=batch.schema.names).slice(2))
    sliced = new_engine({}, bounds).process_date(given, FIRST_DAY, True, 0)
    whole = new_engine({}, bounds).process_date(reviews_batch(rows[2:]), FIRST_DAY, True, 0)
    for x, y in zip(sliced[:3], whole[:3]):
        assert pa.record_batch(x).equals(pa.record_batch(y))


BAD_ARGUMENTS = [
    ({"date": "2024-01-01"}, TypeError, "argument 'date': 'str' object cannot be converted to 'PyDate'"),
    ({"exploded": 1}, TypeError, "argument 'exploded': 'int' object cannot be converted to 'PyBool'"),
    ({"dead_pairs_of": 8}, ValueError, "argument 'dead_pairs_of': expected an int from 0 to 7"),
    ({"dead_pairs_of": -1}, OverflowError, "out of range"),
    ({"dead_pairs_of": 1.0}, TypeError, "dead_pairs_of"),
]


@pytest.mark.parametrize(("changed", "error", "message"), BAD_ARGUMENTS,
                         ids=[m for _, _, m in BAD_ARGUMENTS])
def test_bad_arguments_of_a_date_are_refused(changed: dict[str, Any], error: type,
                                             message: str) -> None:
    engine = new_engine({}, dict.fromkeys(BOUND_NAMES, 0.0))
    args = {"reviews": reviews_with(), "date": FIRST_DAY, "exploded": False, "dead_pairs_of": 0,
            **changed}
    with pytest.raises(error, match=message):
        engine.process_date(**args)
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        engine.process_date(reviews_with(), FIRST_DAY, False)


@pytest.mark.parametrize(("scores", "bounds", "error", "message"), [
    (scores_batch({}), (0.0,) * 5, TypeError, "argument 'bounds': expected a tuple of six floats"),
    (scores_batch({}), [0.0] * 6, TypeError, "expected a tuple of six floats"),
    (scores_batch({}), (0.0,) * 5 + ("x",), TypeError, "argument 'bounds': must be real number, not str"),
    (pa.record_batch({"to_member_id": [1]}), (0.0,) * 6, ValueError, "argument 'scores': no column 'skill'"),
    (pa.record_batch({"to_member_id": [1], "skill": [1.0], "teamwork": [None],
                      "aggregate": [1.0]}, schema=pa.schema([
                          ("to_member_id", pa.int64()), ("skill", pa.float64()),
                          ("teamwork", pa.float64()), ("aggregate", pa.float64())])),
     (0.0,) * 6, ValueError, "column 'teamwork' holds nulls"),
    ({}, (0.0,) * 6, TypeError, "argument 'scores': 'dict' object cannot be converted"),
])
def test_bad_starting_state_is_refused(scores: Any, bounds: Any, error: type, message: str) -> None:
    with pytest.raises(error, match=message):
        _columnar.Engine(scores, bounds)


def test_index_numbers_members_in_the_order_first_met() -> None:
    engine = new_engine({}, dict.fromkeys(BOUND_NAMES, 0.0))
    ids = pa.record_batch({"to_member_id": pa.array([7, 3, 7, 0, 2**32 - 1], pa.int64())})
    assert columns(engine.index(ids))["index"] == [0, 1, 0, 2, 3]
    assert columns(engine.ids())["to_member_id"] == [7, 3, 0, 2**32 - 1]
    with pytest.raises(ValueError, match="argument 'ids': column 'to_member_id' holds -5"):
        engine.index(pa.record_batch({"to_member_id": pa.array([-5])}))
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        _columnar.Engine.ids(5)  # type: ignore[arg-type]

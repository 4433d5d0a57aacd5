"""Property-based fuzzing of every entry point of velkor.

Every operation is called with arbitrary arguments in both calling forms
(positional and keyword, with missing, surplus and unknown arguments): ints of
every size and sign, bools, floats with NaN, infinities and signed zeros,
strings with lone surrogates, dates, datetimes and their subclasses, dates
whose stored day or year the date constructor refuses, lists, tuples and
dicts and their subclasses with overridden methods, the module's own objects,
and objects whose __index__, __float__ or __str__ raise, return the wrong
type, call back into the object under test or change the container that is
being read.  The only outcomes allowed are a result, one of the exception
types in reliability_helpers.ALLOWED, or NativePanic where the call's own input
makes one (reliability_helpers.unexplained_panic: an element of the container
argument that cannot be converted, a dict changed while it is read, an empty
series, or a panic that a callback let out of a nested call); SystemError is
never one of them.  Afterwards every object touched is free again for its
next use.

The CI run is reproducible (derandomized) and makes tens of thousands of
calls.  For a long run by hand, raise the number of examples and draw fresh
random cases:

    VELKOR_FUZZ_EXAMPLES=10000000 VELKOR_FUZZ_RANDOM=1 \\
        .venv/bin/python -m pytest -x tests/test_fuzz.py

and under the sanitizers with the environment that `./run sanitize` sets up
(LD_PRELOAD of libasan/libubsan, PYTHONMALLOC=malloc) and .venv-asan/bin/python.
"""

from __future__ import annotations

import datetime as dt
import os
import sys
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velkor
from reliability_helpers import (
    ALLOWED,
    BOUNDS,
    D,
    SANITIZER,
    CallbackBaseError,
    CallbackError,
    NativePanic,
    container_snapshot,
    delta_class,
    make_engine,
    quiet_unraisable,
    unexplained_panic,
)

# Examples per test; the pool test makes CALLS_PER_EXAMPLE calls per example.
_DEFAULT_EXAMPLES = 120 if SANITIZER else 200
EXAMPLES = int(os.environ.get("VELKOR_FUZZ_EXAMPLES", _DEFAULT_EXAMPLES))
CALLS_PER_EXAMPLE = 200


def _settings(examples):
    return settings(
        max_examples=examples,
        deadline=None,
        derandomize=os.environ.get("VELKOR_FUZZ_RANDOM") != "1",
        database=None,
        suppress_health_check=list(HealthCheck),
        print_blob=True,
    )


FUZZ = _settings(EXAMPLES)

DeltaClass = delta_class()


# The objects of one example: callbacks call back into them. ----------------

class World:
    def __init__(self):
        self.engine = make_engine()
        records, rows = self.engine.process_date(
            [velkor.Review(D, D, 0, 1, 2, 10, 80.0, 20.0, 50.0),
             velkor.Review(D, D, 0, 1, 3, 11, 20.0, 80.0, 50.0)], D)
        self.record = records[0]
        self.row = rows[0]
        self.delta = self.record.deltas[0]
        self.review = velkor.Review(D, D, 0, 1, 2, 10, 80.0, 20.0, 50.0)
        self.containers = []  # lists and dicts being passed in the current call
        self.calls = 0
        self.escaped = []  # messages of NativePanic let out by a callback in the current call
        self.mutated = False  # whether a callback changed a container in the current call


def _callback(action):
    """Runs a callback's action, noting a NativePanic that it lets out."""
    try:
        return action()
    except NativePanic as exc:
        WORLD.escaped.append(str(exc))
        raise


WORLD = World()  # replaced at the start of every example; strategies draw its objects


def _reenter(which):
    """A call back into one of the example's objects, from inside a callback."""
    w = WORLD
    w.calls += 1
    if which == 0:
        return w.engine.get_prs(1)
    if which == 1:
        return w.engine.process_date([w.review, w.review], D)
    if which == 2:
        return w.delta.massage()
    if which == 3:
        return w.row.to_list()
    if which == 4:
        return w.record.deltas
    if which == 5:
        return velkor.get_trend_type_values([1.0, 2.0], 0.0)
    return velkor.PeerRank({1: w.record})


def _mutate(which):
    w = WORLD
    w.mutated = True
    for c in reversed(w.containers):
        if isinstance(c, list):
            if which == 0 and c:
                c.pop()
            elif which == 1:
                c.append(1.5)
            elif which == 2:
                c.clear()
            else:
                c[:] = c[::-1] + [0.0] * 40
        elif isinstance(c, dict):
            if which == 0 and c:
                c.pop(next(iter(c)))
            elif which == 1:
                c[len(c) + 1000] = w.record
            elif which == 2:
                c.clear()
            else:
                for k in list(c)[:1]:
                    del c[k]
                    c[object()] = w.record
        break


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    def __str__(self):
        raise CallbackError("str of a str subclass")

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


class Unprintable:
    """str() and repr() fail (repr() only once the object is inside an exception)."""

    armed = False

    def __str__(self):
        raise CallbackError("unprintable")

    def __repr__(self):
        if Unprintable.armed:
            raise CallbackError("unrepresentable")
        return object.__repr__(self)


def _action_results():
    """What a callback does: (description for the failure report, callable)."""
    plain = st.one_of(
        st.integers(-2 ** 70, 2 ** 70).map(lambda v: ("return %r" % v, lambda v=v: v)),
        st.integers(0, 2 ** 32).map(lambda v: ("return IntSub(%r)" % v, lambda v=v: IntSub(v))),
        st.floats().map(lambda v: ("return %r" % v, lambda v=v: v)),
        st.floats().map(lambda v: ("return FloatSub(%r)" % v, lambda v=v: FloatSub(v))),
        st.sampled_from([
            ("return None", lambda: None),
            ("return True", lambda: True),
            ("return 'x'", lambda: "x"),
            ("return lone surrogate", lambda: "a\ud800b\udfff"),
            ("return StrSub", lambda: StrSub("s")),
            ("return []", lambda: []),
        ]),
    )
    raising = st.sampled_from([
        ("raise TypeError", lambda: TypeError("callback type error")),
        ("raise TypeError(unprintable)", lambda: TypeError(Unprintable())),
        ("raise TypeError(surrogate)", lambda: TypeError("bad \udc80 text")),
        ("raise ValueError", lambda: ValueError("callback value error")),
        ("raise ValueError(unprintable)", lambda: ValueError(Unprintable())),
        ("raise OverflowError", lambda: OverflowError("callback overflow")),
        ("raise CallbackError", lambda: CallbackError("callback")),
        ("raise CallbackBaseError", lambda: CallbackBaseError("callback base")),
        ("raise TypeError subclass", lambda: TypeErrorSub("sub")),
    ]).map(lambda p: (p[0], _raiser(p[1])))
    nested_panic = st.just(("nested NativePanic", lambda: velkor.get_trend_type_values([], 0)))
    reenter = st.tuples(st.integers(0, 6), st.booleans(), plain).map(
        lambda t: ("re-enter %d%s then %s" % (t[0], " (swallow)" if t[1] else "", t[2][0]),
                   _reenter_then(t[0], t[1], t[2][1])))
    mutate = st.tuples(st.integers(0, 3), plain).map(
        lambda t: ("mutate container %d then %s" % (t[0], t[1][0]), _mutate_then(t[0], t[1][1])))
    return st.one_of(plain, raising, nested_panic, reenter, mutate)


class TypeErrorSub(TypeError):
    pass


def _raiser(make):
    def action():
        raise make()
    return action


def _reenter_then(which, swallow, then):
    def action():
        if swallow:
            try:
                _reenter(which)
            except BaseException:  # noqa: BLE001
                pass
        else:
            _reenter(which)
        return then()
    return action


def _mutate_then(which, then):
    def action():
        _mutate(which)
        return then()
    return action


class Hook:
    """__index__, __float__ and __str__ each run their own drawn action."""

    def __init__(self, index, float_, str_, desc):
        self._index, self._float, self._str, self.desc = index, float_, str_, desc

    def __index__(self):
        return _callback(self._index)

    def __float__(self):
        return _callback(self._float)

    def __str__(self):
        return _callback(self._str)

    def __repr__(self):
        return "Hook(%s)" % self.desc


class IndexHook:
    def __init__(self, action, desc):
        self._action, self.desc = action, desc

    def __index__(self):
        return _callback(self._action)

    def __repr__(self):
        return "IndexHook(%s)" % self.desc


class FloatHook:
    def __init__(self, action, desc):
        self._action, self.desc = action, desc

    def __float__(self):
        return _callback(self._action)

    def __repr__(self):
        return "FloatHook(%s)" % self.desc


actions = _action_results()
hooks = st.one_of(
    st.tuples(actions, actions, actions).map(
        lambda t: Hook(t[0][1], t[1][1], t[2][1], "index: %s; float: %s; str: %s" % (t[0][0], t[1][0], t[2][0]))),
    actions.map(lambda a: IndexHook(a[1], a[0])),
    actions.map(lambda a: FloatHook(a[1], a[0])),
)


# Plain values ------------------------------------------------------------

class DateSub(dt.date):
    pass


class DateTimeSub(dt.datetime):
    pass


def _weird_date(args):
    year, month, day = args
    # The pickle form of date() checks the month only.
    return dt.date(bytes([year >> 8, year & 0xFF, month, day]))


text = st.text(st.one_of(st.characters(), st.integers(0xD800, 0xDFFF).map(chr)), max_size=8)
edge_ints = st.sampled_from([0, 1, -1, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, -(2 ** 32),
                             2 ** 63 - 1, 2 ** 63, -(2 ** 63), -(2 ** 63) - 1, 2 ** 64, 2 ** 1000, -(2 ** 1000)])
ints = st.one_of(edge_ints, st.integers(), st.integers(0, 2 ** 32 - 1), st.integers(0, 6))
floats = st.one_of(st.floats(), st.sampled_from([0.0, -0.0, float("nan"), float("inf"), float("-inf"),
                                                 5e-324, 1.7976931348623157e308, -1.0]))
dates = st.one_of(
    st.dates(),
    st.datetimes(timezones=st.one_of(st.none(), st.just(dt.timezone.utc),
                                     st.just(dt.timezone(dt.timedelta(hours=-5))))),
    st.dates().map(lambda d: DateSub(d.year, d.month, d.day)),
    st.datetimes().map(lambda d: DateTimeSub(d.year, d.month, d.day, d.hour)),
    st.tuples(st.integers(0, 65535), st.integers(1, 12), st.integers(0, 255)).map(_weird_date),
    st.just(dt.time(1, 2)),
    st.just(dt.timedelta(days=1)),
)


def _world_object(i):
    w = WORLD
    return [w.engine, w.record, w.row, w.delta, w.review, velkor.PeerRank, velkor.Review, DeltaClass][i]


world_objects = st.integers(0, 7).map(_world_object)
fresh_objects = st.sampled_from([
    lambda: velkor.Review(D, D, 0, 1, 2, 3, 1.0, 2.0, 3.0),
    lambda: velkor.PeerRankScoreData(5, D, 1.0, 2.0, 3.0),
    lambda: make_engine(),
]).map(lambda f: f())

scalars = st.one_of(st.none(), st.booleans(), ints, floats, text, st.binary(max_size=4), dates,
                    world_objects, fresh_objects, hooks, st.just(object()), st.just(NotImplemented))


class ListSub(list):
    def __len__(self):
        raise CallbackError("__len__ of a list subclass")

    def __getitem__(self, i):
        raise CallbackError("__getitem__ of a list subclass")

    def __iter__(self):
        raise CallbackError("__iter__ of a list subclass")


class DictSub(dict):
    def __len__(self):
        raise CallbackError("__len__ of a dict subclass")

    def __getitem__(self, k):
        raise CallbackError("__getitem__ of a dict subclass")

    def __iter__(self):
        raise CallbackError("__iter__ of a dict subclass")

    def keys(self):
        raise CallbackError("keys of a dict subclass")

    def items(self):
        raise CallbackError("items of a dict subclass")

    def get(self, *a):
        raise CallbackError("get of a dict subclass")


hashable = st.one_of(st.none(), st.booleans(), ints, floats, text, dates, hooks)


def _containers(children):
    return st.one_of(
        st.lists(children, max_size=6),
        st.lists(children, max_size=6).map(ListSub),
        st.lists(children, max_size=6).map(tuple),
        st.dictionaries(hashable, children, max_size=4),
        st.dictionaries(hashable, children, max_size=4).map(DictSub),
    )


anything = st.recursive(scalars, _containers, max_leaves=8)


# Values shaped for each parameter, so that calls get past the type checks. --

def _review(fields):
    date, cycle, content, frm, to, id_, s, t, a = fields
    return velkor.Review(date, cycle, content, frm, to, id_, s, t, a)


small_dates = st.sampled_from([D, dt.date(2024, 5, 2), dt.date(1, 1, 1), dt.date(9999, 12, 31)])
u32 = st.one_of(st.integers(0, 6), st.just(2 ** 32 - 1))
rating = st.one_of(st.floats(0, 100), floats)
reviews = st.tuples(small_dates, small_dates, st.integers(0, 1), st.integers(0, 3), u32, u32,
                    rating, rating, rating).map(_review)
review_lists = st.one_of(
    st.lists(reviews, max_size=10),
    st.lists(st.one_of(reviews, reviews, reviews, anything), max_size=8),
    st.lists(reviews, max_size=6).map(ListSub),
)
score_records = st.tuples(u32, small_dates, rating, rating, rating).map(
    lambda t: velkor.PeerRankScoreData(*t))
record_dicts = st.one_of(
    st.dictionaries(u32, score_records, max_size=6),
    st.dictionaries(st.one_of(u32, hashable), st.one_of(score_records, score_records, anything), max_size=5),
    st.dictionaries(u32, score_records, max_size=4).map(DictSub),
)
value_lists = st.one_of(
    st.lists(st.one_of(floats, st.floats(-100, 100)), max_size=40),
    st.lists(st.one_of(floats, ints, st.booleans(), hooks), max_size=12),
    st.lists(floats, max_size=6).map(ListSub),
)

PARAMS = {
    "PeerRank": [("prs_by_employee_id", record_dicts)],
    "process_date": [("reviews_list", review_lists), ("date", dates)],
    "get_prs": [("employee_id", ints)],
    "get_trend_type_values": [("prs_values", value_lists), ("threshold", floats)],
    "Review": [("date", dates), ("cycle", dates), ("content_type_id", ints), ("from_member_id", ints),
               ("to_member_id", ints), ("id", ints), ("skill", floats), ("teamwork", floats),
               ("aggregate", floats)],
    "PeerRankScoreData": [("to_member_id", ints), ("date", dates), ("skill", floats), ("teamwork", floats),
                          ("aggregate", floats)],
    "massage": [],
    "to_list": [],
    "ExplodedRow": [],
    "PeerRankScoreDeltaData": [],
}

keyword_names = st.one_of(
    st.sampled_from(sorted({name for params in PARAMS.values() for name, _ in params} | set(BOUNDS))),
    text.filter(lambda s: s != ""),
    st.just(StrSub("employee_id")),
    st.just(StrSub("zz")),
)


@st.composite
def calls(draw, name):
    """(positional args, keyword args) for the entry point `name`, in any calling form."""
    params = PARAMS[name]
    values = []
    for pname, shaped in params:
        if draw(st.integers(0, 9)) == 0:
            continue  # left out
        values.append((pname, draw(st.one_of(shaped, shaped, anything))))
    split = draw(st.integers(0, len(values)))
    args = [v for _, v in values[:split]]
    kwargs = {p: v for p, v in values[split:]}
    if draw(st.integers(0, 7)) == 0:
        args.extend(draw(st.lists(anything, min_size=1, max_size=2)))
    extra = draw(st.integers(0, 3 if name == "PeerRank" else 12))
    if extra <= (3 if name == "PeerRank" else 1):
        for key in draw(st.lists(keyword_names, max_size=4 if name == "PeerRank" else 2)):
            kwargs[key] = draw(st.one_of(floats, ints, anything))
    return args, kwargs


PROPERTIES = {
    "record": ["to_member_id", "skill", "teamwork", "aggregate", "deltas", "date"],
    "review": ["content_type_id", "from_member_id", "to_member_id", "id", "skill", "teamwork", "aggregate",
               "date", "cycle"],
    "delta": ["survey_request_id", "to_member_id", "teamwork", "skill", "aggregate", "date"],
    "row": [n for n in dir(velkor.ExplodedRow) if not n.startswith("_") and n != "to_list"],
}


def _call_entry(w, name, args, kwargs):
    if name == "PeerRank":
        return velkor.PeerRank(*args, **kwargs)
    if name == "process_date":
        return w.engine.process_date(*args, **kwargs)
    if name == "get_prs":
        return w.engine.get_prs(*args, **kwargs)
    if name == "get_trend_type_values":
        return velkor.get_trend_type_values(*args, **kwargs)
    if name == "Review":
        return velkor.Review(*args, **kwargs)
    if name == "PeerRankScoreData":
        return velkor.PeerRankScoreData(*args, **kwargs)
    if name == "massage":
        return w.delta.massage(*args, **kwargs)
    if name == "to_list":
        return w.row.to_list(*args, **kwargs)
    if name == "ExplodedRow":
        return velkor.ExplodedRow(*args, **kwargs)
    return DeltaClass(*args, **kwargs)


def _check_result(name, result):
    if name == "PeerRank":
        assert type(result) is velkor.PeerRank
    elif name == "process_date":
        assert type(result) is tuple and len(result) == 2
        records, rows = result
        assert all(type(r) is velkor.PeerRankScoreData for r in records)
        assert all(type(r) is velkor.ExplodedRow for r in rows)
    elif name == "get_prs":
        assert type(result) is velkor.PeerRankScoreData
    elif name == "get_trend_type_values":
        assert type(result) is list and all(type(v) is int and v in (-1, 0, 1) for v in result)
    elif name in ("Review", "PeerRankScoreData"):
        assert type(result).__name__ == name
    elif name == "massage":
        assert result is None
    elif name == "to_list":
        assert type(result) is list and len(result) == 20


ENTRY_POINTS = list(PARAMS)


@st.composite
def operations(draw):
    kind = draw(st.integers(0, 9))
    if kind <= 6:
        name = draw(st.sampled_from(ENTRY_POINTS))
        return ("call", name) + draw(calls(name))
    if kind == 7:
        which = draw(st.sampled_from(sorted(PROPERTIES)))
        return ("get", which, draw(st.sampled_from(PROPERTIES[which])))
    if kind == 8:
        which = draw(st.sampled_from(sorted(PROPERTIES)))
        return ("descriptor", which, draw(st.sampled_from(PROPERTIES[which])), draw(anything))
    return ("set", draw(st.sampled_from(sorted(PROPERTIES))), draw(st.one_of(st.just("skill"), text)),
            draw(anything))


def _run(op, w):
    kind = op[0]
    if kind == "call":
        _, name, args, kwargs = op
        w.containers = [v for v in list(args) + list(kwargs.values()) if isinstance(v, (list, dict))]
        w.escaped, w.mutated = [], False
        elements = container_snapshot(name, args, kwargs)
        Unprintable.armed = True
        try:
            result = _call_entry(w, name, args, kwargs)
        except ALLOWED:
            return
        except NativePanic as exc:
            reason = unexplained_panic(name, elements, str(exc), escaped=w.escaped, mutated=w.mutated)
            assert reason is None, reason
            return
        finally:
            Unprintable.armed = False
        _check_result(name, result)
        return
    target = getattr(w, op[1])
    if kind == "get":
        try:
            getattr(target, op[2])
        except ALLOWED:
            pass
    elif kind == "descriptor":
        try:
            getattr(type(target), op[2]).__get__(op[3], type(target))
        except ALLOWED:
            pass
    else:
        with pytest.raises(AttributeError):
            setattr(target, op[2], op[3])


def _assert_free(w):
    # Every object used by the example is free again: exclusive borrows work.
    w.engine.get_prs(0)
    w.delta.massage()
    w.record.deltas
    w.row.to_list()
    w.review.skill


@_settings(EXAMPLES)
@given(st.data())
def test_no_call_breaks_the_interpreter(data):
    global WORLD
    WORLD = w = World()
    with quiet_unraisable(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(data.draw(st.integers(1, 8), label="number of operations")):
            op = data.draw(operations(), label="operation")
            _run(op, w)
        _assert_free(w)


# Structured fuzzing of the engine: a sequence of valid and invalid dates on
# one engine, every failing call followed by a check that nothing changed.

def _snapshot(engine, ids):
    from reliability_helpers import record_state
    return {i: record_state(engine.get_prs(i)) for i in ids}


@_settings(max(1, EXAMPLES // 2))
@given(dates_=st.lists(st.tuples(review_lists, st.one_of(small_dates, dates, anything)), min_size=1, max_size=5),
       table=st.dictionaries(u32, score_records, max_size=5),
       bounds=st.dictionaries(st.sampled_from(sorted(BOUNDS)), floats))
def test_engine_survives_any_sequence_of_dates(dates_, table, bounds):
    global WORLD
    WORLD = World()
    engine = velkor.PeerRank(table, **bounds)
    ids = {0, 1, 2, 3, 4, 5, 6, 2 ** 32 - 1} | set(table)
    with quiet_unraisable(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for reviews_list, date in dates_:
            before = _snapshot(engine, ids)
            elements = container_snapshot("process_date", [reviews_list], {})
            try:
                records, rows = engine.process_date(reviews_list, date)
            except ALLOWED:
                assert _snapshot(engine, ids) == before
                continue
            except NativePanic as exc:
                reason = unexplained_panic("process_date", elements, str(exc))
                assert reason is None, reason
                assert _snapshot(engine, ids) == before
                continue
            for r in records:
                assert type(r) is velkor.PeerRankScoreData
            for row in rows:
                try:
                    assert len(row.to_list()) == 20
                except ValueError:
                    pass  # a stored date that the date constructor refuses to rebuild


# Many calls per example: a pool of drawn values, combined by a drawn seed into
# calls of every entry point in both calling forms.  Cheap per call, so the CI
# run reaches tens of thousands of calls.

@st.composite
def pools(draw):
    pool = {pname: draw(st.lists(st.one_of(shaped, shaped, anything), min_size=1, max_size=2))
            for params in PARAMS.values() for pname, shaped in params}
    pool["*"] = draw(st.lists(anything, min_size=2, max_size=6))
    pool["**"] = draw(st.lists(keyword_names, min_size=1, max_size=3))
    return pool


def _pool_call(rng, pool, name):
    params = PARAMS[name]
    values = []
    for pname, _ in params:
        if rng.random() < 0.08:
            continue
        source = pool["*"] if rng.random() < 0.15 else pool[pname]
        values.append((pname, rng.choice(source)))
    split = rng.randint(0, len(values))
    args = [v for _, v in values[:split]]
    kwargs = {p: v for p, v in values[split:]}
    if rng.random() < 0.05:
        args.append(rng.choice(pool["*"]))
    if rng.random() < (0.6 if name == "PeerRank" else 0.05):
        kwargs[rng.choice(pool["**"])] = rng.choice(pool["threshold"] + pool["*"])
    if name == "PeerRank" and rng.random() < 0.5:
        kwargs[rng.choice(sorted(BOUNDS))] = rng.choice(pool["threshold"])
    return ("call", name, args, kwargs)


@_settings(EXAMPLES)
@given(pool=pools(), seed=st.integers(0, 2 ** 32 - 1))
def test_many_calls_over_a_drawn_pool(pool, seed):
    import random

    global WORLD
    WORLD = w = World()
    rng = random.Random(seed)
    with quiet_unraisable(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(CALLS_PER_EXAMPLE):
            if rng.random() < 0.85:
                op = _pool_call(rng, pool, rng.choice(ENTRY_POINTS))
            else:
                which = rng.choice(sorted(PROPERTIES))
                op = ("get", which, rng.choice(PROPERTIES[which]))
            _run(op, w)
        _assert_free(w)

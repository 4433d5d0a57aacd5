"""Argument binding, its messages, and the conversions of argument values."""

import collections
import datetime
import math
import sys
import types

import pytest

import velkor
from surface_helpers import (D, D2, U32_MAX, Floaty, Index, Raiser, assert_same_float, bits,
                             review)

PARAMS = {
    "Review": ["date", "cycle", "content_type_id", "from_member_id", "to_member_id", "id",
               "skill", "teamwork", "aggregate"],
    "PeerRankScoreData": ["to_member_id", "date", "skill", "teamwork", "aggregate"],
    "PeerRank": ["prs_by_employee_id"],
    "process_date": ["reviews_list", "date"],
    "get_prs": ["employee_id"],
    "get_trend_type_values": ["prs_values", "threshold"],
}

DISPLAY = {
    "Review": "Review.__new__()",
    "PeerRankScoreData": "PeerRankScoreData.__new__()",
    "PeerRank": "PeerRank.__new__()",
    "process_date": "PeerRank.process_date()",
    "get_prs": "PeerRank.get_prs()",
    "get_trend_type_values": "get_trend_type_values()",
}

VALID = {
    "Review": dict(date=D, cycle=D, content_type_id=1, from_member_id=2, to_member_id=3,
                   id=4, skill=1.0, teamwork=2.0, aggregate=3.0),
    "PeerRankScoreData": dict(to_member_id=1, date=D, skill=1.0, teamwork=2.0, aggregate=3.0),
    "PeerRank": dict(prs_by_employee_id={}),
    "process_date": dict(reviews_list=[], date=D),
    "get_prs": dict(employee_id=1),
    "get_trend_type_values": dict(prs_values=[1.0], threshold=0.5),
}

CALLABLES = list(PARAMS)
# Callables that refuse keywords that match no parameter.
STRICT = [name for name in CALLABLES if name != "PeerRank"]


def target(name):
    if name in ("Review", "PeerRankScoreData", "PeerRank"):
        return getattr(velkor, name)
    if name == "get_trend_type_values":
        return velkor.get_trend_type_values
    return getattr(velkor.PeerRank({}), name)


def valid_args(name, **overrides):
    values = dict(VALID[name], **overrides)
    return [values[p] for p in PARAMS[name]]


def invoke(name, form, **overrides):
    """Calls `name` with valid arguments, some replaced, by position or by keyword."""
    values = dict(VALID[name], **overrides)
    if form == "positional":
        return target(name)(*[values[p] for p in PARAMS[name]])
    return target(name)(**values)


def raises_exactly(exc_type, message, func, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        func(*args, **kwargs)
    assert type(info.value) is exc_type, repr(info.value)
    assert str(info.value) == message
    return info.value


FORMS = ["positional", "keyword"]


# ---------------------------------------------------------------- binding


@pytest.mark.parametrize("name", CALLABLES)
@pytest.mark.parametrize("extra", [1, 2])
@pytest.mark.parametrize("kwargs", [{}, {"bogus": 1}, {"\ud800": 1}, {"employee_id": 1, "date": D}])
def test_too_many_positional_arguments(name, extra, kwargs):
    # The keywords are not looked at once there are too many positional arguments.
    p = len(PARAMS[name])
    args = valid_args(name) + [None] * extra
    raises_exactly(TypeError,
                   f"{DISPLAY[name]} takes {p} positional arguments but {p + extra} were given",
                   target(name), *args, **kwargs)


@pytest.mark.parametrize("name", CALLABLES)
def test_parameter_given_by_position_and_by_keyword(name):
    args = valid_args(name)
    for index, param in enumerate(PARAMS[name]):
        raises_exactly(TypeError, f"{DISPLAY[name]} got multiple values for argument '{param}'",
                       target(name), *args[:index + 1], **{param: args[index]})


@pytest.mark.parametrize("name", STRICT)
@pytest.mark.parametrize("keyword, shown", [
    ("bogus", "bogus"),
    ("Date", "Date"),
    ("kwargs", "kwargs"),
    ("\ud800", "\ufffd" * 3),
    ("x\udcffy", "x" + "\ufffd" * 3 + "y"),
    ("\udc80\u00e9", "\ufffd" * 3 + "\u00e9"),
])
def test_unexpected_keyword(name, keyword, shown):
    assert "\ud800" not in shown
    message = f"{DISPLAY[name]} got an unexpected keyword argument '{shown}'"
    raises_exactly(TypeError, message, target(name), *valid_args(name), **{keyword: 1})
    raises_exactly(TypeError, message, target(name), **dict(VALID[name], **{keyword: 1}))


def test_lone_surrogate_keyword_becomes_replacement_characters():
    with pytest.raises(TypeError) as info:
        velkor.PeerRank({}).get_prs(1, **{"\ud800": 1})
    assert str(info.value).endswith("keyword argument '\ufffd\ufffd\ufffd'")
    str(info.value).encode("utf-8")  # the message itself is valid text


@pytest.mark.parametrize("name", STRICT)
def test_first_bad_keyword_in_call_order_is_reported(name):
    first, second = PARAMS[name][0], PARAMS[name][-1]
    args = valid_args(name)
    d = DISPLAY[name]
    raises_exactly(TypeError, f"{d} got an unexpected keyword argument 'zz'",
                   target(name), *args, zz=1, yy=2)
    raises_exactly(TypeError, f"{d} got an unexpected keyword argument 'yy'",
                   target(name), *args, yy=2, zz=1)
    raises_exactly(TypeError, f"{d} got an unexpected keyword argument 'zz'",
                   target(name), *args, zz=1, **{first: args[0]})
    raises_exactly(TypeError, f"{d} got multiple values for argument '{first}'",
                   target(name), *args, **{first: args[0]}, zz=1)
    raises_exactly(TypeError, f"{d} got multiple values for argument '{second}'",
                   target(name), *args, **{second: args[-1]})


class StrName(str):
    def __str__(self):
        raise AssertionError("a matching name is not rendered")


def test_keyword_names_match_by_their_text(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    engine = velkor.PeerRank({})
    assert engine.get_prs(**{StrName("employee_id"): 7}).to_member_id == 7
    rec = velkor.PeerRankScoreData(**{StrName(k): v for k, v in VALID["PeerRankScoreData"].items()})
    assert rec.to_member_id == 1
    assert reports == []


def test_peer_rank_collects_extra_keywords():
    for kwargs in ({"anything": object()}, {"\ud800": 1}, {"kwargs": 1},
                   {"prs_by_employee_id_": 2}, {"min_skill": 1.0, "other": "x"}):
        assert type(velkor.PeerRank({}, **kwargs)) is velkor.PeerRank
        assert type(velkor.PeerRank(prs_by_employee_id={}, **kwargs)) is velkor.PeerRank
    raises_exactly(TypeError, "PeerRank.__new__() got multiple values for argument "
                   "'prs_by_employee_id'", velkor.PeerRank, {}, prs_by_employee_id={}, x=1)


MISSING = [
    ("Review", (), {}, 9, "'date', 'cycle', 'content_type_id', 'from_member_id', "
     "'to_member_id', 'id', 'skill', 'teamwork', and 'aggregate'"),
    ("Review", (D, D), {}, 7, "'content_type_id', 'from_member_id', 'to_member_id', 'id', "
     "'skill', 'teamwork', and 'aggregate'"),
    ("Review", (D, D), {"skill": 1.0, "id": 3}, 5,
     "'content_type_id', 'from_member_id', 'to_member_id', 'teamwork', and 'aggregate'"),
    ("Review", (D, D, 1, 2, 3, 4, 1.0), {}, 2, "'teamwork' and 'aggregate'"),
    ("Review", (), VALID["Review"], None, None),
    ("Review", (), {k: v for k, v in VALID["Review"].items() if k != "cycle"}, 1, "'cycle'"),
    ("PeerRankScoreData", (), {}, 5,
     "'to_member_id', 'date', 'skill', 'teamwork', and 'aggregate'"),
    ("PeerRankScoreData", (1, D), {"teamwork": 1.0}, 2, "'skill' and 'aggregate'"),
    ("PeerRankScoreData", (1,), {"aggregate": 1.0}, 3, "'date', 'skill', and 'teamwork'"),
    ("PeerRankScoreData", (1, D, 1.0, 2.0), {}, 1, "'aggregate'"),
    ("PeerRank", (), {}, 1, "'prs_by_employee_id'"),
    ("PeerRank", (), {"min_skill": 1.0}, 1, "'prs_by_employee_id'"),
    ("process_date", (), {}, 2, "'reviews_list' and 'date'"),
    ("process_date", (), {"date": D}, 1, "'reviews_list'"),
    ("process_date", ([],), {}, 1, "'date'"),
    ("get_prs", (), {}, 1, "'employee_id'"),
    ("get_trend_type_values", (), {}, 2, "'prs_values' and 'threshold'"),
    ("get_trend_type_values", (), {"threshold": 0.0}, 1, "'prs_values'"),
    ("get_trend_type_values", ([1.0],), {}, 1, "'threshold'"),
]


@pytest.mark.parametrize("name, args, kwargs, count, names", MISSING)
def test_missing_required_arguments(name, args, kwargs, count, names):
    if count is None:  # everything given by keyword: nothing missing
        target(name)(*args, **kwargs)
        return
    word = "argument" if count == 1 else "arguments"
    raises_exactly(TypeError, f"{DISPLAY[name]} missing {count} required positional {word}: {names}",
                   target(name), *args, **kwargs)


def test_binding_errors_come_before_any_conversion():
    # Bad values everywhere, but the argument rules are checked first.
    bad = Raiser(ValueError("converted"))
    raises_exactly(TypeError, "Review.__new__() missing 1 required positional argument: 'aggregate'",
                   velkor.Review, bad, bad, bad, bad, bad, bad, bad, bad)
    raises_exactly(TypeError, "PeerRankScoreData.__new__() got an unexpected keyword argument 'x'",
                   velkor.PeerRankScoreData, bad, "x", bad, bad, bad, x=1)
    raises_exactly(TypeError, "PeerRank.get_prs() got an unexpected keyword argument 'x'",
                   velkor.PeerRank({}).get_prs, bad, x=1)


def test_keyword_construction_in_any_order():
    rev = velkor.Review(aggregate=-3, id=U32_MAX, teamwork=2.5, cycle=D2, skill=1,
                        to_member_id=5, from_member_id=6, content_type_id=7, date=D)
    pos = velkor.Review(D, D2, 7, 6, 5, U32_MAX, 1, 2.5, -3)
    for attr in PARAMS["Review"]:
        a, b = getattr(rev, attr), getattr(pos, attr)
        assert type(a) is type(b) and (bits(a) == bits(b) if isinstance(a, float) else a == b)
    rec = velkor.PeerRankScoreData(aggregate=0.5, teamwork=-0.0, skill=2, date=D2,
                                   to_member_id=7)
    assert (rec.to_member_id, rec.date) == (7, D2)
    assert [bits(rec.skill), bits(rec.teamwork), bits(rec.aggregate)] == \
        [bits(2.0), bits(-0.0), bits(0.5)]
    engine = velkor.PeerRank(max_skill=1.0, prs_by_employee_id={3: rec})
    assert engine.get_prs(employee_id=3).to_member_id == 7
    assert engine.process_date(date=D, reviews_list=[]) == ([], [])
    values = [1.0, 2.0, 3.0, 4.0, 5.0]
    assert velkor.get_trend_type_values(threshold=0.05, prs_values=values) == \
        velkor.get_trend_type_values(values, 0.05) == [0, 0, 0, 1, 1]


def test_constructor_called_through_new():
    rec = velkor.PeerRankScoreData.__new__(velkor.PeerRankScoreData, 1, D, 1.0, 2.0, 3.0)
    assert type(rec) is velkor.PeerRankScoreData and rec.to_member_id == 1
    raises_exactly(TypeError, "Review.__new__() takes 9 positional arguments but 10 were given",
                   velkor.Review.__new__, velkor.Review, *valid_args("Review"), 1)


# ---------------------------------------------------------------- integers

INT_PARAMS = [("Review", p) for p in ("content_type_id", "from_member_id", "to_member_id", "id")] \
    + [("PeerRankScoreData", "to_member_id"), ("get_prs", "employee_id")]


def read_int(name, param, result):
    if name == "get_prs":  # a new default record carries the id it was asked for
        return result.to_member_id
    return getattr(result, param)


class IntSub(int):
    pass


@pytest.mark.parametrize("name, param", INT_PARAMS)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, expected", [
    (0, 0), (U32_MAX, U32_MAX), (True, 1), (False, 0), (Index(7), 7), (Index(U32_MAX), U32_MAX),
    (IntSub(12), 12),
])
def test_integer_accepted(name, param, form, value, expected):
    result = read_int(name, param, invoke(name, form, **{param: value}))
    assert type(result) is int
    assert result == expected


@pytest.mark.parametrize("name, param", INT_PARAMS)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value", [-1, U32_MAX + 1, 2**63 - 1, -(2**63), Index(-1), Index(2**32)])
def test_integer_out_of_range(name, param, form, value):
    raises_exactly(OverflowError, "out of range integral type conversion attempted",
                   invoke, name, form, **{param: value})


@pytest.mark.parametrize("name, param", INT_PARAMS)
@pytest.mark.parametrize("value", [2**64, -(2**64), 2**63])
def test_integer_beyond_64_bits_gives_the_interpreters_overflow(name, param, value):
    with pytest.raises(OverflowError) as info:
        invoke(name, "positional", **{param: value})
    assert type(info.value) is OverflowError
    assert str(info.value) == "Python int too large to convert to C long"


@pytest.mark.parametrize("name, param", INT_PARAMS)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, text", [
    (1.0, "'float' object cannot be interpreted as an integer"),
    ("5", "'str' object cannot be interpreted as an integer"),
    (None, "'NoneType' object cannot be interpreted as an integer"),
    (D, "'datetime.date' object cannot be interpreted as an integer"),
])
def test_integer_type_error_names_the_argument(name, param, form, value, text):
    raises_exactly(TypeError, f"argument '{param}': {text}", invoke, name, form, **{param: value})


# ---------------------------------------------------------------- floats

FLOAT_PARAMS = [(cls, p) for cls in ("Review", "PeerRankScoreData")
                for p in ("skill", "teamwork", "aggregate")]


class FloatSub(float):
    def __float__(self):
        raise AssertionError("a float subclass is read without __float__")


@pytest.mark.parametrize("name, param", FLOAT_PARAMS)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, expected", [
    (3, 3.0), (True, 1.0), (False, 0.0), (Floaty(-1.0), -1.0), (Floaty(2.5), 2.5),
    (Index(2), 2.0), (-0.0, -0.0), (2**53 + 1, float(2**53 + 1)), (FloatSub(1.25), 1.25),
    (math.inf, math.inf), (-math.inf, -math.inf), (math.nan, math.nan),
    (5e-324, 5e-324), (-1.0, -1.0), (-1, -1.0),
])
def test_float_accepted(name, param, form, value, expected):
    assert_same_float(getattr(invoke(name, form, **{param: value}), param), expected)


def interpreter_float_error(value):
    try:
        math.isnan(value)  # converts through the same interpreter routine
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("expected an error")


@pytest.mark.parametrize("name, param", FLOAT_PARAMS + [("get_trend_type_values", "threshold")])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value", ["1.0", None, D, [1.0], Floaty("x")])
def test_float_type_error_names_the_argument(name, param, form, value):
    exc_type, text = interpreter_float_error(value)
    assert exc_type is TypeError
    raises_exactly(TypeError, f"argument '{param}': {text}", invoke, name, form, **{param: value})


@pytest.mark.parametrize("name, param", FLOAT_PARAMS + [("get_trend_type_values", "threshold")])
def test_float_overflow_is_not_renamed(name, param):
    raises_exactly(OverflowError, "int too large to convert to float",
                   invoke, name, "positional", **{param: 2**1024})


@pytest.mark.parametrize("threshold, same_as", [
    (0, 0.0), (True, 1.0), (Floaty(-1.0), -1.0), (Index(-1), -1.0), (-1, -1.0),
])
def test_threshold_conversion(threshold, same_as):
    values = [1.0, 2.0, 3.0, 4.0, 5.0]
    assert velkor.get_trend_type_values(values, threshold) == \
        velkor.get_trend_type_values(values, same_as)
    assert velkor.get_trend_type_values(values, -1) == [1] * 5


# ---------------------------------------------------------------- dates

DATE_PARAMS = [("Review", "date"), ("Review", "cycle"), ("PeerRankScoreData", "date"),
               ("process_date", "date")]


class DateSub(datetime.date):
    pass


def read_date(name, param, value, form):
    if name == "process_date":
        engine = velkor.PeerRank({})
        reviews = [review(1, 2, 10.0), review(2, 3, 20.0)]
        args = dict(reviews_list=reviews, date=value)
        records, rows = engine.process_date(*args.values()) if form == "positional" \
            else engine.process_date(**args)
        assert len(rows) == 1
        values = [rows[0].date, rows[0].to_list()[2]] + [r.date for r in records] \
            + [c.date for r in records for c in r.deltas]
        assert all(v == values[0] and type(v) is type(values[0]) for v in values)
        return values[0]
    return getattr(invoke(name, form, **{param: value}), param)


@pytest.mark.parametrize("name, param", DATE_PARAMS)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, expected", [
    (datetime.date(2024, 2, 29), datetime.date(2024, 2, 29)),
    (datetime.datetime(2024, 5, 1, 13, 0), datetime.date(2024, 5, 1)),
    (datetime.datetime(2024, 5, 1, 23, 59, 59, 999999,
                       tzinfo=datetime.timezone(datetime.timedelta(hours=-12))),
     datetime.date(2024, 5, 1)),
    (DateSub(1999, 12, 31), datetime.date(1999, 12, 31)),
    (datetime.date.min, datetime.date.min),
    (datetime.date.max, datetime.date.max),
])
def test_date_accepted_as_calendar_date(name, param, form, value, expected):
    result = read_date(name, param, value, form)
    assert type(result) is datetime.date
    assert result == expected


class LyingDate(datetime.date):
    @property
    def year(self):
        return 1900

    @property
    def month(self):
        return 2

    @property
    def day(self):
        return 3


def test_date_subclass_is_read_from_its_storage():
    value = LyingDate(2024, 5, 6)
    for result in (velkor.Review(value, value, 1, 2, 3, 4, 0.0, 0.0, 0.0).cycle,
                   velkor.PeerRankScoreData(1, value, 0.0, 0.0, 0.0).date):
        assert type(result) is datetime.date
        assert result == datetime.date(2024, 5, 6)


class LocalNotADate:
    pass


@pytest.mark.parametrize("name, param", DATE_PARAMS)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, qualname", [
    ("2024-01-01", "str"), (20240101, "int"), (None, "NoneType"),
    (datetime.time(1, 2), "time"), (D.toordinal(), "int"),
    (LocalNotADate(), "LocalNotADate"), (datetime.timedelta(1), "timedelta"),
])
def test_date_refused(name, param, form, value, qualname):
    raises_exactly(TypeError, f"argument '{param}': '{qualname}' object cannot be converted to 'PyDate'",
                   invoke, name, form, **{param: value})


def test_type_name_in_messages_is_the_qualified_name():
    class Inner:
        pass

    qualname = Inner.__qualname__
    assert "<locals>" in qualname
    raises_exactly(TypeError, f"argument 'cycle': '{qualname}' object cannot be converted to 'PyDate'",
                   velkor.Review, D, Inner(), 1, 2, 3, 4, 1.0, 2.0, 3.0)
    raises_exactly(TypeError, f"argument 'prs_values': '{qualname}' object cannot be converted "
                   "to 'PyList'", velkor.get_trend_type_values, Inner(), 0.0)


# ---------------------------------------------------------------- lists and dicts


class NoisyList(list):
    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __len__(self):
        raise AssertionError("__len__ called")

    def __getitem__(self, index):
        raise AssertionError("__getitem__ called")


class NoisyDict(dict):
    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __len__(self):
        raise AssertionError("__len__ called")

    def __getitem__(self, key):
        raise AssertionError("__getitem__ called")

    def items(self):
        raise AssertionError("items called")

    def keys(self):
        raise AssertionError("keys called")

    def values(self):
        raise AssertionError("values called")


def test_list_subclasses_accepted():
    values = NoisyList([1.0, 2.0, 3.0, 4.0, 5.0])
    assert velkor.get_trend_type_values(values, 0.05) == [0, 0, 0, 1, 1]
    reviews = NoisyList([review(1, 2, 10.0), review(2, 3, 20.0)])
    records, rows = velkor.PeerRank({}).process_date(reviews, D)
    assert len(rows) == 1 and len(records) == 2
    assert velkor.PeerRank({}).process_date(NoisyList(), D) == ([], [])


def test_dict_subclasses_accepted():
    rec = velkor.PeerRankScoreData(9, D, 1.0, 2.0, 3.0)
    for mapping in (NoisyDict({4: rec}), collections.OrderedDict({4: rec}),
                    collections.defaultdict(list, {4: rec})):
        engine = velkor.PeerRank(mapping)
        assert engine.get_prs(4).to_member_id == 9


@pytest.mark.parametrize("name, param", [("process_date", "reviews_list"),
                                         ("get_trend_type_values", "prs_values")])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, qualname", [
    ((1.0,), "tuple"), ((), "tuple"), ("1.0", "str"), (None, "NoneType"), ({1.0: 1}, "dict"),
    (range(3), "range"), (collections.deque([1.0]), "deque"), (iter([1.0]), "list_iterator"),
])
def test_non_lists_refused(name, param, form, value, qualname):
    raises_exactly(TypeError, f"argument '{param}': '{qualname}' object cannot be converted to 'PyList'",
                   invoke, name, form, **{param: value})


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, qualname", [
    ([(1, None)], "list"), ([], "list"), (None, "NoneType"),
    (types.MappingProxyType({}), "mappingproxy"), (collections.ChainMap({}), "ChainMap"),
    (frozenset(), "frozenset"),
])
def test_non_dicts_refused(form, value, qualname):
    raises_exactly(TypeError, "argument 'prs_by_employee_id': "
                   f"'{qualname}' object cannot be converted to 'PyDict'",
                   invoke, "PeerRank", form, prs_by_employee_id=value)


# ---------------------------------------------------------------- order and rewriting


@pytest.mark.parametrize("name, args, exc_type, message", [
    ("Review", ("x", 1, -1, 1.0, "a", None, "s", "t", "u"), TypeError,
     "argument 'date': 'str' object cannot be converted to 'PyDate'"),
    ("Review", (D, 1, -1, 1.0, "a", None, "s", "t", "u"), TypeError,
     "argument 'cycle': 'int' object cannot be converted to 'PyDate'"),
    ("Review", (D, D, -1, 1.0, "a", None, "s", "t", "u"), OverflowError,
     "out of range integral type conversion attempted"),
    ("Review", (D, D, 1, 2, 3, 4, 1.0, "t", Raiser(ValueError("late"))), TypeError,
     "argument 'teamwork': must be real number, not str"),
    ("PeerRankScoreData", (-1, "x", "s", "t", "u"), OverflowError,
     "out of range integral type conversion attempted"),
    ("PeerRankScoreData", (1, "x", "s", "t", "u"), TypeError,
     "argument 'date': 'str' object cannot be converted to 'PyDate'"),
    ("PeerRankScoreData", (1, D, 1.0, 2.0, None), TypeError,
     "argument 'aggregate': must be real number, not NoneType"),
    ("process_date", ((), "x"), TypeError,
     "argument 'reviews_list': 'tuple' object cannot be converted to 'PyList'"),
    ("process_date", ([None], "x"), TypeError,
     "argument 'date': 'str' object cannot be converted to 'PyDate'"),
    ("get_trend_type_values", ((), "x"), TypeError,
     "argument 'prs_values': 'tuple' object cannot be converted to 'PyList'"),
    ("get_trend_type_values", ([], "x"), TypeError,
     "argument 'threshold': must be real number, not str"),
])
def test_first_failing_argument_is_reported(name, args, exc_type, message):
    raises_exactly(exc_type, message, target(name), *args)


def test_later_arguments_are_not_converted_after_a_failure():
    later = Floaty(1.0)
    with pytest.raises(OverflowError):
        velkor.Review(D, D, 1, 2, U32_MAX + 1, 4, later, later, later)
    with pytest.raises(TypeError):
        velkor.PeerRankScoreData(1, None, later, later, later)
    with pytest.raises(TypeError):
        velkor.get_trend_type_values((later,), later)
    assert later.calls == 0


CONVERTED_PARAMS = [(n, p) for n, p in INT_PARAMS] + [(n, p) for n, p in FLOAT_PARAMS] \
    + [("get_trend_type_values", "threshold")]


def chained_type_error():
    root = ValueError("root cause")
    try:
        raise TypeError("inner text") from root
    except TypeError as exc:
        return exc, root


@pytest.mark.parametrize("name, param", CONVERTED_PARAMS)
def test_type_error_rewritten_with_the_original_cause(name, param):
    inner, root = chained_type_error()
    with pytest.raises(TypeError) as info:
        invoke(name, "keyword", **{param: Raiser(inner)})
    exc = info.value
    assert type(exc) is TypeError
    assert exc is not inner
    assert str(exc) == f"argument '{param}': inner text"
    assert exc.__cause__ is root


@pytest.mark.parametrize("name, param", CONVERTED_PARAMS)
def test_type_error_without_cause_gets_none(name, param):
    plain = TypeError("no cause")
    with pytest.raises(TypeError) as info:
        invoke(name, "positional", **{param: Raiser(plain)})
    assert str(info.value) == f"argument '{param}': no cause"
    assert info.value.__cause__ is None


class MyTypeError(TypeError):
    pass


@pytest.mark.parametrize("name, param", CONVERTED_PARAMS)
@pytest.mark.parametrize("make", [lambda: MyTypeError("subclass"), lambda: ValueError("value"),
                                  lambda: ZeroDivisionError("zero"), lambda: KeyError("key")])
def test_other_conversion_errors_pass_unchanged(name, param, make):
    original = make()
    with pytest.raises(BaseException) as info:
        invoke(name, "positional", **{param: Raiser(original)})
    assert info.value is original
    assert str(info.value) == str(make())

"""Small shared pieces for the tests of velkor's Python surface."""

import datetime
import math
import struct
import subprocess
import sys
import textwrap

import pytest

import velkor

D = datetime.date(2024, 1, 1)
D2 = datetime.date(2024, 5, 1)
U32_MAX = 4294967295

NATIVE_NOTICE = r"src/[\w./-]+:\d+:\d+"


def panic_class():
    """The class of the module's panic exception, which it does not export."""
    try:
        velkor.get_trend_type_values([], 0)
    except BaseException as exc:  # noqa: B036
        return type(exc)
    raise AssertionError("no panic")


PANIC = panic_class()


def catch(func, *args, **kwargs):
    """The exception, of whatever class, that the call raises."""
    with pytest.raises(BaseException) as info:
        func(*args, **kwargs)
    return info.value


def bits(x):
    """The eight bytes of a double, for exact comparisons (NaN and -0.0 included)."""
    return struct.pack("<d", x)


def assert_same_float(actual, expected):
    assert type(actual) is float
    assert bits(actual) == bits(expected), (actual, expected)


class Index:
    """An object that converts to an integer through ``__index__`` only."""

    def __init__(self, value, action=None):
        self.value = value
        self.action = action
        self.calls = 0

    def __index__(self):
        self.calls += 1
        action, self.action = self.action, None
        if action is not None:
            action()
        return self.value


class Floaty:
    """An object that converts to a float through ``__float__`` only."""

    def __init__(self, value, action=None):
        self.value = value
        self.action = action
        self.calls = 0

    def __float__(self):
        self.calls += 1
        action, self.action = self.action, None
        if action is not None:
            action()
        return self.value


class Raiser:
    """Raises the given exception from both numeric conversions."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


def review(id, to_member_id, skill=0.0, teamwork=0.0, aggregate=0.0, *,
           from_member_id=1, content_type_id=1, cycle=D, date=D):
    return velkor.Review(date, cycle, content_type_id, from_member_id,
                         to_member_id, id, skill, teamwork, aggregate)


def score(to_member_id, skill=0.0, teamwork=0.0, aggregate=0.0, date=D):
    return velkor.PeerRankScoreData(to_member_id, date, skill, teamwork, aggregate)


def pair_engine():
    """An engine where reviewer 1 rated members 2 and 3 in one group.

    Returns (engine, reviews); with bounds 0..100 in skill the one pair gives
    member 2 a skill change of +1.0 and member 3 one of -1.0.
    """
    engine = velkor.PeerRank(
        {1: score(1, 50.0), 2: score(2, 55.0), 3: score(3, 45.0)},
        min_skill=0.0, max_skill=100.0)
    reviews = [review(10, 2, 80.0, 1.0, 1.0), review(11, 3, 60.0, 1.0, 1.0)]
    return engine, reviews


def one_row(**review_kwargs):
    """The single ExplodedRow of a two-review group."""
    engine = velkor.PeerRank({})
    first = dict(id=10, to_member_id=2, skill=80.0)
    second = dict(id=11, to_member_id=3, skill=60.0)
    first.update(review_kwargs)
    second.update(review_kwargs)
    _, rows = engine.process_date([review(**first), review(**second)], D)
    assert len(rows) == 1
    return rows[0]


def some_change():
    """A change object taken from the deltas of a processed record."""
    engine, reviews = pair_engine()
    records, _ = engine.process_date(reviews, D)
    return records[0].deltas[0]


def delta_class():
    return type(some_change())


def score_fields(rec):
    return (rec.to_member_id, rec.date, bits(rec.skill), bits(rec.teamwork),
            bits(rec.aggregate), [change_fields(c) for c in rec.deltas])


def change_fields(change):
    return (change.survey_request_id, change.to_member_id, change.date,
            bits(change.skill), bits(change.teamwork), bits(change.aggregate))


def row_fields(row):
    return [bits(v) if isinstance(v, float) else v for v in row.to_list()]


def run_python(code, timeout=60):
    """Runs code in a fresh interpreter process; returns the completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout)


def cbrt(x):
    return math.cbrt(x)

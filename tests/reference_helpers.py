"""Bit-exact comparison helpers shared by the differential tests."""

from __future__ import annotations

import datetime
import math
import struct
from typing import Any


def canon(value: Any) -> Any:
    """A comparable form in which floats count by their bits (signed zeros included) and the
    exact type of every value counts (an int is not a float, a datetime is not a date).

    Every NaN counts as the same value: which operand's NaN (sign and payload) an addition
    of two NaNs returns is not fixed by IEEE 754 and depends on how the compiler orders the
    operands of a commutative operation, so it is no property of the computation."""
    if type(value) is float:
        if math.isnan(value):
            return ("float", "nan")
        return ("float", struct.pack("<d", value))
    if type(value) is int:
        return ("int", value)
    if type(value) is datetime.date:
        return ("date", value.year, value.month, value.day)
    if isinstance(value, (list, tuple)):
        return [canon(v) for v in value]
    raise TypeError(f"unexpected value {value!r} of type {type(value).__name__}")


def delta_fields(d: Any) -> list[Any]:
    return [d.survey_request_id, d.to_member_id, d.teamwork, d.skill, d.aggregate, d.date]


def score_fields(s: Any) -> list[Any]:
    """All fields of a score record (module or model), deltas in order."""
    return [
        s.to_member_id, s.date, s.skill, s.teamwork, s.aggregate,
        [delta_fields(d) for d in s.deltas],
    ]


def assert_bits_equal(actual: Any, expected: Any, what: str = "value") -> None:
    a, e = canon(actual), canon(expected)
    if a != e:
        raise AssertionError(f"{what} differs:\n  module: {actual!r}\n  model:  {expected!r}")

"""Reference model of the trend classification.

Every arithmetic step is one IEEE double operation (Python floats are IEEE
doubles and Python never fuses a multiply with an add), in the order used by
the native code.
"""

from __future__ import annotations

from collections.abc import Sequence

FAST_SPAN = 12
SLOW_SPAN = 26
SIGNAL_SPAN = 9


def decay_factor(span: int) -> float:
    """c = 1 - alpha with alpha = 2 / (span + 1), evaluated as 1.0 + (-2.0 / (span + 1.0))."""
    return 1.0 + (-2.0 / (float(span) + 1.0))


def power_square_multiply(c: float, i: int) -> float:
    """c ** i by square-and-multiply from the lowest bit of i upward (i >= 1)."""
    r = c if i & 1 else 1.0
    b = c
    i >>= 1
    while i:
        b = b * b
        if i & 1:
            r = r * b
        i >>= 1
    return r


def exponential_moving_average(values: Sequence[float], span: int) -> list[float]:
    """Exponentially weighted mean with normalised weights over all values so far.

    y[i] = sum_k c^k x[i-k] / sum_k c^k, with the numerator carried by Horner's
    rule and the weight c^i computed afresh for every i. An empty series raises
    IndexError (x[0] is read unconditionally).
    """
    x = [float(v) for v in values]
    first = x[0]
    y = [first]
    n = len(x)
    if n == 1:
        return y
    c = decay_factor(span)
    num = first * c + x[1]
    den = 1.0 + c
    y.append(num / den)
    for i in range(2, n):
        w = power_square_multiply(c, i)
        num = num * c + x[i]
        den = den + w
        y.append(num / den)
    return y


def macd_signal(values: Sequence[float]) -> list[float]:
    """Signal line: span-9 average of (span-12 average - span-26 average)."""
    fast = exponential_moving_average(values, FAST_SPAN)
    slow = exponential_moving_average(values, SLOW_SPAN)
    difference = [f - s for f, s in zip(fast, slow)]
    return exponential_moving_average(difference, SIGNAL_SPAN)


def label(signal_value: float, threshold: float) -> int:
    t = threshold
    if signal_value > t:
        return 1
    if -t > signal_value:
        return -1
    return 0


def labels_from_signal(signal: Sequence[float], threshold: float) -> list[int]:
    t = float(threshold)
    return [label(s, t) for s in signal]


def trend_type_values(values: Sequence[float], threshold: float) -> list[int]:
    """Labels 1 (rising), -1 (falling) or 0 (flat) for every position."""
    return labels_from_signal(macd_signal(values), threshold)

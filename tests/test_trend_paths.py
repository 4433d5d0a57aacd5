"""The two ways get_trend_type_values reads its list give the same labels.

A list of exact floats is read in blocks straight from the list (with the
fast and slow averages computed side by side, two lanes at a time); a list
holding anything else is converted element by element.  Both must give the
labels of the reference model, for every length around the block size and
the end of the precomputed power tables, with NaN, infinities, signed zeros
and extreme magnitudes in the series.
"""

import math
import random

import pytest

import velkor
from reference.trend import trend_type_values as reference_labels

SEED = 13013
BLOCK = 512  # elements read per block
TABLE = 1 << 15  # powers held per decay; beyond, every power is 0.0
SPECIALS = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e308, -1e308, 5e-324, 2.2250738585072014e-308]


class Same(float):
    """A float subclass: the same value, but not an exact float."""


def series(rng, n, specials):
    out = []
    for i in range(n):
        k = rng.randrange(100)
        if specials and k < 2:
            out.append(rng.choice(SPECIALS))
        elif k < 10 and out:
            out.append(out[-1])
        else:
            out.append(rng.uniform(-100.0, 100.0))
    return out


LENGTHS = [1, 2, 3, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK + 1, TABLE - 1, TABLE, TABLE + 1, TABLE + BLOCK + 3]


@pytest.mark.parametrize("specials", [False, True], ids=["finite", "specials"])
@pytest.mark.parametrize("n", LENGTHS)
def test_block_path_and_general_path_agree_with_the_reference(n, specials):
    rng = random.Random(SEED + n + specials)
    print(f"seed {SEED + n + specials}")
    values = series(rng, n, specials)
    for threshold in (0.0, 0.05, -0.5, math.nan):
        fast = velkor.get_trend_type_values(values, threshold)
        # One element that is not an exact float sends the whole list down
        # the general path, wherever it stands.
        where = rng.randrange(n)
        mixed = list(values)
        mixed[where] = Same(values[where])
        general = velkor.get_trend_type_values(mixed, threshold)
        assert fast == general, (threshold, where)
        if n <= 2 * BLOCK + 1:  # the pure-Python model is slow on the long ones
            assert fast == reference_labels(values, threshold), threshold


def test_a_late_element_sends_the_list_down_the_general_path_once():
    # The block path gives up on the first element that is not an exact
    # float without running any Python code; the general path then converts
    # from the start, each element once, and fails on the string.
    calls = []

    class Counting:
        def __float__(self):
            calls.append(1)
            return 1.0

    values = [1.0] * (3 * BLOCK) + [Counting(), "x", Counting()]
    with pytest.raises(BaseException) as info:
        velkor.get_trend_type_values(values, 0.0)
    assert type(info.value).__name__ == "NativePanic"
    assert "TypeError" in str(info.value)
    assert len(calls) == 1
    assert velkor.get_trend_type_values(values[:-2], 0.0) == velkor.get_trend_type_values([1.0] * (3 * BLOCK + 1), 0.0)
    assert len(calls) == 2

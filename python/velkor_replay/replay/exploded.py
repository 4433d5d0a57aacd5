"""A date's compared pairs (the engine's rows) as one Arrow batch."""

from __future__ import annotations

import datetime as dt
from collections.abc import Sequence
from itertools import chain
from operator import itemgetter

import numpy as np
import pyarrow as pa
import velkor

from ..layout import EXPLODED_SCHEMA, WEIGHT_COLUMNS

_I = pa.int64()
_F = pa.float64()
_D = pa.date32()

_ROW_TO_LIST = velkor.ExplodedRow.to_list
_WEIGHT_SLICE = 1 << 16

class _DayObjects:
    """Days since 1970-01-01 to ``datetime.date``, one object per distinct day."""

    def __init__(self) -> None:
        self.cache: dict[int, dt.date] = {}

    def __call__(self, days: int) -> dt.date:
        d = self.cache.get(days)
        if d is None:
            d = self.cache[days] = _EPOCH + dt.timedelta(days=days)
        return d


_EPOCH = dt.date(1970, 1, 1)


def _repeat(value: pa.Array, n: int) -> pa.Array:
    # A constant column without n Python objects (``value`` holds the one value).
    return pa.repeat(value[0], n)


#: The twelve weights of a row's to_list() (they are its last fields, in WEIGHT_COLUMNS order).
_ROWWEIGHT_COLUMNS = itemgetter(slice(-len(WEIGHT_COLUMNS), None))


def _pair_positions(keys: Sequence[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """The positions of the two reviews of every pair the engine forms, in its row order.

    ``keys`` are one date's cycle, content_type_id and from_member_id in passing
    order; the engine pairs the reviews of each run of equal keys, (i, j) for
    i < j in lexicographic order.
    """
    n = keys[0].size
    change = np.zeros(n, dtype=bool)
    if n:
        change[0] = True
    for k in keys:
        change[1:] |= k[1:] != k[:-1]
    starts = np.flatnonzero(change)
    lengths = np.diff(np.append(starts, n))
    run_start = np.repeat(starts, lengths)
    run_len = np.repeat(lengths, lengths)
    local = np.arange(n) - run_start
    count = run_len - 1 - local  # pairs in which the review comes first
    first = np.repeat(np.arange(n), count)
    total = int(count.sum())
    offset = np.arange(total) - np.repeat(np.cumsum(count) - count, count)
    return first, first + 1 + offset


def _exploded_batch(org_col: pa.Array, rows: list[velkor.ExplodedRow], day: dt.date,
                    columns: Sequence[np.ndarray]) -> pa.RecordBatch:
    """The exploded rows of one date as a batch.

    The ids, the reviewer, the content type and the cycle of every row come from
    the date's reviews (``columns``: cycle days, content_type_id, from_member_id,
    to_member_id, id in passing order) by the engine's pairing rule; only the
    twelve weights are read from the row objects.
    """
    n = len(rows)
    if n == 0:
        return pa.RecordBatch.from_pylist([], EXPLODED_SCHEMA)
    cycles, content, reviewer, reviewed, ids = columns
    first, second = _pair_positions((cycles, content, reviewer))
    if first.size != n or (rows[0].id_1, rows[0].id_2, rows[-1].id_1, rows[-1].id_2) != (
            int(ids[first[0]]), int(ids[second[0]]), int(ids[first[-1]]), int(ids[second[-1]])):
        raise RuntimeError("the engine's exploded rows do not follow the pairing of the reviews")
    def picked(values: np.ndarray, at: np.ndarray, dtype: type) -> pa.Array:
        return pa.array(values[at].astype(dtype, copy=False))

    arrays: list[pa.Array] = [
        _repeat(org_col, n), pa.array(np.arange(n, dtype=np.int64)),
        picked(content, first, np.int64), picked(reviewer, first, np.int64),
        _repeat(pa.array([day], _D), n),
        picked(cycles, first, np.int32).view(_D),
        picked(ids, first, np.int64), picked(ids, second, np.int64),
        picked(reviewed, first, np.int64), picked(reviewed, second, np.int64),
    ]
    del first, second
    # One call per row object (its to_list(), weights last), the weights gathered
    # straight into float64 blocks: far cheaper than a getattr per weight. The
    # rows go in slices, each turned into the weight columns at once, so that the
    # row-major weights of one slice only are held beside the columns.
    width = len(WEIGHT_COLUMNS)
    weights = np.empty((width, n))
    for lo in range(0, n, _WEIGHT_SLICE):
        hi = min(n, lo + _WEIGHT_SLICE)
        block = np.fromiter(
            chain.from_iterable(map(_ROWWEIGHT_COLUMNS, map(_ROW_TO_LIST, rows[lo:hi]))),
            dtype=np.float64, count=width * (hi - lo))
        weights[:, lo:hi] = block.reshape(hi - lo, width).T
        del block
    arrays.extend(pa.array(column) for column in weights)
    return pa.RecordBatch.from_arrays(arrays, schema=EXPLODED_SCHEMA)


#: Rows whose weights are gathered at a time by :func:`_exploded_batch`.

"""Percentile ranks of scores within an organisation.

A raw score runs far outside 0-100 once reviews accumulate, so people read a member's
place among the others instead: the percentile rank, the share of the organisation's
members scoring below the member plus half of those scoring the same (the member
included), times 100. The lowest of ten distinct scores is at 5, the highest at 95;
everyone ties at 50 in an organisation of equal scores. ``-0.0`` and ``0.0`` tie.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

__all__ = ["percentile_ranks"]


def percentile_ranks(scores: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The percentile rank of each score among ``scores`` (one organisation's members).

    NaN scores get NaN and do not count among the others.
    """
    values = np.asarray(scores, dtype=np.float64)
    out = np.full(values.shape, np.nan, dtype=np.float64)
    known = ~np.isnan(values)
    ranked = np.sort(values[known])
    n = ranked.size
    if n:
        below = np.searchsorted(ranked, values[known], side="left")
        upto = np.searchsorted(ranked, values[known], side="right")
        out[known] = (below + upto) * 50.0 / n
    return out

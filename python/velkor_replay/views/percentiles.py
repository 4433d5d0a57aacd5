"""Percentiles of scores within an organisation.

A raw score runs far outside 0-100 once reviews accumulate, so people read a member's
place among the others instead: its *percentile*, the share of the other members of
its organisation with a lower score, a tie counting half, in percent: 100 for the best,
0 for the worst, 50 for the middle (100 for a member alone). ``-0.0`` and ``0.0`` tie.
The views, the audit views and the report all use this one definition.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

__all__ = ["percentile_ranks"]


def percentile_ranks(scores: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Per score of ``scores`` (one organisation's members), the percentage of the others
    that are lower, a tie counting half; NaN for a NaN score, which counts for no one."""
    values = np.asarray(scores, dtype=np.float64)
    out = np.full(values.shape, np.nan, dtype=np.float64)
    known = ~np.isnan(values)
    present = np.sort(values[known])
    n = present.size
    if n == 0:
        return out
    if n == 1:
        out[known] = 100.0
        return out
    lower = np.searchsorted(present, values[known], side="left")
    ties = np.searchsorted(present, values[known], side="right") - lower - 1
    out[known] = 100.0 * (lower + 0.5 * ties) / (n - 1)
    return out

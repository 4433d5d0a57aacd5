"""Plain-Python reference model of velkor.

Slow, literal implementations of the Peer Rank engine and of the trend
classification, written operation by operation in the same order as the
native code so that every result can be compared bit for bit.
"""

from reference.engine import (
    RefBounds,
    RefDelta,
    RefPeerRank,
    RefReview,
    RefRow,
    RefScore,
    from_velkor_review,
    from_velkor_row,
    from_velkor_score,
    to_velkor_review,
    to_velkor_score,
)
from reference.trend import exponential_moving_average, trend_type_values

__all__ = [
    "RefBounds",
    "RefDelta",
    "RefPeerRank",
    "RefReview",
    "RefRow",
    "RefScore",
    "exponential_moving_average",
    "from_velkor_review",
    "from_velkor_row",
    "from_velkor_score",
    "to_velkor_review",
    "to_velkor_score",
    "trend_type_values",
]

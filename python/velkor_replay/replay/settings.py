"""The settings of a replay, checked when they are made."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from ..errors import UsageError
from ..layout import BOUND_NAMES, DEFAULT_MAX_COMPARISONS, DEFAULT_THRESHOLD, DIMENSIONS


@dataclass
class Settings:
    """The settings of a replay; a store keeps them and compares them on ``--append``.

    ``bounds`` holds the six engine bounds as given (0.0 for any not given; a
    mapping with fewer names is completed). Refused with :class:`UsageError`:
    an unknown bound name, a NaN or infinite bound, a minimum above its maximum, a NaN or
    negative ``threshold``, a ``rank_by`` that is not a dimension,
    ``max_comparisons`` below 1, a ``rating_scale`` that is not two finite numbers,
    the lower first.

    ``rating_scale`` (low, high): the scale the ratings are given on, mapped onto 0 to
    100 before the engine sees them (:func:`rescaled`); None: the ratings as given.
    """

    bounds: dict[str, float] = field(default_factory=dict)
    threshold: float = DEFAULT_THRESHOLD
    keep_file_order: bool = False
    rank_by: str = "aggregate"
    max_comparisons: int = DEFAULT_MAX_COMPARISONS
    rating_scale: tuple[float, float] | None = None

    def __post_init__(self) -> None:
        unknown = sorted(set(self.bounds) - set(BOUND_NAMES))
        if unknown:
            raise UsageError(f"unknown bound(s) {', '.join(unknown)}; "
                             f"expected {', '.join(BOUND_NAMES)}")
        full: dict[str, float] = {}
        for name in BOUND_NAMES:
            value = self.bounds.get(name, 0.0)
            try:
                value = float(value)
            except (TypeError, ValueError):
                raise UsageError(f"bound {name} must be a number, not {value!r}") from None
            if math.isnan(value):
                raise UsageError(f"bound {name} is NaN; give a number")
            if math.isinf(value):
                # The engine would take it, but the range of the dimension is then
                # infinite (or NaN): no reviewer weighs more than another and no
                # comparison is surprising, or every score becomes NaN.
                raise UsageError(f"bound {name} is {value!r}; give a finite number "
                                 "(the scale of the ratings)")
            full[name] = value
        self.bounds = full
        for dim in DIMENSIONS:
            lo, hi = full[f"min_{dim}"], full[f"max_{dim}"]
            if lo > hi:
                raise UsageError(f"min_{dim} ({lo!r}) is above max_{dim} ({hi!r}); "
                                 "give the minimum first")
        try:
            self.threshold = float(self.threshold)
        except (TypeError, ValueError):
            raise UsageError(f"threshold must be a number, not {self.threshold!r}") from None
        if math.isnan(self.threshold) or self.threshold < 0.0:
            raise UsageError(f"threshold must be 0 or more, not {self.threshold!r}")
        if self.rank_by not in DIMENSIONS:
            raise UsageError(f"rank_by must be one of {', '.join(DIMENSIONS)}, "
                             f"not {self.rank_by!r}")
        if isinstance(self.max_comparisons, bool) or not isinstance(self.max_comparisons, int) \
                or self.max_comparisons < 1:
            raise UsageError(f"max_comparisons must be a whole number of 1 or more, "
                             f"not {self.max_comparisons!r}")
        self.keep_file_order = bool(self.keep_file_order)
        if self.rating_scale is not None:
            self.rating_scale = checked_scale(self.rating_scale)


#: What :func:`rescaled` maps a rating scale onto.
RESCALED = 100.0


def checked_scale(scale: object) -> tuple[float, float]:
    """``scale`` as (low, high): two finite numbers, low below high (else UsageError)."""
    try:
        low, high = (float(x) for x in scale)  # type: ignore[attr-defined]
    except (TypeError, ValueError):
        raise UsageError(f"rating scale must be two numbers LOW HIGH, not {scale!r}") from None
    if not (math.isfinite(low) and math.isfinite(high)) or not low < high:
        raise UsageError(f"rating scale {low!r} to {high!r}: give two finite numbers, the "
                         "lower first")
    return low, high


def rescaled(ratings: np.ndarray, scale: tuple[float, float]) -> np.ndarray:
    """Ratings on the scale (low, high) mapped linearly onto 0 to 100.

    Each rating r becomes ``((r - low) * 100.0) / (high - low)``: three IEEE double
    operations in that order, each rounded once (so the same ratings always give the
    same values, bit for bit); low gives 0.0 and high gives 100.0 whenever
    ``(high - low) * 100.0`` is exact, as it is for every scale of whole numbers.
    """
    low, high = scale
    span = high - low
    out: np.ndarray = ((np.asarray(ratings, dtype=np.float64) - low) * RESCALED) / span
    return out

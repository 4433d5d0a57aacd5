"""The names and Arrow layouts that every layer shares: the three dimensions, the
engine's six bounds, the default settings and the schemas of the result tables."""

from __future__ import annotations

import pyarrow as pa

DIMENSIONS: tuple[str, ...] = ("skill", "teamwork", "aggregate")
BOUND_NAMES: tuple[str, ...] = (
    "min_skill", "max_skill", "min_teamwork", "max_teamwork", "min_aggregate", "max_aggregate",
)
DEFAULT_THRESHOLD = 0.5
DEFAULT_MAX_COMPARISONS = 10_000_000

#: The words of the trend labels: 1 rising, -1 falling, 0 flat.
TREND_NAMES = {1: "rising", -1: "falling", 0: "flat"}

_ORG = pa.field("organisation_id", pa.string())
_I = pa.int64()
_F = pa.float64()
_D = pa.date32()

#: One row per updated member per date, in the order of the engine's new records.
SCORE_SCHEMA = pa.schema([
    _ORG, ("date", _D), ("to_member_id", _I),
    ("skill", _F), ("teamwork", _F), ("aggregate", _F),
    ("skill_change", _F), ("teamwork_change", _F), ("aggregate_change", _F),
    ("changes", _I),
    ("skill_trend", _I), ("teamwork_trend", _I), ("aggregate_trend", _I),
])
#: One row per change (the engine's ``deltas``), ``position`` counting from 0 within a score row.
CHANGE_SCHEMA = pa.schema([
    _ORG, ("date", _D), ("to_member_id", _I), ("position", _I), ("survey_request_id", _I),
    ("skill", _F), ("teamwork", _F), ("aggregate", _F),
])
#: One row per member: final scores, rank (1 = highest in ``rank_by``), updates, trends.
MEMBER_SCHEMA = pa.schema([
    _ORG, ("to_member_id", _I), ("rank", _I), ("date", _D),
    ("skill", _F), ("teamwork", _F), ("aggregate", _F),
    ("updates", _I), ("initial", _I),
    ("skill_trend", _I), ("teamwork_trend", _I), ("aggregate_trend", _I),
])
WEIGHT_COLUMNS = tuple(f"{dim}_{what}" for dim in DIMENSIONS
                 for what in ("reviewer_weight", "spread_weight", "expectation_weight", "increment"))
#: One row per compared pair; ``row`` counts from 0 within its date (key: organisation, date, row).
EXPLODED_SCHEMA = pa.schema([
    _ORG, ("row", _I),
    ("content_type_id", _I), ("from_member_id", _I), ("date", _D), ("cycle", _D),
    ("id_1", _I), ("id_2", _I), ("to_member_id_1", _I), ("to_member_id_2", _I),
    *((name, _F) for name in WEIGHT_COLUMNS),
])
#: One row per processed date: the engine's bounds after it, its reviews and compared pairs.
DATE_SCHEMA = pa.schema([
    _ORG, ("date", _D), *((name, _F) for name in BOUND_NAMES), ("reviews", _I), ("rows", _I),
])

#: The engine's dead zone: a pair of ratings that differ by this much or less gives the
#: comparison a spread weight of 0.0, so it moves no score in that dimension.
DEAD_ZONE = 5.0

#: The columns that :func:`replay_organisation` reads from the canonical review table.
REVIEW_FIELDS = ("date", "cycle", "content_type_id", "from_member_id", "to_member_id", "id",
                 "skill", "teamwork", "aggregate")


def counted(n: int, word: str, plural: str | None = None) -> str:
    """``n`` and ``word``, the word plural unless ``n`` is 1: ``1 update``, ``2 updates``."""
    return f"{n} {word if n == 1 else (plural or word + 's')}"

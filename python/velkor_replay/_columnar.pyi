"""The replay's columnar path: the Peer Rank engine of :mod:`velkor` over Arrow columns.

Built with ``velkor`` from the same native core. Batches go in and out through
the Arrow PyCapsule protocol (``__arrow_c_array__``): ``pa.record_batch(batch)``
reads a :class:`Batch` without a copy.
"""

import datetime
from typing import Any, final

@final
class Batch:
    """Columns made by the engine: a struct array through ``__arrow_c_array__``."""

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...
    def __len__(self) -> int: ...

@final
class Engine:
    """One organisation's engine.

    ``scores``: a batch of ``to_member_id`` (integers) and ``skill``, ``teamwork``,
    ``aggregate`` (float64); ``bounds``: the six bounds in the order of
    ``velkor_replay.layout.BOUND_NAMES``.
    """

    def __new__(cls, scores: Any, bounds: tuple[float, float, float, float, float, float]) -> Engine: ...
    def process_date(self, reviews: Any, date: datetime.date, exploded: bool,
                     dead_pairs_of: int) -> tuple[Batch, Batch, Batch | None, int, int]:
        """One date's reviews (``cycle`` date32, ``content_type_id``, ``from_member_id``,
        ``to_member_id``, ``id`` integers, ``skill``, ``teamwork``, ``aggregate`` float64)
        in passing order: the new records (``index``, ``to_member_id``, the three scores,
        ``changes``), their changes (``to_member_id``, ``position``, ``survey_request_id``,
        the three changes), the compared pairs when ``exploded`` (``row``,
        ``content_type_id``, ``from_member_id``, ``cycle``, ``id_1``, ``id_2``,
        ``to_member_id_1``, ``to_member_id_2`` and the twelve weights), the number of
        pairs, and of those whose spread weights are zero in every dimension of the mask
        ``dead_pairs_of`` (bit 0 skill, 1 teamwork, 2 aggregate; 0 counts none)."""
    def index(self, ids: Any) -> Batch:
        """The dense index (column ``index``) of each ``to_member_id`` of ``ids``."""
    def ids(self) -> Batch:
        """The members in the order of their indexes (column ``to_member_id``)."""
    def bounds(self) -> tuple[float, float, float, float, float, float]: ...

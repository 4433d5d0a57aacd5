"""The replay's results streamed into a store, buffered and written in bulk.
"""

from __future__ import annotations

import datetime as dt
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from ..layout import (
    BOUND_NAMES,
)
from ..store._base import TABLES, Backend, conform

OUTPUT_TABLES = ("velkor_scores", "velkor_changes", "velkor_dates", "velkor_exploded_rows")


_FLUSH_ROWS = 100_000


_UNORDERED = ("velkor_scores", "velkor_changes")


def _joined(table: str, parts: list[pa.RecordBatch | pa.Table]) -> pa.Table:
    """``parts`` as one table of ``table``'s columns: joined, then conformed once (parts of
    different layouts are conformed one by one)."""
    whole = [p if isinstance(p, pa.Table) else pa.Table.from_batches([p]) for p in parts]
    try:
        joined = pa.concat_tables(whole)
    except pa.ArrowInvalid:
        return pa.concat_tables([conform(table, p) for p in whole])
    return conform(table, joined)


class StoreSink:
    """A replay sink that writes each date's results into the store (buffered, in bulk)."""

    def __init__(self, backend: Backend, exploded: bool) -> None:
        self.backend = backend
        self.exploded = exploded
        self._buffers: dict[str, list[pa.RecordBatch | pa.Table]] = {t: [] for t in OUTPUT_TABLES}
        self._rows = 0
        self._dates: list[list[Any]] = [[] for _ in TABLES["velkor_dates"].columns]

    def date(self, organisation_id: str, date: dt.date, scores: pa.RecordBatch,
             changes: pa.RecordBatch, bounds_after: dict[str, float],
             exploded: pa.RecordBatch | None, *, reviews: int, rows: int) -> None:
        self._buffers["velkor_scores"].append(scores)
        self._buffers["velkor_changes"].append(changes)
        n = scores.num_rows + changes.num_rows
        if self.exploded and exploded is not None:
            self._buffers["velkor_exploded_rows"].append(exploded)
            n += exploded.num_rows
        values = [organisation_id, date, *(float(bounds_after[b]) for b in BOUND_NAMES),
                  int(reviews), int(rows)]
        for column, value in zip(self._dates, values):
            column.append(value)
        self._rows += n + 1
        if self._rows >= _FLUSH_ROWS:
            self.flush()

    def make_room(self) -> None:
        """The rows handed to the store so far written (before a date of many rows)."""
        self.backend.settle()

    def flush(self) -> None:
        if self._dates[0]:
            spec = TABLES["velkor_dates"]
            self._buffers["velkor_dates"].append(pa.Table.from_arrays(
                [pa.array(c, type=pa.date32() if k == "date" else
                          pa.string() if k == "text" else
                          pa.float64() if k == "float" else pa.int64())
                 for c, (_, k) in zip(self._dates, spec.columns)],
                names=spec.column_names))
            self._dates = [[] for _ in spec.columns]
        for table in OUTPUT_TABLES:
            parts = self._buffers[table]
            if not parts:
                continue
            self._buffers[table] = []
            parts = [p for p in parts if p.num_rows]
            if parts:
                rows = _joined(table, parts)
                if table in _UNORDERED:
                    # The engine hands a date's members over in no particular order:
                    # rows written in key order go to the end of the table's b-tree.
                    rows = rows.take(pc.sort_indices(rows, [
                        (c, "ascending") for c in TABLES[table].primary_key]))
                self.backend.append(table, rows)
        self._rows = 0

"""One table of an export as a Parquet file, written in row groups of whole dates.

Rows are gathered until at least :data:`~velkor_replay.exports.ROW_GROUP_ROWS`
have come and a date ends, then written as one row group with
``pyarrow.parquet.ParquetWriter``: memory holds one row group (or the largest
date, if it is larger), never the whole history, and every date lies in one
row group, so a reader filtering on ``date`` skips the others. Floats are
float64 (every bit kept, -0.0 included), dates ``date32``, ids ``int64``.

A row group is encoded, compressed and written on a thread of the writer's own
(pyarrow releases the interpreter lock meanwhile) while the run computes the
next rows; the next group waits for it, so that at most one group is in
writing while the next one is gathered, and a failure of the write is raised
by the next write or by :meth:`ParquetTableWriter.close`.
"""

from __future__ import annotations

import threading
from typing import Any

import pyarrow as pa
import pyarrow.parquet as pq

__all__ = ["ParquetTableWriter"]

#: Integer columns whose values are all distinct (the exploded rows' numbering).
_DISTINCT = frozenset({"row"})


class ParquetTableWriter:
    """Writes rows of one schema to ``path`` in row groups of whole dates."""

    def __init__(self, path: str, schema: pa.Schema, row_group_rows: int = 1 << 16) -> None:
        self.path = path
        self.schema = schema
        self.row_group_rows = row_group_rows
        # Dictionary encoding for the columns with few distinct values (texts, dates,
        # ids); not for floats and the row numbers, nearly all distinct: the writer
        # holds a column's pages until it gives its dictionary up, which for a large
        # date costs more memory than the dictionary saves.
        dictionary = [f.name for f in schema
                      if not pa.types.is_floating(f.type) and f.name not in _DISTINCT]
        self._writer: Any = pq.ParquetWriter(path, schema, compression="zstd",
                                             use_dictionary=dictionary)
        self._parts: list[pa.Table] = []
        self._rows = 0
        self._writing: threading.Thread | None = None
        self._failed: BaseException | None = None

    def write(self, table: pa.Table, *, end_of_group: bool = True) -> None:
        if table.num_rows:
            self._parts.append(table)
            self._rows += table.num_rows
        if end_of_group and self._rows >= self.row_group_rows:
            self._flush()

    def _flush(self) -> None:
        if not self._rows:
            return
        # The parts are written as they are (one row group across their chunks):
        # joining them into one block first would hold the group twice.
        group = pa.concat_tables(self._parts)
        self._parts.clear()
        self._rows = 0
        self._wait()

        def write(group: pa.Table = group) -> None:
            try:
                self._writer.write_table(group, row_group_size=group.num_rows)
            except BaseException as exc:  # noqa: BLE001 - raised by the next write or close
                self._failed = exc

        del group
        self._writing = threading.Thread(target=write, name="velkor-replay Parquet",
                                         daemon=True)
        self._writing.start()

    def _wait(self) -> None:
        """Once the row group in writing is written; raise the failure of a write."""
        writing, self._writing = self._writing, None
        if writing is not None:
            try:
                writing.join()
            except BaseException:
                self._writing = writing   # (a Ctrl-C broke the wait off: still writing)
                raise
        if self._failed is not None:
            raise self._failed

    def close(self) -> None:
        self._flush()
        self._wait()
        self._writer.close()

    def abort(self) -> None:
        self._parts.clear()
        writing, self._writing = self._writing, None
        if writing is not None:
            try:
                writing.join()
            except BaseException:  # noqa: BLE001 - on the way out of a failed run
                return   # the file is the thread's to the end (its folder is discarded)
        self._writer.close()

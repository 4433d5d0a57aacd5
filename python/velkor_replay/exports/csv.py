"""One table of an export as a CSV file, written batch by batch with pyarrow.

UTF-8, a header line of the column names, ``\\n`` line ends, dates
``YYYY-MM-DD``. Floats are written as Python's ``repr`` writes them, the
shortest text that reads back to the same double (``-0.0``, ``1e-05``,
``nan`` and ``inf`` included), so a reader gets every bit back. A text value
is quoted only when it must be (it holds a comma, a quote or a line end).
"""

from __future__ import annotations

import io
import re
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv

__all__ = ["CsvTableWriter", "float_text"]

_NEEDS_QUOTES = r'[",\r\n]'


def float_text(column: pa.Array | pa.ChunkedArray) -> pa.Array:
    """A float64 column as the ``repr`` of each value (nulls stay null)."""
    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    if column.null_count:
        return pa.array([None if v is None else repr(v) for v in column.to_pylist()],
                        pa.string())
    return pa.array(list(map(repr, column.to_numpy(zero_copy_only=False).tolist())),
                    pa.string())


def _quoted(value: str | None) -> str:
    if value is None:
        return ""
    if re.search(_NEEDS_QUOTES, value) is None:
        return value
    return '"' + value.replace('"', '""') + '"'


class CsvTableWriter:
    """Writes rows of one schema to ``path``: header first, then each batch."""

    def __init__(self, path: str, schema: pa.Schema) -> None:
        self.path = path
        self.schema = schema
        self._floats = [i for i, f in enumerate(schema) if pa.types.is_floating(f.type)]
        self._texts = {i for i, f in enumerate(schema) if pa.types.is_string(f.type)}
        names = [f.name for f in schema]
        for n in names:
            if re.search(_NEEDS_QUOTES, n):
                raise ValueError(f"column name {n!r} cannot be written unquoted")
        self._file: Any = open(path, "wb")  # noqa: SIM115 - closed in close()/abort()
        self._file.write((",".join(names) + "\n").encode("utf-8"))

    def write(self, table: pa.Table, *, end_of_group: bool = True) -> None:
        n = table.num_rows
        if n == 0:
            return
        arrays = list(table.columns)
        for i in self._floats:
            arrays[i] = float_text(arrays[i])
        text = pa.Table.from_arrays(arrays, names=table.column_names)
        # Rows are written unquoted by pyarrow, except runs of rows in which some
        # text needs quotes: written here, quoting that text alone (pyarrow would
        # quote every text of them, the floats' text too).
        quoted = np.zeros(n, dtype=bool)
        for i in self._texts:
            hits = pc.match_substring_regex(table.column(i), _NEEDS_QUOTES)
            quoted |= np.asarray(hits.to_numpy(zero_copy_only=False), dtype=bool)
        if not quoted.any():
            runs = [(0, n, False)]
        else:
            cuts = (np.flatnonzero(quoted[1:] != quoted[:-1]) + 1).tolist()
            starts = [0, *cuts]
            runs = [(lo, hi, bool(quoted[lo])) for lo, hi in zip(starts, [*cuts, n])]
        for lo, hi, q in runs:
            if q:
                self._file.write(self._quoted_rows(text.slice(lo, hi - lo)))
            else:
                pacsv.write_csv(text.slice(lo, hi - lo), self._file, pacsv.WriteOptions(
                    include_header=False, quoting_style="none"))

    def _quoted_rows(self, text: pa.Table) -> bytes:
        """Rows as pyarrow writes them unquoted, each text that needs it quoted."""
        columns: list[list[str]] = []
        for i, col in enumerate(text.columns):
            if i in self._texts:
                columns.append([_quoted(v) for v in col.to_pylist()])
            else:   # (no such value holds a comma, a quote or a line end)
                out = io.BytesIO()
                pacsv.write_csv(pa.table({"v": col}), out, pacsv.WriteOptions(
                    include_header=False, quoting_style="none"))
                columns.append(out.getvalue().decode("utf-8").split("\n")[:-1])
        return "".join(",".join(row) + "\n" for row in zip(*columns)).encode("utf-8")

    def close(self) -> None:
        self._file.flush()
        self._file.close()

    def abort(self) -> None:
        self._file.close()

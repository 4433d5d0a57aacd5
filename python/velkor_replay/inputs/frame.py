"""In-memory input: a pandas DataFrame, a pyarrow Table or RecordBatch, or
records (``velkor.Review``, ``velkor.PeerRankScoreData`` or anything with the
same attributes). pandas is imported only when a DataFrame is given.

Rows are numbered from 1 in the order of the frame (not by its index).
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np
import pyarrow as pa

from ..errors import ReplayInputError
from . import _schema
from ._schema import Chunk, Origin

__all__ = ["is_frame", "read_records", "read_table"]

_SLICE = 1 << 20


def is_pandas(obj: object) -> bool:
    return type(obj).__module__.split(".")[0] == "pandas" and hasattr(obj, "columns")


def is_frame(obj: object) -> bool:
    return isinstance(obj, (pa.Table, pa.RecordBatch)) or is_pandas(obj)


def _series_values(series: Any) -> pa.Array | list[Any]:
    try:
        return pa.Array.from_pandas(series)
    except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError, OverflowError):
        return series.tolist()


def read_table(source: Any, wanted: Sequence[str], schema: pa.Schema, *,
               columns: Mapping[str, str] | None, date_format: str | None,
               organisation: object | None) -> tuple[pa.Table, Origin, bool]:
    mapping = _schema.check_mapping(columns, wanted)
    if is_pandas(source):
        display = "DataFrame"
        origin = Origin(display, "row", "row")
        present = [str(c) for c in source.columns]
        found = _schema.resolve_columns(present, wanted, mapping, origin, line=None, what="the DataFrame")
        n = len(source)
        values = {name: _series_values(source.iloc[:, i]) for name, i in found.items()}
        chunks: Iterable[Chunk] = [Chunk(values, np.arange(1, n + 1, dtype=np.int64))]
    else:
        display = "Table" if isinstance(source, pa.Table) else "RecordBatch"
        origin = Origin(display, "row", "row")
        present = list(source.schema.names)
        found = _schema.resolve_columns(present, wanted, mapping, origin, line=None, what=f"the {display}")
        chunks = _slices(source, found)
    headers = {name: present[i] for name, i in found.items()}
    table, has_org = _schema.build_table(chunks, origin, headers, wanted, schema,
                                         date_format=date_format, organisation=organisation)
    return table, origin, has_org


def _slices(source: pa.Table | pa.RecordBatch, found: Mapping[str, int]) -> Iterator[Chunk]:
    n = source.num_rows
    for start in range(0, n, _SLICE):
        part = source.slice(start, _SLICE)
        yield Chunk({name: part.column(i) for name, i in found.items()},
                    np.arange(start + 1, start + 1 + part.num_rows, dtype=np.int64))


def read_records(records: Iterable[Any], wanted: Sequence[str], schema: pa.Schema, *,
                 display: str, organisation: object | None) -> tuple[pa.Table, Origin, bool]:
    """Records as objects with one attribute per canonical column (one organisation)."""
    origin = Origin(display, "row", "row")
    try:
        items = list(records)
    except TypeError:
        raise ReplayInputError(display, f"{type(records).__name__} is neither a file, a table "
                                        "nor an iterable of records") from None
    cols: dict[str, list[Any]] = {name: [] for name in wanted}
    for number, item in enumerate(items, start=1):
        for name in wanted:
            try:
                cols[name].append(getattr(item, name))
            except AttributeError:
                raise origin.error(number, None, f"{type(item).__name__} is not a record "
                                                 f"(it has no attribute '{name}')") from None
    del items
    n = len(cols[wanted[0]])
    values = {name: _schema.as_arrow(v) for name, v in cols.items()}
    del cols
    chunk = Chunk(values, np.arange(1, n + 1, dtype=np.int64))
    return (*_finish(chunk, origin, wanted, schema, organisation), )


def _finish(chunk: Chunk, origin: Origin, wanted: Sequence[str], schema: pa.Schema,
            organisation: object | None) -> tuple[pa.Table, Origin, bool]:
    table, has_org = _schema.build_table([chunk], origin, {}, wanted, schema, date_format=None,
                                         organisation=organisation)
    return table, origin, has_org

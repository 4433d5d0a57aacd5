"""CSV and Parquet exports of a finished replay, each written all at once.

An export is one folder, ``NAME/``, holding one file per table and a marker:

- ``scores.<ext>``, ``changes.<ext>``, ``members.<ext>``, ``dates.<ext>`` and,
  with the exploded rows, ``exploded.<ext>`` (``<ext>`` is ``csv`` or
  ``parquet``), their columns those of the store's tables of the same names;
- ``velkor-export.json``: what the folder is (the format, the files, the
  version of velkor that wrote it). It tells a later run that the folder is
  the tool's own export, which it may replace; a folder without it, or with
  any other entry in it, is never replaced.

The folder is written under a temporary name beside ``NAME`` and put in place
with one rename (an existing export is swapped with the new one in one step,
``renameat2(RENAME_EXCHANGE)`` on Linux, and then removed), so after any
failure or kill the export is entirely the old one or entirely the new one.

Results stream in date by date (:class:`ExportSink`, a replay sink): CSV rows
are written as they come; Parquet is written in row groups of whole dates, so
memory holds at most one row group (about :data:`ROW_GROUP_ROWS` rows, or the
largest date if it has more), never the whole history.
"""

from __future__ import annotations

import datetime as dt
import json
import os
import stat
from collections.abc import Iterable, Mapping
from typing import Any

import pyarrow as pa

from ..errors import UsageError
from ..files import Pending, check_paths, digest, keep_mode_and_owner, not_shown_ours

__all__ = [
    "EXPORT_SUFFIXES",
    "MARKER",
    "TABLE_NAMES",
    "Export",
    "ExportSink",
    "check_export_folder",
    "export_format",
    "export_result",
    "write_export",
]

#: The suffixes that make ``-o PATH`` an export, and the format of each.
EXPORT_SUFFIXES = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet"}
#: The marker file of an export folder.
MARKER = "velkor-export.json"
#: The tables of an export, in the order they are listed.
TABLE_NAMES = ("scores", "changes", "members", "dates", "exploded")
#: Rows gathered before a Parquet row group is written (a row group holds whole dates).
ROW_GROUP_ROWS = 1 << 16

_EXT = {"csv": "csv", "parquet": "parquet"}


def export_format(target: str | os.PathLike[str], fmt: str | None = None) -> str | None:
    """The export format of ``target`` ("csv" or "parquet"), or None for a store.

    ``fmt`` ("sqlite", "csv" or "parquet", as ``--output-format``) decides;
    without it the suffix does (``.csv``, ``.parquet``, ``.pq``, case
    ignored, a trailing ``/`` allowed).
    """
    if fmt is not None:
        if fmt not in ("sqlite", "csv", "parquet"):
            raise UsageError(f"unknown output format {fmt!r} (expected sqlite, csv or parquet)")
        return None if fmt == "sqlite" else fmt
    path = os.fspath(target).rstrip("/" + os.sep)
    return EXPORT_SUFFIXES.get(os.path.splitext(path)[1].lower())


def _schemas() -> dict[str, pa.Schema]:
    from ..layout import (
        CHANGE_SCHEMA,
        DATE_SCHEMA,
        EXPLODED_SCHEMA,
        MEMBER_SCHEMA,
        SCORE_SCHEMA,
    )
    return {"scores": SCORE_SCHEMA, "changes": CHANGE_SCHEMA, "members": MEMBER_SCHEMA,
            "dates": DATE_SCHEMA, "exploded": EXPLODED_SCHEMA}


def _read_marker(folder: str) -> dict[str, Any] | None:
    try:
        with open(os.path.join(folder, MARKER), encoding="utf-8") as f:
            marker = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(marker, dict) or marker.get("velkor_export") != 1 \
            or not isinstance(marker.get("files"), dict):
        return None
    return marker


def _own_name(name: str) -> bool:
    stem, dot, ext = name.partition(".")
    return stem in _schemas() and ext in ("csv", "parquet")


def check_export_folder(folder: str, given: str | None = None) -> None:
    """Refuse (:class:`UsageError`) an existing ``folder`` that a run may not replace.

    It may be replaced only when it is an export of this tool (it has a valid
    marker) and holds nothing but files that the tool can show it wrote: each
    named as an export's tables are, and as its marker's SHA-256 of it says.
    Anything else in it is someone else's data, which an export never drops.
    """
    name = given or folder
    try:
        st = os.stat(folder)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode):
        raise UsageError(f"export {name} is a file; an export is written as a folder of "
                         f"that name: remove the file or give another name")
    marker = _read_marker(folder)
    if marker is None:
        raise UsageError(f"export {name} is a folder that is not an export of velkor-replay "
                         f"(it has no valid {MARKER}); refusing to replace it")
    foreign = not_shown_ours(folder, MARKER, marker.get("sha256"), _own_name)
    if foreign is not None:
        entry, why = foreign
        raise UsageError(f"export {name} holds {entry}, {why}; refusing to replace the "
                         f"folder (move it first)")


def _velkor_version() -> str:
    try:
        from importlib.metadata import version
        return version("velkor")
    except Exception:  # running from a checkout
        return "unknown"


class Export:
    """One export being written: a temporary folder swapped in by :meth:`commit`.

    ``target``: the export folder (``-o out.csv`` is the folder ``out.csv/``);
    ``fmt``: "csv" or "parquet" (default: from the suffix); ``exploded``: add
    ``exploded.<ext>``; ``with_organisation``: keep the ``organisation_id``
    column (False for an input without one); ``info``: plain values added
    to the marker (the settings of the replay, say). ``pending``: a
    :class:`velkor_replay.files.Pending` to join, so that the folder is put in
    place with the run's other files when the caller commits it; without it
    :meth:`commit` puts it in place.

    The paths are checked (:func:`velkor_replay.files.check_paths`) unless
    ``checked``; a caller that checked them with the run's inputs passes the
    resolved path and ``checked=True``. As a context manager: commit on
    success, discard on any exception.
    """

    def __init__(self, target: str | os.PathLike[str], fmt: str | None = None, *,
                 exploded: bool = False, with_organisation: bool = True,
                 info: Mapping[str, Any] | None = None, pending: Pending | None = None,
                 checked: bool = False) -> None:
        target = os.fspath(target)
        fmt = fmt or export_format(target)
        if fmt not in _EXT:
            raise UsageError(f"{target}: an export is csv or parquet, not {fmt!r}")
        if not checked:
            target = check_paths([], [("export", target)],
                                 check_folder=check_export_folder)["export"]
        self.target = os.path.abspath(target.rstrip("/" + os.sep) or target)
        self.fmt = fmt
        self.exploded = exploded
        self.info = dict(info or {})
        self.tables = [t for t in TABLE_NAMES if t != "exploded" or exploded]
        ext = _EXT[fmt]
        self.files = {t: f"{t}.{ext}" for t in self.tables}
        #: Where each table will be once the export is in place.
        self.paths = {t: os.path.join(self.target, n) for t, n in self.files.items()}
        schemas = _schemas()
        if not with_organisation:
            schemas = {t: s.remove(s.get_field_index("organisation_id"))
                       for t, s in schemas.items()}
        self.schemas = {t: schemas[t] for t in self.tables}
        self._own = pending is None
        self._pending = pending if pending is not None else Pending()
        self.tmp = self._pending.folder(self.target, check=self._before_swap)
        self._writers: dict[str, Any] = {}
        self._sinks: list[ExportSink] = []
        writer_type: Any
        try:
            if fmt == "csv":
                from .csv import CsvTableWriter
                writer_type = CsvTableWriter
                options: dict[str, Any] = {}
            else:
                from .parquet import ParquetTableWriter
                writer_type = ParquetTableWriter
                options = {"row_group_rows": ROW_GROUP_ROWS}
            for t in self.tables:
                self._writers[t] = writer_type(os.path.join(self.tmp, self.files[t]),
                                               self.schemas[t], **options)
        except BaseException:
            self.discard()
            raise
        self._closed = False

    # writing

    def write(self, table: str, data: pa.Table | pa.RecordBatch, *,
              end_of_group: bool = True) -> None:
        """Append rows to ``table`` (columns by name; extra columns ignored, integer
        widths cast). ``end_of_group``: the rows end a date, so a Parquet row
        group may end after them."""
        writer = self._writers.get(table)
        if writer is None:
            if table == "exploded":
                return
            raise KeyError(f"an export has no table {table!r}")
        writer.write(_conform(data, self.schemas[table]), end_of_group=end_of_group)

    def sink(self) -> ExportSink:
        """A replay sink that streams each date's results into this export."""
        sink = ExportSink(self)
        self._sinks.append(sink)
        return sink

    # finishing

    def close(self) -> None:
        """Finish every file and write the marker (the folder is then complete)."""
        if self._closed:
            return
        for sink in self._sinks:
            sink.flush()
        for w in self._writers.values():
            w.close()
        marker = {"velkor_export": 1, "format": self.fmt, "files": self.files,
                  "sha256": {n: digest(os.path.join(self.tmp, n)) for n in self.files.values()},
                  "velkor_version": _velkor_version(), **self.info}
        with open(os.path.join(self.tmp, MARKER), "w", encoding="utf-8") as f:
            json.dump(marker, f, indent=2, sort_keys=True, default=str)
            f.write("\n")
        self._closed = True

    def _before_swap(self, target: str) -> None:
        # Checked again right before the swap: the folder in the way must still
        # be the tool's. Files that stay give their mode and owner to the new ones.
        check_export_folder(target)
        for name in os.listdir(self.tmp):
            try:
                old = os.stat(os.path.join(target, name))
            except OSError:
                old = None
            keep_mode_and_owner(old, os.path.join(self.tmp, name))

    def commit(self) -> dict[str, str]:
        """Complete the export and (unless it joined a caller's ``pending``) put it in
        place; returns :attr:`paths`."""
        try:
            self.close()
        except BaseException:
            self.discard()
            raise
        if self._own:
            self._pending.commit()
        return dict(self.paths)

    def discard(self) -> None:
        """Drop what was written; the export in place (if any) stays as it was."""
        for w in self._writers.values():
            try:
                w.abort()
            except Exception:
                pass
        self._writers.clear()
        self._closed = True
        self._pending.discard()

    def __enter__(self) -> Export:
        return self

    def __exit__(self, kind: Any, exc: Any, tb: Any) -> None:
        if kind is None:
            self.commit()
        else:
            self.discard()


def _conform(data: pa.Table | pa.RecordBatch, schema: pa.Schema) -> pa.Table:
    if isinstance(data, pa.RecordBatch):
        data = pa.Table.from_batches([data])
    arrays = []
    for field in schema:
        col = data.column(field.name)
        if col.type != field.type:
            col = col.cast(field.type)
        arrays.append(col)
    return pa.Table.from_arrays(arrays, schema=schema)


class ExportSink:
    """A replay sink (``date(...)``, as the store's) that streams into an :class:`Export`.

    ``members(table)`` adds an organisation's members table once its replay
    is done (``OrgSummary.members``).
    """

    def __init__(self, export: Export) -> None:
        self.export = export
        self._dates: list[list[Any]] = [[] for _ in _schemas()["dates"]]
        self._bound_names = [f.name for f in _schemas()["dates"]][2:8]

    def date(self, organisation_id: str, date: dt.date, scores: pa.RecordBatch,
             changes: pa.RecordBatch, bounds_after: Mapping[str, float],
             exploded: pa.RecordBatch | None, *, reviews: int = 0, rows: int = 0) -> None:
        ex = self.export
        ex.write("scores", scores)
        ex.write("changes", changes)
        if exploded is not None:
            ex.write("exploded", exploded)
        values = [organisation_id, date, *(bounds_after[n] for n in self._bound_names),
                  reviews, rows]
        for column, value in zip(self._dates, values):
            column.append(value)
        if len(self._dates[0]) >= 4096:
            self.flush()

    def members(self, table: pa.Table) -> None:
        self.export.write("members", table)

    def flush(self) -> None:
        if not self._dates[0]:
            return
        schema = _schemas()["dates"]
        batch = pa.Table.from_arrays([pa.array(c, type=f.type)
                                      for c, f in zip(self._dates, schema)], schema=schema)
        self.export.write("dates", batch)
        for c in self._dates:
            c.clear()


def write_export(target: str | os.PathLike[str], tables: Mapping[str, pa.Table | None],
                 fmt: str | None = None, *, with_organisation: bool = True,
                 info: Mapping[str, Any] | None = None, pending: Pending | None = None,
                 checked: bool = False) -> dict[str, str]:
    """Write whole tables as one export (see :class:`Export`); returns the paths by table.

    ``tables`` maps "scores", "changes", "members", "dates" and optionally
    "exploded" to Arrow tables (a missing or None one is written empty, except
    "exploded", which is then left out). Rows are written in the order given;
    Parquet row groups hold whole dates (rows of one date stay in one group)
    when the table is in date order.
    """
    exploded = tables.get("exploded") is not None
    with Export(target, fmt, exploded=exploded, with_organisation=with_organisation,
                info=info, pending=pending, checked=checked) as ex:
        for name in ex.tables:
            data = tables.get(name)
            if data is None:
                continue
            for part in _date_groups(data):
                ex.write(name, part)
    return dict(ex.paths)


def export_result(result: Any, target: str | os.PathLike[str], fmt: str | None = None, *,
                  with_organisation: bool | None = None) -> dict[str, str]:
    """Write a finished :class:`velkor_replay.replay.ReplayResult` as an export.

    Its ``scores``, ``changes``, ``members``, ``dates`` and (if kept)
    ``exploded`` tables go to the folder ``target`` (see :class:`Export`).
    ``with_organisation`` defaults to keeping the ``organisation_id`` column
    unless the only organisation is ``""`` (an input without the column).
    Returns the paths by table.
    """
    if with_organisation is None:
        orgs = set(result.members.column("organisation_id").to_pylist()) | set(
            result.dates.column("organisation_id").to_pylist())
        with_organisation = orgs not in (set(), {""})
    tables = {"scores": result.scores, "changes": result.changes, "members": result.members,
              "dates": result.dates, "exploded": result.exploded}
    info: dict[str, Any] = {}
    settings = getattr(result, "settings", None)
    if settings is not None:
        info["settings"] = {"bounds": dict(settings.bounds), "threshold": settings.threshold,
                            "keep_file_order": settings.keep_file_order,
                            "rank_by": settings.rank_by}
    return write_export(target, tables, fmt, with_organisation=with_organisation, info=info)


def _date_groups(table: pa.Table) -> Iterable[pa.Table]:
    """``table`` in slices that each end where the date changes (one per run of a date)."""
    n = table.num_rows
    if n <= ROW_GROUP_ROWS or "date" not in table.column_names:
        yield table
        return
    import numpy as np

    days = table.column("date").cast(pa.int32()).to_numpy(zero_copy_only=False)
    cuts = (np.flatnonzero(days[1:] != days[:-1]) + 1).tolist()
    lo = 0
    for hi in [*cuts, n]:
        yield table.slice(lo, hi - lo)
        lo = hi

"""Writing a replay's results: an SQLite database (default), CSV files or Parquet files.

Every file is first written to a temporary file beside its target and renamed
onto the target only when all files of the run are complete, so a failed run
leaves no partial output behind and keeps any earlier output as it was.
"""

from __future__ import annotations

import contextlib
import csv
import datetime as dt
import json
import os
import sqlite3
import tempfile
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

import velkor

from ._replay import ReplayResult

__all__ = [
    "AtomicFiles",
    "CHANGE_COLUMNS",
    "EXPLODED_COLUMNS",
    "MEMBER_COLUMNS",
    "SCORE_COLUMNS",
    "output_paths",
    "write_results",
]

# Column name and kind: "date", "int", "float" or "text".
SCORE_COLUMNS: tuple[tuple[str, str], ...] = (
    ("date", "date"), ("to_member_id", "int"),
    ("skill", "float"), ("teamwork", "float"), ("aggregate", "float"),
    ("skill_change", "float"), ("teamwork_change", "float"), ("aggregate_change", "float"),
    ("changes", "int"),
    ("skill_trend", "int"), ("teamwork_trend", "int"), ("aggregate_trend", "int"),
)
CHANGE_COLUMNS: tuple[tuple[str, str], ...] = (
    ("date", "date"), ("to_member_id", "int"), ("position", "int"),
    ("survey_request_id", "int"),
    ("skill", "float"), ("teamwork", "float"), ("aggregate", "float"),
)
MEMBER_COLUMNS: tuple[tuple[str, str], ...] = (
    ("to_member_id", "int"), ("rank", "int"), ("date", "date"),
    ("skill", "float"), ("teamwork", "float"), ("aggregate", "float"),
    ("updates", "int"), ("initial", "int"),
    ("skill_trend", "int"), ("teamwork_trend", "int"), ("aggregate_trend", "int"),
)
EXPLODED_COLUMNS: tuple[tuple[str, str], ...] = (
    ("row", "int"),
    ("content_type_id", "int"), ("from_member_id", "int"), ("date", "date"), ("cycle", "date"),
    ("id_1", "int"), ("id_2", "int"), ("to_member_id_1", "int"), ("to_member_id_2", "int"),
    *((f"{dim}_{what}", "float")
      for dim in ("skill", "teamwork", "aggregate")
      for what in ("reviewer_weight", "spread_weight", "expectation_weight", "increment")),
)
RUN_COLUMNS: tuple[tuple[str, str], ...] = (("key", "text"), ("value", "text"))

_PRIMARY_KEYS = {
    "scores": ("date", "to_member_id"),
    "changes": ("date", "to_member_id", "position"),
    "members": ("to_member_id",),
    "exploded_rows": ("row",),
    "run_info": ("key",),
}


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class AtomicFiles:
    """Temporary files beside their targets, renamed onto the targets together on success."""

    def __init__(self) -> None:
        self._pending: list[tuple[str, str]] = []

    def temp_for(self, target: str | os.PathLike[str]) -> str:
        target = os.fspath(target)
        directory = os.path.dirname(os.path.abspath(target))
        os.makedirs(directory, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(target)}.",
                                   suffix=".tmp")
        os.close(fd)
        # mkstemp makes the file private; give it the mode a new file would get.
        os.chmod(tmp, 0o666 & ~_umask())
        self._pending.append((tmp, target))
        return tmp

    def commit(self) -> None:
        for tmp, target in self._pending:
            os.replace(tmp, target)
        self._pending.clear()

    def discard(self) -> None:
        for tmp, _ in self._pending:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)
        self._pending.clear()

    @contextlib.contextmanager
    def session(self) -> Iterator[AtomicFiles]:
        try:
            yield self
        except BaseException:
            self.discard()
            raise
        else:
            self.commit()


def _score_rows(result: ReplayResult) -> Iterator[tuple[Any, ...]]:
    for u in result.updates:
        yield (u.date, u.to_member_id, u.skill, u.teamwork, u.aggregate,
               u.skill_change, u.teamwork_change, u.aggregate_change, len(u.changes),
               u.skill_trend, u.teamwork_trend, u.aggregate_trend)


def _change_rows(result: ReplayResult) -> Iterator[tuple[Any, ...]]:
    for u in result.updates:
        for k, c in enumerate(u.changes):
            yield (u.date, u.to_member_id, k, c.survey_request_id, c.skill, c.teamwork, c.aggregate)


def _member_rows(result: ReplayResult) -> Iterator[tuple[Any, ...]]:
    for m in sorted(result.members.values(), key=lambda s: s.to_member_id):
        yield (m.to_member_id, m.rank, m.date, m.skill, m.teamwork, m.aggregate, m.updates,
               int(m.initial), m.skill_trend, m.teamwork_trend, m.aggregate_trend)


def _exploded_rows(rows: Sequence[velkor.ExplodedRow]) -> Iterator[tuple[Any, ...]]:
    for k, row in enumerate(rows):
        yield (k, *row.to_list())


def _run_rows(result: ReplayResult) -> Iterator[tuple[Any, ...]]:
    info: dict[str, object] = {
        "source": result.source,
        "reviews": result.reviews,
        "dates": len(result.dates),
        "first_date": result.dates[0].isoformat() if result.dates else "",
        "last_date": result.dates[-1].isoformat() if result.dates else "",
        "review_order": "file" if result.keep_file_order else "cycle, content_type_id, from_member_id",
        "threshold": repr(result.threshold),
        "rank_by": result.rank_by,
        "bounds": json.dumps(result.bounds),
        "velkor_version": _version(),
    }
    for key, value in info.items():
        yield (key, str(value))


def _version() -> str:
    try:
        from importlib.metadata import version
        return version("velkor")
    except Exception:  # not installed as a distribution (running from a checkout)
        return "unknown"


def _tables(result: ReplayResult, exploded: bool
            ) -> list[tuple[str, tuple[tuple[str, str], ...], Iterator[tuple[Any, ...]]]]:
    tables = [
        ("scores", SCORE_COLUMNS, _score_rows(result)),
        ("changes", CHANGE_COLUMNS, _change_rows(result)),
        ("members", MEMBER_COLUMNS, _member_rows(result)),
    ]
    if exploded:
        tables.append(("exploded_rows", EXPLODED_COLUMNS, _exploded_rows(result.exploded)))
    return tables


def _sqlite_type(kind: str) -> str:
    # Scores are stored without a declared type: a column declared REAL would
    # store -0.0 as the integer 0 and give back +0.0. Without a declared type
    # SQLite keeps every float as the exact 8-byte IEEE double (typeof: 'real').
    return {"int": " INTEGER", "date": " TEXT", "text": " TEXT", "float": ""}[kind]


def _write_sqlite(path: str, result: ReplayResult, exploded: bool) -> None:
    con = sqlite3.connect(path)
    try:
        tables = _tables(result, exploded) + [("run_info", RUN_COLUMNS, _run_rows(result))]
        for name, columns, rows in tables:
            cols = ", ".join(f'"{c}"{_sqlite_type(kind)}' for c, kind in columns)
            key = ", ".join(f'"{c}"' for c in _PRIMARY_KEYS[name])
            con.execute(f'CREATE TABLE "{name}" ({cols}, PRIMARY KEY ({key}))')
            marks = ", ".join("?" for _ in columns)
            date_at = [i for i, (_, kind) in enumerate(columns) if kind == "date"]
            con.executemany(f'INSERT INTO "{name}" VALUES ({marks})',
                            (_iso(row, date_at) for row in rows))
        con.execute('CREATE INDEX "scores_by_member" ON "scores" ("to_member_id", "date")')
        con.commit()
    finally:
        con.close()


def _iso(row: tuple[Any, ...], date_at: Sequence[int]) -> tuple[Any, ...]:
    if not date_at:
        return row
    out = list(row)
    for i in date_at:
        value = out[i]
        if isinstance(value, dt.date):
            out[i] = value.isoformat()
    return tuple(out)


def _write_csv(path: str, columns: Sequence[tuple[str, str]],
               rows: Iterator[tuple[Any, ...]]) -> None:
    # Floats are written by repr(), which reads back to the same double.
    date_at = [i for i, (_, kind) in enumerate(columns) if kind == "date"]
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow([c for c, _ in columns])
        writer.writerows(_iso(row, date_at) for row in rows)


def _write_parquet(path: str, columns: Sequence[tuple[str, str]],
                   rows: Iterator[tuple[Any, ...]]) -> None:
    import pyarrow as pa  # type: ignore[import-untyped, import-not-found, unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped, import-not-found, unused-ignore]

    types = {"int": pa.int64(), "float": pa.float64(), "date": pa.date32(), "text": pa.string()}
    data = list(rows)
    arrays = [pa.array([r[i] for r in data], type=types[kind])
              for i, (_, kind) in enumerate(columns)]
    pq.write_table(pa.Table.from_arrays(arrays, names=[c for c, _ in columns]), path)


def output_paths(output: str | os.PathLike[str], fmt: str, exploded: bool) -> dict[str, str]:
    """The file of every table that a run writes, by table name.

    An SQLite database holds all tables in one file. CSV and Parquet output
    write the score history to ``output`` and the other tables beside it as
    ``<stem>.changes<ext>``, ``<stem>.members<ext>`` and, with the exploded
    rows, ``<stem>.exploded<ext>``.
    """
    target = os.fspath(output)
    if fmt == "sqlite":
        return {"database": target}
    p = Path(target)
    suffix = p.suffix or (".csv" if fmt == "csv" else ".parquet")
    names = ["changes", "members"] + (["exploded"] if exploded else [])
    paths = {"scores": target}
    for name in names:
        paths[name] = str(p.with_name(f"{p.stem}.{name}{suffix}"))
    return paths


def write_results(result: ReplayResult, output: str | os.PathLike[str], *, fmt: str = "sqlite",
                  exploded: bool = False, files: AtomicFiles | None = None) -> dict[str, str]:
    """Write ``result`` to ``output`` in ``fmt`` (``"sqlite"``, ``"csv"`` or ``"parquet"``).

    With ``files`` the temporary files join that set and are renamed when the
    caller commits it; without, they are renamed here once all are written.
    Returns the paths written, as :func:`output_paths` does.
    """
    if fmt not in ("sqlite", "csv", "parquet"):
        raise ValueError(f"unknown output format {fmt!r} (expected sqlite, csv or parquet)")
    if fmt == "parquet":
        import pyarrow  # type: ignore[import-untyped, import-not-found, unused-ignore]  # noqa: F401
    paths = output_paths(output, fmt, exploded)
    own = files is None
    atomic = files if files is not None else AtomicFiles()
    try:
        if fmt == "sqlite":
            _write_sqlite(atomic.temp_for(paths["database"]), result, exploded)
        else:
            writer = _write_csv if fmt == "csv" else _write_parquet
            keys = {"scores": "scores", "changes": "changes", "members": "members",
                    "exploded_rows": "exploded"}
            for name, columns, rows in _tables(result, exploded):
                writer(atomic.temp_for(paths[keys[name]]), columns, rows)
    except BaseException:
        if own:
            atomic.discard()
        raise
    if own:
        atomic.commit()
    return paths

"""The score store: adding is the same as replaying, on every backend, and nothing is lost.

The reference of every exactness case is one build of the whole history (in
file order, without repeats) into an SQLite store; the store under test is
built from the first part and extended with each further part. Tables are
compared row for row with floats bit for bit.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc
import pytest

from conftest import BOUNDS, ROOT, BuiltStores, bits, dump, history, reviews_table, wait_for_handlers

import velkor_replay
from velkor_replay.errors import DamagedStoreError, ReplayInputError, StoreError, UsageError
from velkor_replay.store import SCHEMA_VERSION
from velkor_replay import runs as _sync

SEED = 20240611


def build(target: str, rows: list[tuple[Any, ...]], **kw: Any) -> _sync.RunReport:
    kw.setdefault("bounds", BOUNDS)
    kw.setdefault("exploded", True)
    return _sync.run(target, reviews_table(rows), mode="create", **kw)


def append(target: str, rows: list[tuple[Any, ...]], **kw: Any) -> _sync.RunReport:
    return _sync.run(target, reviews_table(rows), mode="append", **kw)


def changed(row: tuple[Any, ...], skill: float) -> tuple[Any, ...]:
    return (*row[:7], skill, *row[8:])


# --- The splits: (parts to add one after the other, the history they amount to) ----------

def split_weekly(rows: list[tuple[Any, ...]]) -> tuple[list[list[Any]], list[Any]]:
    days = sorted({r[1] for r in rows})
    a = [r for r in rows if r[1] < days[5]]
    b = [r for r in rows if days[5] <= r[1] < days[9]]
    c = [r for r in rows if r[1] >= days[9]]
    return [a, b, c], rows


def split_mid_date(rows: list[tuple[Any, ...]]) -> tuple[list[list[Any]], list[Any]]:
    # The cut falls inside a date: that date's reviews arrive in two runs.
    k = len(rows) // 2 + 3
    return [rows[:k], rows[k:]], rows


def split_late(rows: list[tuple[Any, ...]]) -> tuple[list[list[Any]], list[Any]]:
    late = set(range(20, len(rows) * 2 // 3, 9))
    a = [r for i, r in enumerate(rows) if i not in late]
    b = [r for i, r in enumerate(rows) if i in late]
    return [a, b], a + b


def split_overlapping(rows: list[tuple[Any, ...]]) -> tuple[list[list[Any]], list[Any]]:
    n = len(rows)
    return [rows[: n * 7 // 10], rows[n * 4 // 10: n * 9 // 10], rows[n * 8 // 10:]], rows


def split_changed(rows: list[tuple[Any, ...]]) -> tuple[list[list[Any]], list[Any]]:
    # B repeats a stretch of A with one review's skill corrected, and brings new dates.
    n = len(rows)
    k = n // 3
    a = rows[: n * 2 // 3]
    fixed = changed(a[k], 12.5)
    b = a[k - 5: k] + [fixed] + a[k + 1: k + 5] + rows[n * 2 // 3:]
    return [a, b], a[:k] + [fixed] + a[k + 1:] + rows[n * 2 // 3:]


SPLITS = {"weekly": split_weekly, "mid-date": split_mid_date, "late": split_late,
          "overlapping": split_overlapping, "changed": split_changed}


@pytest.mark.parametrize("keep_file_order", [False, True], ids=["sorted", "file-order"])
@pytest.mark.parametrize("split", list(SPLITS))
def test_adding_equals_one_replay(store_url: str, tmp_path: pathlib.Path, split: str,
                                  keep_file_order: bool) -> None:
    rows = history(SEED + len(split), organisations=("", "b"))
    parts, whole = SPLITS[split](rows)
    reference = str(tmp_path / "reference.sqlite")
    build(reference, whole, keep_file_order=keep_file_order)
    build(store_url, parts[0], keep_file_order=keep_file_order)
    for part in parts[1:]:
        report = append(store_url, part, replace_changed=split == "changed")
        assert report.changed
    got, want = dump(store_url), dump(reference)
    assert set(got) == set(want)
    for name in want:
        assert got[name] == want[name], name
    assert want["velkor_exploded_rows"] and want["velkor_scores"]
    # And the store recomputed from its own reviews is itself, row for row.
    checked = velkor_replay.verify(store_url)
    assert checked.ok and checked.organisations == ["", "b"], [d.describe() for d in checked]


def test_the_store_keeps_signed_zeros(store_url: str) -> None:
    build(store_url, history(SEED))
    rows = dump(store_url)["velkor_exploded_rows"]
    negative_zero = b"\x00" * 7 + b"\x80"
    assert any(v == negative_zero for row in rows for v in row)


_FLOATS = [-0.0, 0.0, 5e-324, -5e-324, 2.2250738585072009e-308, 1.7976931348623157e308,
           -1.7976931348623157e308, 0.1, 1 / 3, -2.5e-310, float("inf"), float("-inf")]
_DATES = [dt.date(1, 1, 1), dt.date(999, 12, 31), dt.date(1969, 12, 31), dt.date(1970, 1, 1),
          dt.date(2000, 2, 29), dt.date(9999, 12, 31)]
_ORGS = ["", "acme", "Ørsted \"quoted\" 'x'", "42"]


def _extreme_scores(nan: bool = False) -> Any:
    """velkor_scores rows of every extreme value: doubles of every kind (NaN only when
    asked: SQLite keeps none), the ends of the dates and ids, quoted text, a NULL."""
    import pyarrow as pa
    from velkor_replay.store import arrow_schema

    floats = _FLOATS + ([float("nan")] if nan else [])
    rows = []
    for i, (org, day) in enumerate((o, d) for o in _ORGS for d in _DATES):
        for j, member in enumerate([0, 1, 2**31, 2**32 - 1]):
            k = i * 4 + j
            rows.append({"organisation_id": org, "date": day, "to_member_id": member,
                         **{c: floats[(k + n) % len(floats)] for n, c in enumerate(
                             ("skill", "teamwork", "aggregate", "skill_change",
                              "teamwork_change", "aggregate_change"))},
                         "changes": k, "skill_trend": -1 if k % 3 else None,
                         "teamwork_trend": 0, "aggregate_trend": 1})
    return pa.Table.from_pylist(rows, schema=arrow_schema("velkor_scores"))


def _bit_rows(table: Any) -> list[tuple[Any, ...]]:
    cols = [table.column(c).to_pylist() for c in table.column_names]
    return sorted((tuple(bits(v) if isinstance(v, float) else v for v in row)
                   for row in zip(*cols)), key=repr)


def test_values_round_trip_bit_for_bit(store_url: str) -> None:
    # Every double (signed zeros, subnormals, infinities), the ends of the dates
    # and ids, quoted text and NULLs come back as they went in, whichever way the
    # backend writes them; the filters pick the same rows everywhere.
    from velkor_replay.store import open_store

    data = _extreme_scores()
    backend = open_store(store_url)
    with backend.session():
        with backend.transaction():
            backend.create_tables()
            backend.append("velkor_scores", data.slice(0, 7))
            backend.append("velkor_scores", data.slice(7))
        with backend.transaction():
            got = backend.read("velkor_scores")
            assert got.schema == data.schema
            assert _bit_rows(got) == _bit_rows(data)
            picked = [_bit_rows(backend.read("velkor_scores", **f)) for f in (
                {"organisation": _ORGS[2]}, {"from_date": dt.date(1970, 1, 1)},
                {"before": dt.date(2000, 2, 29), "members": [0, 2**32 - 1]})]
            assert picked == [
                _bit_rows(data.filter(pc.equal(data["organisation_id"], _ORGS[2]))),
                _bit_rows(data.filter(pc.greater_equal(data["date"], dt.date(1970, 1, 1)))),
                _bit_rows(data.filter(pc.and_(pc.less(data["date"], dt.date(2000, 2, 29)),
                                              pc.is_in(data["to_member_id"],
                                                       pa.array([0, 2**32 - 1], pa.int64())))))]
            assert backend.max("velkor_scores", "date", organisation="acme") == _DATES[-1]
            # Each member's last row before a date, the date among the columns read.
            last = backend.latest("velkor_scores", organisation="acme", before=_DATES[-1],
                                  members=[0, 1, 2**31, 2**32 - 1],
                                  columns=["to_member_id", "date", "skill", "teamwork",
                                           "aggregate", "skill_change", "teamwork_change",
                                           "aggregate_change"])
            mine = data.filter(pc.and_(pc.equal(data["organisation_id"], "acme"),
                                       pc.equal(data["date"], _DATES[-2])))
            assert bits(-0.0) in {v for row in _bit_rows(mine) for v in row}
            assert _bit_rows(last) == _bit_rows(mine.select(last.column_names))


def _read_all(path: str, *, arrow: bool) -> dict[str, Any]:
    """What a store opened read-only gives (every table, a filtered read, the members'
    latest rows), read through ADBC into Arrow or through the sqlite3 module; a read that
    fails gives its message."""
    from velkor_replay.store import arrow_reads, open_store

    with arrow_reads() if arrow else contextlib.nullcontext():
        backend = open_store(path, read_only=True)
        with backend.session(), backend.reading():
            assert (type(backend._con).__name__ == "_ArrowConnection") is arrow  # type: ignore[attr-defined]
            out: dict[str, Any] = {}
            for name in ("velkor_meta", "velkor_scores", "velkor_dates"):
                try:
                    out[name] = backend.read(name)
                except StoreError as exc:
                    out[name] = str(exc)
            with contextlib.suppress(StoreError):
                out["filtered"] = backend.read("velkor_scores", organisation="acme",
                                               from_date=dt.date(1970, 1, 1),
                                               members=[0, 2**32 - 1])
                out["latest"] = backend.latest("velkor_scores", organisation="acme",
                                               before=dt.date(9999, 12, 31),
                                               members=[0, 1, 2**31, 2**32 - 1])
            out["organisations"] = backend.organisations("velkor_scores")
            out["max"] = backend.max("velkor_scores", "date", organisation="acme")
    return {k: (v.schema, _bit_rows(v), [c.null_count for c in v.columns])
            if isinstance(v, pa.Table) else v.split(" (")[0] if isinstance(v, str) else v
            for k, v in out.items()}


@pytest.mark.parametrize("case", ["extreme values", "NULL for the first rows",
                                  "whole numbers among the scores", "text among the ids"])
def test_sqlite_reads_through_adbc_equal_those_through_sqlite3(tmp_path: pathlib.Path,
                                                                case: str) -> None:
    # The views read a store through ADBC straight into Arrow: the same tables, bit for
    # bit (signed zeros, NaN kept as NULL, ids up to 2**32 - 1, the ends of the dates),
    # as through the sqlite3 module; also where the driver, which types a column by its
    # first rows, meets NULLs only there, and in a store changed by hand (whole numbers
    # stored in a score column read as doubles, text in an id column refused alike).
    from velkor_replay.store import open_store

    data = _extreme_scores(nan=True)
    if case == "NULL for the first rows":
        # (the first rows in key order: organisation "", the first date, members 0 to 2999)
        lead = data.slice(0, 1).to_pylist()[0]
        first = pa.Table.from_pylist(
            [{**lead, "to_member_id": m} for m in range(2, 3000)], schema=data.schema)
        data = pa.concat_tables([data.slice(0, 2), first, data.slice(2)])
    path = str(tmp_path / "store.sqlite")
    backend = open_store(path)
    with backend.session(), backend.transaction():
        backend.create_tables()
        backend.append("velkor_meta", pa.table({"organisation_id": [""], "key": ["schema_version"],
                                                "value": [str(SCHEMA_VERSION)]}))
        backend.append("velkor_scores", data)
    con = sqlite3.connect(path)
    if case == "NULL for the first rows":
        con.execute("UPDATE velkor_scores SET skill = NULL, skill_trend = NULL "
                    "WHERE organisation_id = '' AND date = '0001-01-01'")
    if case == "whole numbers among the scores":
        con.execute("UPDATE velkor_scores SET skill = 7 WHERE to_member_id = 1")
    if case == "text among the ids":
        con.execute("UPDATE velkor_scores SET to_member_id = 'x' WHERE to_member_id = 2147483648")
    con.commit()
    con.close()
    through_adbc = _read_all(path, arrow=True)
    assert through_adbc == _read_all(path, arrow=False)
    scores = through_adbc["velkor_scores"]
    if case == "text among the ids":
        assert "table velkor_scores, column to_member_id: unexpected values" in scores
    else:
        values = {v for row in scores[1] for v in row}
        assert {bits(-0.0), 2**32 - 1, None} <= values
        assert scores[2][data.schema.get_field_index("skill")] > 0     # the NaN, as NULL


def test_sqlite_adbc_reads_keep_off_a_file_this_process_writes(tmp_path: pathlib.Path) -> None:
    # Two copies of SQLite in one process do not see each other's locks: while a run of
    # this process has the store open, a view reads it through sqlite3; a run that opens
    # it while a view reads it through ADBC waits for the view (within its wait).
    from velkor_replay.store import arrow_reads, open_store

    path = str(tmp_path / "store.sqlite")
    build(path, history(SEED)[:50])
    writer = open_store(path)
    with writer.session(), arrow_reads():
        reader = open_store(path, read_only=True)
        with reader.session():
            assert type(reader._con).__name__ == "Connection"  # type: ignore[attr-defined]
    with arrow_reads():
        reader = open_store(path, read_only=True)
        with reader.session():
            assert type(reader._con).__name__ == "_ArrowConnection"  # type: ignore[attr-defined]
            with pytest.raises(StoreError, match="is being read in this process through "
                               r"another copy of SQLite \(waited 0 s"):
                open_store(path, wait=0)
            timer = threading.Timer(0.3, reader.close)
            timer.start()
            later = open_store(path, wait=30)
            timer.join()
            later.close()


def test_sqlite_stores_the_same_bytes_staged_or_bound(tmp_path: pathlib.Path,
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    # A store written through staging files holds what binding each value writes,
    # byte for byte (storage class and value: dates as ISO text, NaN as NULL), so
    # a store written one way reads the same the other way.
    from conftest import stage_every_append
    from velkor_replay.store import open_store

    # The dates are cast to text in Arrow before the driver takes the rows: the same text
    # as the driver's own formatting of each date ("driver dates").
    import velkor_replay.store.sqlite as sqlitemod

    data = _extreme_scores(nan=True)
    paths = {way: str(tmp_path / f"{way}.sqlite") for way in ("bound", "staged", "driver dates")}
    for way in ("staged", "driver dates"):
        stage_every_append(monkeypatch, paths[way], copy_at=50)
    cast = sqlitemod._dates_as_text
    for way, path in paths.items():
        monkeypatch.setattr(sqlitemod, "_dates_as_text",
                            (lambda d: d) if way == "driver dates" else cast)
        backend = open_store(path)
        with backend.session(), backend.transaction():
            backend.create_tables()
            for start in range(0, data.num_rows, 30):
                backend.append("velkor_scores", data.slice(start, 30))
    cells = ", ".join(f'typeof("{c}"), quote("{c}")' for c in data.column_names)
    stored = {}
    for way, path in paths.items():
        con = sqlite3.connect(path)
        stored[way] = con.execute(f"SELECT {cells} FROM velkor_scores ORDER BY 2, 4, 6").fetchall()
        con.close()
    assert stored["staged"] == stored["bound"] and len(stored["bound"]) == data.num_rows
    assert stored["driver dates"] == stored["bound"]
    assert {("text", f"'{d.isoformat()}'") for d in _DATES} <= {r[2:4] for r in stored["bound"]}
    assert ("null", "NULL") in {r[6:8] for r in stored["bound"]}      # the NaN
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "bound.sqlite", "driver dates.sqlite", "staged.sqlite"]


def _staging_files(folder: pathlib.Path) -> list[str]:
    """The staging files (temporary names of the tool) left in ``folder``."""
    return sorted(p.name for p in folder.iterdir() if ".velkor-tmp-" in p.name)


def _staged_backend(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> Any:
    from conftest import stage_every_append
    from velkor_replay.store import open_store

    path = str(tmp_path / "store.sqlite")
    stage_every_append(monkeypatch, path, copy_at=10**9)
    backend = open_store(path)
    with backend.transaction():
        backend.create_tables()
        backend.append("velkor_scores", _extreme_scores())
    return backend


@pytest.mark.parametrize("when", ["while rows are staged", "while they are copied"])
def test_sqlite_interrupted_while_staging(tmp_path: pathlib.Path,
                                         monkeypatch: pytest.MonkeyPatch, when: str) -> None:
    # Ctrl-C while the staging threads write or the writer copies: the run stops,
    # nothing of it is kept, no staging file or thread is left and the
    # connection serves the next run.
    from velkor_replay.store import sqlite as sqlitemod

    backend = _staged_backend(tmp_path, monkeypatch)
    before = dump(backend.path)
    busy, go_on = threading.Event(), threading.Event()
    if when == "while rows are staged":
        real_add = sqlitemod._Segment.add

        def add(self: Any, data: Any) -> None:
            real_add(self, data)
            if self.table == "velkor_changes":
                self._writer.submit(lambda: (busy.set(), go_on.wait(30)))
        monkeypatch.setattr(sqlitemod._Segment, "add", add)
    else:
        real_finish = sqlitemod._Segment.finish

        def finish(self: Any) -> None:
            real_finish(self)
            busy.set()
            go_on.wait(30)
        monkeypatch.setattr(sqlitemod._Segment, "finish", finish)
    with backend.session():
        with pytest.raises(KeyboardInterrupt), backend.transaction():
            backend.append("velkor_changes", _changes_rows(range(1, 400)))
            for day in range(1, 9):   # the run moves on: the changes are copied
                backend.append("velkor_dates", pa.table({
                    "organisation_id": [""], "date": [dt.date(2024, 2, day)],
                    **{b: [0.0] for b in BOUNDS}, "reviews": [1], "rows": [0]}))
            assert busy.wait(30)
            threading.Timer(0.2, go_on.set).start()
            raise KeyboardInterrupt
        assert not [t for t in threading.enumerate() if t.name.startswith("velkor-replay")]
        assert _staging_files(tmp_path) == []
        monkeypatch.undo()
        with backend.transaction():
            backend.append("velkor_changes", _changes_rows([1]))
    after = dump(backend.path)
    assert after.pop("velkor_changes") == [("", dt.date(2024, 1, 1), 1, 1, 1, *(bits(0.5),) * 3)]
    before.pop("velkor_changes")
    assert after == before


def _changes_rows(ids: Any) -> Any:
    import pyarrow as pa

    ids = list(ids)
    n = len(ids)
    return pa.table({"organisation_id": [""] * n, "date": pa.array([dt.date(2024, 1, 1)] * n),
                     "to_member_id": ids, "position": ids, "survey_request_id": ids,
                     "skill": [0.5] * n, "teamwork": [0.5] * n, "aggregate": [0.5] * n})


def test_sqlite_a_failing_copy_fails_the_run(tmp_path: pathlib.Path,
                                             monkeypatch: pytest.MonkeyPatch) -> None:
    # Staged rows that break the table's key: the copy fails, the run is rolled
    # back with one line naming the store, and its staging files go.
    backend = _staged_backend(tmp_path, monkeypatch)
    before = dump(backend.path)
    with backend.session():
        with pytest.raises(StoreError, match="cannot write the store: UNIQUE") as caught:
            with backend.transaction():
                backend.append("velkor_changes", _changes_rows(range(1, 100)))
                backend.append("velkor_changes", _changes_rows(range(50, 60)))
        assert str(caught.value).startswith(f"{backend.path}: ") and "\n" not in str(caught.value)
    assert dump(backend.path) == before
    assert _staging_files(tmp_path) == []


def test_weekly_append_processes_only_the_new_dates(store_url: str) -> None:
    rows = history(SEED)
    parts, _ = split_weekly(rows)
    build(store_url, parts[0] + parts[1])
    report = append(store_url, parts[2])
    (org,) = report.organisations.values()
    assert org.from_date == min(r[1] for r in parts[2])
    assert org.summary is not None
    assert org.summary.dates == len({r[1] for r in parts[2]})
    assert org.summary.reviews == len(parts[2])


def test_weekly_append_reads_the_trend_averages_not_the_score_series(store_url: str) -> None:
    rows = history(SEED, organisations=("", "b"))
    parts, _ = split_weekly(rows)
    build(store_url, parts[0] + parts[1])
    read: list[str] = []
    score_days: list[int] = []

    def count_reads(backend: Any) -> None:
        plain = backend.read

        def read_and_count(table: str, **kw: Any) -> Any:
            read.append(table)
            if table == "velkor_scores":   # only ever one date's rows (the checks')
                score_days.append((kw["before"] - kw["from_date"]).days)
            return plain(table, **kw)
        backend.read = read_and_count

    report = append(store_url, parts[2], on_open=count_reads)
    assert report.new == len(parts[2])
    # Per organisation, the check before the run and the recomputation of the date it
    # wrote, before it commits.
    assert score_days == [1, 1, 1, 1] and "velkor_changes" not in read
    # Per organisation: checked against the history, then read for the state.
    assert read.count("velkor_trend_state") == 4


def _as_version_1(path: str) -> None:
    # What a store written by the tool's first schema looks like.
    con = sqlite3.connect(path)
    with con:
        con.execute('DROP TABLE "velkor_trend_state"')
        con.execute("UPDATE velkor_meta SET value = '1' WHERE key = 'schema_version'")
    con.close()


def _schema_version(path: str) -> str:
    con = sqlite3.connect(path)
    try:
        return con.execute("SELECT value FROM velkor_meta WHERE key = 'schema_version'"
                           ).fetchone()[0]
    finally:
        con.close()


@pytest.mark.parametrize("split", ["weekly", "late", "changed"])
def test_a_store_of_schema_version_1_is_upgraded_by_the_first_run_that_writes(
        tmp_path: pathlib.Path, split: str) -> None:
    rows = history(SEED + 7, organisations=("", "b"))
    parts, whole = SPLITS[split](rows)
    reference, store = str(tmp_path / "reference.sqlite"), str(tmp_path / "old.sqlite")
    build(reference, whole)
    build(store, parts[0])
    _as_version_1(store)
    before = dump(store)
    assert not append(store, parts[0][:30]).changed      # nothing new: left as it was
    assert dump(store) == before and _schema_version(store) == "1"
    for part in parts[1:]:
        append(store, part, replace_changed=split == "changed")
    assert _schema_version(store) == str(SCHEMA_VERSION)
    got, want = dump(store), dump(reference)
    # The averages of members no run needed are rebuilt when a run needs them.
    carried = {r[:2] for r in got.pop("velkor_trend_state")}
    assert carried <= {r[:2] for r in want["velkor_trend_state"]} and carried
    want_state = {r[:2]: r for r in want.pop("velkor_trend_state")}
    assert set(got) == set(want)
    for name in want:
        assert got[name] == want[name], name
    for row in dump(store)["velkor_trend_state"]:
        assert row == want_state[row[:2]]
    # What the upgrade left to rebuild later is no difference.
    checked = velkor_replay.verify(store)
    assert checked.ok, [d.describe() for d in checked]


def test_a_table_of_the_new_schema_in_a_version_1_store_is_refused(
        tmp_path: pathlib.Path) -> None:
    rows = history(SEED)
    store = str(tmp_path / "old.sqlite")
    build(store, rows[:100])
    _as_version_1(store)
    con = sqlite3.connect(store)
    with con:
        con.execute("CREATE TABLE velkor_trend_state (mine TEXT)")
    con.close()
    before = dump(store)
    with pytest.raises(UsageError, match="velkor_trend_state"):
        append(store, rows[100:])
    assert dump(store) == before


def test_a_new_store_has_its_further_indexes(store_url: str) -> None:
    # They are made at the end of the building run, once the rows are in.
    from velkor_replay.store import TABLES

    build(store_url, history(SEED)[:200])
    want = {f"{spec.name}_i{n}" for spec in TABLES.values()
            for n in range(1, len(spec.indexes) + 1)}
    assert want
    if store_url.startswith("postgres"):
        import psycopg

        with psycopg.connect(store_url) as con:
            names = {r[0] for r in con.execute("SELECT indexname FROM pg_indexes")}
    elif store_url.endswith(".duckdb"):
        con = _foreign(store_url)
        names = {r[0] for r in con.execute("SELECT index_name FROM duckdb_indexes()").fetchall()}
        con.close()
    else:
        con = sqlite3.connect(store_url)
        names = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
        con.close()
    assert want <= names


def test_nothing_new_changes_nothing(store_url: str) -> None:
    rows = history(SEED)
    build(store_url, rows)
    before = dump(store_url)
    report = append(store_url, rows[10:40])
    assert not report.changed and report.skipped == 30
    assert report.message().startswith("Nothing new")
    assert dump(store_url) == before


def _zero_flipped(row: tuple[Any, ...]) -> tuple[Any, ...]:
    return changed(row, -row[7])


#: (case, which stored review, the change): a change of a rating's value, and one that
#: only flips the sign of a zero rating (0.0 and -0.0 are different values).
CHANGED_REVIEWS = [
    ("rating", lambda rows: 7, lambda row: changed(row, 99.0)),
    ("sign of a zero rating", lambda rows: next(i for i, r in enumerate(rows) if r[7] == 0.0),
     _zero_flipped),
]


@pytest.mark.parametrize(("pick", "change"), [c[1:] for c in CHANGED_REVIEWS],
                         ids=[c[0] for c in CHANGED_REVIEWS])
def test_a_changed_review_is_refused_naming_both(store_url: str, tmp_path: pathlib.Path,
                                                 pick: Any, change: Any) -> None:
    rows = history(SEED)
    build(store_url, rows)
    before = dump(store_url)
    k = pick(rows)
    new = change(rows[k])
    with pytest.raises(ReplayInputError) as info:
        append(store_url, [new])
    text = str(info.value)
    assert f"review {rows[k][6]} of {rows[k][1].isoformat()}" in text
    assert f"skill {new[7]!r} (stored {rows[k][7]!r})" in text and "--replace-changed" in text
    assert dump(store_url) == before
    # replace_changed alone (no mode) is an append that replaces it: the store is then
    # the one of the corrected history.
    report = _sync.run(store_url, reviews_table([new]), replace_changed=True)
    assert (report.mode, report.replaced, report.new) == ("append", 1, 0)
    reference = str(tmp_path / "corrected.sqlite")
    build(reference, [*rows[:k], new, *rows[k + 1:]])
    assert dump(store_url) == dump(reference)


def test_two_organisations_equal_each_alone(store_url: str, tmp_path: pathlib.Path) -> None:
    rows = history(SEED, organisations=("7", "acme"))
    build(store_url, rows)
    for org in ("7", "acme"):
        alone = str(tmp_path / f"{org}.sqlite")
        build(alone, [r for r in rows if r[0] == org])
        assert dump(store_url, org) == dump(alone, org)
        assert dump(alone, org)["velkor_members"]


def test_organisation_option_touches_only_that_organisation(store_url: str) -> None:
    rows = history(SEED, organisations=("a", "b"))
    parts, _ = split_weekly(rows)
    build(store_url, parts[0])
    before_b = dump(store_url, "b")
    report = append(store_url, parts[1], organisation="a")
    assert list(report.organisations) == ["a"]
    assert dump(store_url, "b") == before_b


# --- Refusals ------------------------------------------------------------------------------

def _foreign(target: str) -> Any:
    """A connection that can make and read tables the tool did not create."""
    if "://" in target:
        import psycopg
        return psycopg.connect(target, autocommit=True)
    if target.endswith(".duckdb"):
        import duckdb
        from velkor_replay.store.duckdb import CONFIG

        # The store's own configuration: DuckDB shares one database between the
        # connections of a process, all of one configuration.
        return _Fetching(duckdb.connect(target, config=dict(CONFIG)))
    return sqlite3.connect(target, isolation_level=None)


class _Fetching:
    """A DuckDB connection whose execute() gives back a cursor-like object with fetchall()
    that has read the whole result (another statement can follow at once)."""

    def __init__(self, con: Any) -> None:
        self._con = con

    def execute(self, *args: Any) -> Any:
        rows = self._con.execute(*args).fetchall()
        return type("Rows", (), {"fetchall": lambda self: rows})()

    def close(self) -> None:
        self._con.close()


def test_other_tables_are_never_touched(store_url: str) -> None:
    con = _foreign(store_url)
    con.execute("CREATE TABLE employees (id integer, name text)")
    con.execute("INSERT INTO employees VALUES (1, 'Ada'), (2, 'Grace')")
    rows = history(SEED)
    build(store_url, rows[:100])
    append(store_url, rows[100:])
    _sync.run(store_url, reviews_table(rows), mode="replace", bounds=BOUNDS)
    assert sorted(con.execute("SELECT id, name FROM employees").fetchall()) == [
        (1, "Ada"), (2, "Grace")]
    con.close()


def test_a_table_of_the_tools_name_that_it_did_not_make_is_refused(store_url: str) -> None:
    con = _foreign(store_url)
    con.execute("CREATE TABLE velkor_scores (note text)")
    con.execute("INSERT INTO velkor_scores VALUES ('mine')")
    for mode in ("create", "replace", "append"):
        with pytest.raises(UsageError, match="velkor_scores that are not part of a velkor store"):
            _sync.run(store_url, reviews_table(history(SEED)), mode=mode, bounds=BOUNDS)
    assert con.execute("SELECT note FROM velkor_scores").fetchall() == [("mine",)]
    con.close()


@pytest.mark.parametrize(("kw", "message"), [
    ({"bounds": {"max_skill": 90.0}}, "--max-skill 90.0 differs from the store's 100.0"),
    ({"threshold": 0.25}, "--threshold 0.25 differs from the store's 0.5"),
    ({"rank_by": "skill"}, "--rank-by skill differs from the store's aggregate"),
    ({"keep_file_order": True}, "--keep-file-order on differs from the store's off"),
    ({"exploded": False}, "--exploded off differs from the store's on"),
])
def test_differing_settings_are_refused(store_url: str, kw: dict[str, Any], message: str) -> None:
    rows = history(SEED)
    build(store_url, rows[:100])
    before = dump(store_url)
    with pytest.raises(UsageError, match=message) as info:
        append(store_url, rows[100:], **kw)
    assert dump(store_url) == before
    # The way that keeps the store comes first; --replace, last, says what it costs.
    text = str(info.value)
    assert text.index("out to keep the store's setting") < text.index("--replace would rebuild")
    # The same values as stored are fine; left out, the stored ones are used.
    append(store_url, rows[100:150], bounds=BOUNDS, threshold=0.5)
    report = append(store_url, rows[150:])
    assert report.exploded and report.settings.bounds == BOUNDS


@pytest.mark.parametrize(("mode", "rows", "error", "message"), [
    ("create", "all", UsageError, "already holds a velkor store; give --append"),
    ("append", "none", ReplayInputError, "no reviews"),
    ("replace", "none", ReplayInputError, "no reviews"),
])
def test_refused_runs_leave_the_store_as_it_was(store_url: str, mode: str, rows: str,
                                                error: type, message: str) -> None:
    data = history(SEED)
    build(store_url, data)
    before = dump(store_url)
    with pytest.raises(error, match=message):
        _sync.run(store_url, reviews_table(data if rows == "all" else []), mode=mode)
    assert dump(store_url) == before


def _rows_csv(path: pathlib.Path, rows: list[tuple[Any, ...]], *, organisations: bool) -> str:
    head = "date,cycle,content_type_id,from_member_id,to_member_id,id,skill,teamwork,aggregate"
    lines = [("organisation_id," if organisations else "") + head]
    lines += [(f"{r[0]}," if organisations else "")
              + f"{r[1]},{r[2]},{r[3]},{r[4]},{r[5]},{r[6]},{r[7]!r},{r[8]!r},{r[9]!r}"
              for r in rows]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def _main(argv: list[str], capsys: pytest.CaptureFixture[str]) -> tuple[int, str, str]:
    from velkor_replay import cli

    capsys.readouterr()     # what the test printed before
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


def _schemas(url: str) -> set[str]:
    import psycopg

    with psycopg.connect(url) as con:
        return {r[0] for r in con.execute("SELECT nspname FROM pg_namespace")}


def test_append_needs_a_store_and_names_those_nearby(store_url: str, tmp_path: pathlib.Path,
                                                     capsys: pytest.CaptureFixture[str]) -> None:
    # A typo in the path or the schema: refused (exit 2), naming the stores that are
    # there, closest first, and nothing is made; a first build is a run without --append.
    rows = history(SEED)
    week = _rows_csv(tmp_path / "week.csv", rows[-30:], organisations=False)
    if store_url.startswith("postgres"):
        for schema in ("velkor_2023", "velkor"):
            build(store_url, rows[:100], schema=schema)
        target, options = store_url, ["--schema", "velkr"]
        nearby = "the schemas of this database that hold a store: velkor (--schema velkor), " \
                 "velkor_2023 (--schema velkor_2023)"
        where = f"{velkor_replay.store.mask_password(store_url)} (schema velkr): "
        made = lambda: "velkr" in _schemas(store_url)  # noqa: E731
    else:
        folder = tmp_path / "stores"
        folder.mkdir()
        for name in ("archive-2023.sqlite", "scores.sqlite"):
            build(str(folder / name), rows[:100])
        (folder / "notes.txt").write_text("not a store\n")
        con = sqlite3.connect(folder / "scores-other.sqlite")
        con.execute("CREATE TABLE employees (id integer)")    # a database, but no store
        con.commit()
        con.close()
        target, options = str(folder / "scores.sqlte"), []
        # Looking for the stores nearby changes no file there, and leaves none beside them.
        _as_rollback_journal(folder / "archive-2023.sqlite")
        files = {p.name: p.read_bytes() for p in folder.iterdir()}
        nearby = (f"velkor stores in the same folder: {folder / 'scores.sqlite'}, "
                  f"{folder / 'archive-2023.sqlite'}")
        where = f"{target}: "
        made = lambda: os.path.exists(target)  # noqa: E731
    want = (f"{where}holds no velkor store to append to"
            + ("" if options else " (the file does not exist)")
            + f"; a first build is a run without --append; {nearby}")
    with pytest.raises(UsageError) as info:
        velkor_replay.append(week, target, schema=options[1] if options else None)
    assert str(info.value) == want
    with pytest.raises(UsageError) as info:       # a dry run refuses it the same way
        velkor_replay.append(week, target, schema=options[1] if options else None,
                             dry_run=True)
    assert str(info.value) == want
    for mode in (["--append"], ["--append", "--replace-changed"]):
        status, out, err = _main([week, *mode, "-o", target, *options], capsys)
        assert (status, out, err) == (2, "", f"velkor-replay: error: {want}\n")
    assert not made()
    if not options:
        assert {p.name: p.read_bytes() for p in folder.iterdir()} == files
    if options:   # a view of the store is refused the same way
        with pytest.raises(UsageError, match=nearby.replace("(", r"\(").replace(")", r"\)")):
            velkor_replay.open_store(target, schema="velkr", read_only=True)
    # An empty file, or one of another program's tables, holds no store either.
    if not options:
        empty = folder / "empty.sqlite"
        empty.write_bytes(b"")
        for path in (empty, folder / "scores-other.sqlite"):
            status, _, err = _main([week, "--append", "-o", str(path)], capsys)
            assert status == 2 and f"{path}: holds no velkor store to append to;" in err, err
        assert empty.read_bytes() == b""
        assert _journal_mode(folder / "scores-other.sqlite") == "delete"   # not the tool's


def test_an_input_without_organisations_goes_nowhere_in_a_store_of_named_ones(
        store_url: str, tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    # A weekly file whose organisation column is missing (or renamed) would make an
    # organisation "" of its own: refused, naming the store's organisations and how to
    # say which one; with --organisation its reviews are that organisation's.
    rows = history(SEED, organisations=("7", "acme"))
    parts, _ = split_weekly(rows)
    build(store_url, parts[0])
    before = dump(store_url)
    acme_week = [r for r in parts[1] if r[0] == "acme"]
    week = _rows_csv(tmp_path / "week.csv", acme_week, organisations=False)
    status, out, err = _main([week, "--append", "-o", store_url], capsys)
    assert status == 2 and out == "" and err.count("\n") == 1, err
    assert err.startswith(f"velkor-replay: error: {week}: has no organisation_id column, but ")
    assert "holds the organisations 7, acme; give --organisation ID" in err, err
    with pytest.raises(UsageError, match="holds the organisations 7, acme"):
        velkor_replay.append(week, store_url)
    assert dump(store_url) == before
    status, out, err = _main([week, "--append", "--organisation", "acme", "-q", "-o", store_url],
                             capsys)
    assert status == 0, err
    reference = str(tmp_path / "reference.sqlite")
    build(reference, parts[0] + acme_week)
    assert dump(store_url, "acme") == dump(reference, "acme")
    assert dump(store_url, "7") == dump(reference, "7")
    assert dump(store_url, "") == dump(reference, "")      # the store's own rows only


@pytest.mark.parametrize(("input_is", "options", "status"), [
    ("this week", [], 2),
    ("this week", ["--yes"], 0),
    ("the whole history", [], 0),        # every stored review is in the input
    ("the whole history, corrected", [], 0),
])
def test_replace_that_drops_reviews_needs_yes(store_url: str, tmp_path: pathlib.Path,
                                              capsys: pytest.CaptureFixture[str], input_is: str,
                                              options: list[str], status: int) -> None:
    rows = history(SEED)
    whole = _rows_csv(tmp_path / "whole.csv", rows, organisations=False)
    assert _main([whole, "--bounds", "0", "100", "-q", "-o", store_url], capsys)[0] == 0
    before = dump(store_url)
    last = max(r[1] for r in rows)
    given = {"this week": [r for r in rows if r[1] == last],
             "the whole history": rows,
             "the whole history, corrected": [changed(rows[5], 1.5)] + rows[:5] + rows[6:]}[input_is]
    path = _rows_csv(tmp_path / "given.csv", given, organisations=False)
    status_, out, err = _main([path, "--replace", "--bounds", "0", "100", *options, "-o", store_url],
                              capsys)
    assert status_ == status, err
    if status:
        dropped = len(rows) - len(given)
        assert err == (f"velkor-replay: error: {velkor_replay.store.mask_password(store_url)}"
                       + (" (schema public)" if "://" in store_url else "")
                       + f": --replace would drop {dropped:,} of the {len(rows):,} reviews the "
                       f"store holds, which this input ({len(given):,} reviews) does not bring; "
                       "give --append to add the input's reviews to the store instead, or --yes "
                       "with --replace to drop them\n")
        assert dump(store_url) == before
    else:
        assert len(dump(store_url)["velkor_reviews"]) == len(given)
    status_, _, err = _main([path, "--yes", "-o", store_url], capsys)
    assert status_ == 2 and "--yes is for --replace" in err


def test_replacing_the_only_organisation_rebuilds_the_store(store_url: str) -> None:
    # --replace --organisation X of a store that holds X alone is a whole new store,
    # with the settings given (no other organisation's settings to keep).
    rows = history(SEED, organisations=("a",))
    build(store_url, rows[:100])
    report = _sync.run(store_url, reviews_table(rows), mode="replace", organisation="a",
                       bounds=BOUNDS, threshold=0.25)
    assert report.created and report.settings.threshold == 0.25
    assert len(dump(store_url)["velkor_reviews"]) == len(rows)


def test_initial_scores_are_fixed_once_stored(store_url: str) -> None:
    import pyarrow as pa
    import datetime as dt

    def scores(value: float) -> pa.Table:
        return pa.table({"organisation_id": ["", ""], "to_member_id": pa.array([1, 2], pa.uint32()),
                         "date": pa.array([dt.date(2023, 12, 31)] * 2, pa.date32()),
                         "skill": [value, 40.0], "teamwork": [50.0, 40.0],
                         "aggregate": [50.0, 40.0]})
    rows = history(SEED)
    _sync.run(store_url, reviews_table(rows[:100]), scores(50.0), bounds=BOUNDS)
    append(store_url, rows[100:150], initial_scores=scores(50.0))
    before = dump(store_url)
    with pytest.raises(UsageError, match="initial scores differ"):
        append(store_url, rows[150:], initial_scores=scores(51.0))
    assert dump(store_url) == before


# --- Initial scores, then late, corrected and removed reviews --------------------------
#
# Member 2 is updated on 2024-01-02 and from then on only reviews; the late reviews of
# 2024-01-09 replay that date, where member 2's weight as a reviewer is its score of
# 2024-01-02, not its initial score.

_JAN = [dt.date(2024, 1, d) for d in (1, 2, 8, 9)]
SIX_INITIAL = pa.table({
    "organisation_id": [""] * 4, "to_member_id": pa.array([1, 2, 3, 4], pa.uint32()),
    "date": pa.array([_JAN[0]] * 4, pa.date32()),
    "skill": [50.0] * 4, "teamwork": [50.0] * 4, "aggregate": [50.0] * 4})
SIX_WEEK1 = [("", _JAN[1], _JAN[0], 1, 1, 2, 1, 90.0, 90.0, 90.0),
             ("", _JAN[1], _JAN[0], 1, 1, 3, 2, 20.0, 20.0, 20.0),
             ("", _JAN[3], _JAN[2], 1, 2, 1, 3, 80.0, 80.0, 80.0),
             ("", _JAN[3], _JAN[2], 1, 2, 3, 4, 30.0, 30.0, 30.0)]
SIX_WEEK2 = [("", _JAN[3], _JAN[2], 1, 4, 1, 5, 70.0, 70.0, 70.0),   # late reviews of 01-09
             ("", _JAN[3], _JAN[2], 1, 4, 3, 6, 10.0, 10.0, 10.0)]
SIX_FIXED = [changed(SIX_WEEK1[2], 75.0), SIX_WEEK1[3]]              # 01-09 sent again


def _six_late(target: str) -> list[Any]:
    build(target, SIX_WEEK1, initial_scores=SIX_INITIAL)
    append(target, SIX_WEEK2)
    return SIX_WEEK1 + SIX_WEEK2


def _six_corrected(target: str) -> list[Any]:
    build(target, SIX_WEEK1 + SIX_WEEK2, initial_scores=SIX_INITIAL)
    append(target, SIX_FIXED, replace_changed=True)
    return SIX_WEEK1[:2] + SIX_FIXED + SIX_WEEK2


def _six_removed(target: str) -> list[Any]:
    build(target, SIX_WEEK1 + SIX_WEEK2, initial_scores=SIX_INITIAL)
    _sync.remove(target, reviews_table(SIX_WEEK2))
    return SIX_WEEK1


def _six_removed_by_ids(target: str) -> list[Any]:
    build(target, SIX_WEEK1 + SIX_WEEK2, initial_scores=SIX_INITIAL)
    _sync.remove(target, ids=[5, 6])
    return SIX_WEEK1


@pytest.mark.parametrize("steps", [_six_late, _six_corrected, _six_removed, _six_removed_by_ids],
                         ids=["late", "corrected", "removed", "removed by ids"])
def test_a_member_who_only_reviews_weighs_with_its_last_score(
        store_url: str, tmp_path: pathlib.Path, steps: Callable[[str], list[Any]]) -> None:
    whole = steps(store_url)
    reference = str(tmp_path / "reference.sqlite")
    build(reference, whole, initial_scores=SIX_INITIAL)
    got, want = dump(store_url), dump(reference)
    for name in want:
        assert got[name] == want[name], name
    checked = velkor_replay.verify(store_url)
    assert checked.ok, [d.describe() for d in checked]
    # Every stored update explains itself from the stored state before it.
    for day, member in sorted({(r[1], r[2]) for r in got["velkor_scores"]}):
        velkor_replay.explain(store_url, member, day, recompute=True)



@pytest.mark.parametrize("run", ["late", "removed"])
def test_a_run_that_a_recomputation_does_not_bear_out_is_rolled_back(
        store_url: str, monkeypatch: pytest.MonkeyPatch, run: str) -> None:
    # A fault of the run's own state (member 2 resumed from its initial score) is caught
    # by recomputing the first date it replayed, before the run commits.
    from velkor_replay.runs import plan, removal

    def stale(*args: Any, **kw: Any) -> Any:
        state = original(*args, **kw)
        state.records[2] = (dt.date(2024, 1, 1), 50.0, 50.0, 50.0)
        return state
    build(store_url, SIX_WEEK1 + ([] if run == "late" else SIX_WEEK2),
          initial_scores=SIX_INITIAL)
    before = dump(store_url)
    module = plan if run == "late" else removal
    original = module.state_before
    monkeypatch.setattr(module, "state_before", stale)
    with pytest.raises(StoreError) as info:
        if run == "late":
            append(store_url, SIX_WEEK2)
        else:
            _sync.remove(store_url, reviews_table(SIX_WEEK2))
    said = str(info.value)
    assert "internal error" in said and "member 1 on 2024-01-09" in said, said
    assert "rolled back" in said and "report" in said and "\n" not in said, said
    assert dump(store_url) == before
    monkeypatch.undo()
    # Without the fault the same run goes through.
    if run == "late":
        append(store_url, SIX_WEEK2)
    else:
        _sync.remove(store_url, reviews_table(SIX_WEEK2))
    assert velkor_replay.verify(store_url).ok

def test_api_reads_paths_and_builds(tmp_path: pathlib.Path) -> None:
    target = tmp_path / "api.sqlite"
    sample = ROOT / "data" / "sample_reviews.csv"
    report = velkor_replay.build(sample, str(target), ROOT / "data" / "sample_initial_scores.csv",
                                 bounds=BOUNDS)
    assert report.new == 3628 and report.created
    assert not velkor_replay.append(sample, str(target)).changed
    with pytest.raises(UsageError):
        velkor_replay.build(sample, str(target))


# --- A store changed by hand: refused before a run builds on it, found by verify ----------

_LAST_B = "(SELECT max(date) FROM velkor_dates WHERE organisation_id = 'b')"

#: (case, statements ({m}: a member the appended reviews touch), the part appended,
#:  the table the run's refusal names, its organisation, words of the refusal,
#:  what verify reports: table, organisation, column ("" for a missing row), and the
#:  settings a rebuild is given to make the store it was (None: a key it cannot take)).
HAND_EDITS = [
    ("members row", ["UPDATE velkor_members SET skill = skill + 10 "
                     "WHERE organisation_id = 'b' AND to_member_id = {m}"],
     "weekly", "velkor_members", "b", "member {m}: skill", ("velkor_members", "b", "skill"),
     {}),
    ("bounds of the last date", ["UPDATE velkor_dates SET max_skill = max_skill + 5 WHERE "
                                 f"organisation_id = 'b' AND date = {_LAST_B}"],
     "weekly", "velkor_dates", "b", "max_skill", ("velkor_dates", "b", "max_skill"),
     {}),
    ("last date deleted", [f"DELETE FROM velkor_dates WHERE organisation_id = 'b' AND "
                           f"date = {_LAST_B}"],
     "weekly", "velkor_dates", "b", "the last rows of velkor_dates were deleted",
     ("velkor_dates", "b", ""),
     {}),
    ("member updates", ["UPDATE velkor_members SET updates = updates + 1 "
                        "WHERE organisation_id = 'b' AND to_member_id = {m}"],
     "weekly", "velkor_members", "b", "member {m}: updates", ("velkor_members", "b", "updates"),
     {}),
    ("reviews of the last date", ["UPDATE velkor_dates SET reviews = reviews + 1 WHERE "
                                  f"organisation_id = 'b' AND date = {_LAST_B}"],
     "weekly", "velkor_dates", "b", "reviews", ("velkor_dates", "b", "reviews"),
     {}),
    ("trend points", ["UPDATE velkor_trend_state SET points = points + 1 "
                      "WHERE organisation_id = 'b' AND to_member_id = {m}"],
     "weekly", "velkor_trend_state", "b", "member {m}: points",
     ("velkor_trend_state", "b", "points"),
     {}),
    ("threshold", ["UPDATE velkor_settings SET value = '0.0' WHERE key = 'threshold'"],
     "weekly", "velkor_trend_state", "a", "threshold 0.0 (velkor_settings)",
     ("velkor_scores", "a", "skill_trend"),
     {"threshold": 0.5}),
    ("scores deleted, then a late review", ["DELETE FROM velkor_scores WHERE organisation_id = 'b'"],
     "late", "velkor_dates", "b", "widened by its 0 score rows in velkor_scores",
     ("velkor_scores", "b", ""),
     {}),
    ("dates emptied", ["DELETE FROM velkor_dates WHERE organisation_id = 'b'"],
     "weekly", "velkor_dates", "b", "holds none of its processed dates",
     ("velkor_dates", "b", ""),
     {}),
    ("keep_file_order 2", ["UPDATE velkor_settings SET value = '2' WHERE key = 'keep_file_order'"],
     "weekly", "velkor_settings", None, "keep_file_order is '2'",
     ("velkor_settings", None, "value"),
     {"keep_file_order": False}),
    ("unknown setting", ["INSERT INTO velkor_settings VALUES ('', 'colour', 'blue')"],
     "weekly", "velkor_settings", None, "'colour'", ("velkor_settings", None, "value"),
     None),
    ("infinite bound", ["UPDATE velkor_settings SET value = 'inf' WHERE key = 'max_skill'"],
     "weekly", "velkor_settings", None, "max_skill is inf", ("velkor_settings", None, "value"),
     {"bounds": BOUNDS}),
    ("NaN bound", ["UPDATE velkor_settings SET value = 'nan' WHERE key = 'max_skill'"],
     "weekly", "velkor_settings", None, "max_skill is NaN", ("velkor_settings", None, "value"),
     {"bounds": BOUNDS}),
]


@pytest.fixture(scope="module")
def edited_history() -> dict[str, Any]:
    rows = history(SEED + 3, organisations=("a", "b"))
    parts, _ = split_weekly(rows)
    base = parts[0] + parts[1]
    late_day = sorted({r[1] for r in base})[3]
    late = [("b", late_day, dt.date(2024, 1, 1), 0, 3, 4, 999_999, 70.0, 20.0, 55.0)]
    return {"base": base, "weekly": parts[2], "late": late}


def _as_csv(path: pathlib.Path, rows: list[tuple[Any, ...]]) -> pathlib.Path:
    lines = ["organisation_id,date,cycle,content_type_id,from_member_id,to_member_id,id,"
             "skill,teamwork,aggregate"]
    lines += [",".join(repr(v) if isinstance(v, float) else str(v) for v in r) for r in rows]
    path.write_text("\n".join(lines) + "\n")
    return path


def test_a_sound_store_of_rising_and_falling_members_is_trusted(tmp_path: pathlib.Path) -> None:
    # With threshold 0 nearly every member's trend is rising or falling, each its
    # own: the check before an append reads each member's stored averages beside
    # its own last row (a member's labels put beside another's would refuse it).
    target = str(tmp_path / "store.sqlite")
    rows = history(23, members=10, dates=12, per_date=30)
    days = sorted({r[1] for r in rows})
    build(target, [r for r in rows if r[1] < days[-1]], threshold=0.0)
    trends = [r[-3:] for r in dump(target)["velkor_members"]]
    assert len(set(trends)) > 1 and (0, 0, 0) not in trends
    report = append(target, rows)
    assert report.new == sum(r[1] == days[-1] for r in rows)


@pytest.mark.parametrize(("statements", "part", "table", "organisation", "words", "found",
                          "repair"), [c[1:] for c in HAND_EDITS], ids=[c[0] for c in HAND_EDITS])
def test_a_hand_edited_store_is_refused_and_verify_finds_the_edit(
        store_url: str, tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str],
        edited_history: dict[str, Any], statements: list[str], part: str, table: str,
        organisation: str | None, words: str, found: tuple[str, str | None, str],
        repair: dict[str, Any] | None, built_stores: BuiltStores,
        request: pytest.FixtureRequest) -> None:
    from velkor_replay import cli

    h = edited_history
    # The store as a build of the base leaves it (built once per backend, copied here).
    built_stores.copy(request, "edited base", store_url, lambda place: build(place, h["base"]))
    assert velkor_replay.verify(store_url).ok       # as the tool left it
    # A member with a row of its own that the appended reviews update.
    have = {row[1] for row in dump(store_url, "b")["velkor_members"]}
    member = next(r[5] for r in h["weekly"] if r[0] == "b" and r[5] in have)
    con = _foreign(store_url)
    for statement in statements:
        con.execute(statement.format(m=member))
    con.close()
    before = dump(store_url)
    # Refused before anything is written: the table, the organisation, the row.
    with pytest.raises(DamagedStoreError) as info:
        append(store_url, h[part])
    refusal = info.value
    assert (refusal.table, refusal.organisation_id) == (table, organisation), str(refusal)
    assert words.format(m=member) in str(refusal) and "velkor-replay verify" in str(refusal)
    assert f"table {table}, " in str(refusal) and "velkor-replay rebuild" in str(refusal)
    assert "--replace" not in str(refusal) and "outside" not in str(refusal)
    assert dump(store_url) == before
    # The command line: one line, exit status 2.
    status = cli.main([str(_as_csv(tmp_path / "part.csv", h[part])), "--append", "-q",
                       "-o", store_url])
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1 and f"table {table}, " in err, err
    assert dump(store_url) == before
    # verify recomputes the store and names what differs.
    result = velkor_replay.verify(store_url)
    assert not result.ok and dump(store_url) == before
    assert found in {(d.table, d.organisation_id, d.column) for d in result}, \
        [d.describe() for d in result][:5]
    # What the refusal says to do: a rebuild from the store's own reviews is the store
    # as the tool left it.
    if repair is not None:
        rebuilt, clean = str(tmp_path / "rebuilt.sqlite"), str(tmp_path / "clean.sqlite")
        velkor_replay.rebuild(store_url, rebuilt, **repair)
        built_stores.copy(request, "edited base", clean, lambda place: build(place, h["base"]),
                          kind="sqlite")
        assert dump(rebuilt) == dump(clean) and velkor_replay.verify(rebuilt).ok


def test_verify_reads_only_from_one_snapshot_and_limits_to_an_organisation(
        store_url: str, capsys: pytest.CaptureFixture[str]) -> None:
    from velkor_replay import cli

    rows = history(SEED + 5, organisations=("a", "b"))
    build(store_url, rows)
    con = _foreign(store_url)
    con.execute("UPDATE velkor_changes SET skill = -skill WHERE organisation_id = 'b'")
    con.execute("DELETE FROM velkor_exploded_rows WHERE organisation_id = 'b' AND \"row\" = 0 "
                "AND date = (SELECT min(date) FROM velkor_exploded_rows "
                "WHERE organisation_id = 'b')")
    before = dump(store_url)
    # Another run's lock held the while: verify takes none, and waits for none.
    if "://" in store_url:
        from velkor_replay.store.postgres import lock_key

        con.execute("BEGIN")
        con.execute("SELECT pg_advisory_xact_lock(%s)", (lock_key("public"),))
    else:
        con.execute("BEGIN TRANSACTION" if store_url.endswith(".duckdb") else "BEGIN IMMEDIATE")
    try:
        whole = velkor_replay.verify(store_url, wait=0)
        only_a = velkor_replay.verify(store_url, organisation="a", wait=0)
    finally:
        con.execute("ROLLBACK")
        con.close()
    assert dump(store_url) == before
    assert only_a.ok and only_a.organisations == ["a"]
    assert {(d.table, d.organisation_id) for d in whole} == {("velkor_changes", "b"),
                                                              ("velkor_exploded_rows", "b")}
    assert whole.counts[("velkor_exploded_rows", "b")] == 1
    missing = [d for d in whole if d.table == "velkor_exploded_rows"]
    assert [(d.key[1], d.column, d.stored is None) for d in missing] == [(0, "", True)]
    flipped = [d for d in whole if d.table == "velkor_changes"]
    assert all(d.column == "skill" and bits(d.stored) == bits(-d.recomputed) for d in flipped)
    assert len(whole.to_table()) == len(whole.differences)
    # The command: 1 and the differences, 0 for a sound part, 2 for no store.
    assert cli.main(["verify", store_url, "--limit", "2"]) == 1
    out = capsys.readouterr().out.splitlines()
    at = next(i for i, line in enumerate(out) if "is not sound" in line)
    assert out[at + 1].startswith("  velkor_changes, organisation 'b'")
    assert out[-1].startswith("  ... and ") and out[-1].endswith("velkor_changes, organisation 'b'")
    assert cli.main(["verify", store_url, "--organisation", "a"]) == 0
    assert capsys.readouterr().out.splitlines()[-1].endswith("every one the same bit for bit.")
    # An organisation the store does not hold is no sound part of it: refused, as by show.
    assert cli.main(["verify", store_url, "--organisation", "org9"]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.endswith(": no organisation 'org9' (it holds 'a', 'b')\n"), err
    assert err.count("\n") == 1
    assert dump(store_url) == before


def test_verify_tells_signed_zeros_apart_and_keeps_its_limit(store_url: str) -> None:
    rows = history(SEED + 5, organisations=("a", "b"))
    build(store_url, rows)
    con = _foreign(store_url)
    # Every zero change of b made -0.0: the same number, another value (given as a
    # parameter: SQL's own minus gives 0.0 back in some databases; DuckDB's UPDATE
    # writes -0.0 as 0.0, so its rows are put back instead).
    zeros = "WHERE organisation_id = 'b' AND skill_change = 0"
    if store_url.endswith(".duckdb"):
        con.execute(f"CREATE TEMP TABLE z AS SELECT * FROM velkor_scores {zeros}")
        con.execute(f"DELETE FROM velkor_scores {zeros}")
        con.execute("INSERT INTO velkor_scores SELECT * REPLACE ('-0.0'::DOUBLE AS "
                    "skill_change) FROM z")
    else:
        mark = "%s" if "://" in store_url else "?"
        con.execute(f"UPDATE velkor_scores SET skill_change = {mark} {zeros}", (-0.0,))
    con.close()
    whole = velkor_replay.verify(store_url)
    flipped = [d for d in whole if d.table == "velkor_scores"]
    n = whole.counts[("velkor_scores", "b")]
    assert n >= 3 and len(flipped) == n and not whole.ok
    assert all(d.column == "skill_change" and bits(d.stored) == bits(-0.0) and
               bits(d.recomputed) == bits(0.0) for d in flipped)
    for limit in (1, n - 1):
        kept = velkor_replay.verify(store_url, limit=limit)
        assert len(kept.differences) == limit and kept.counts == whole.counts
        assert [d.key for d in kept] == [d.key for d in whole][:limit]


def test_verify_of_what_is_no_store(tmp_path: pathlib.Path,
                                    capsys: pytest.CaptureFixture[str]) -> None:
    from velkor_replay import cli

    notes = tmp_path / "notes.txt"
    notes.write_text("not a database")
    for target in (notes, tmp_path / "missing.sqlite"):
        assert cli.main(["verify", str(target)]) == 2
        err = capsys.readouterr().err
        assert err.startswith("velkor-replay: error: ") and err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.txt"]


def test_verify_reports_a_zeroed_page(tmp_path: pathlib.Path,
                                      capsys: pytest.CaptureFixture[str]) -> None:
    # SQLite's quick_check (and the reads) find what later appends did not notice.
    from velkor_replay import cli

    store = tmp_path / "store.sqlite"
    build(str(store), history(SEED, members=40, dates=20, per_date=60))
    con = sqlite3.connect(store)
    page_size = con.execute("PRAGMA page_size").fetchone()[0]
    leaves = [p for p, kind in con.execute(
        "SELECT pageno, pagetype FROM dbstat WHERE name = 'velkor_scores' ORDER BY pageno")
        if kind == "leaf"]
    con.close()
    assert len(leaves) > 2
    with open(store, "r+b") as f:
        f.seek((leaves[len(leaves) // 2] - 1) * page_size)
        f.write(bytes(page_size))
    result = velkor_replay.verify(str(store))
    assert not result.ok and result.damage
    assert any("quick_check" in line for line in result.damage), result.damage
    assert cli.main(["verify", str(store)]) == 1
    out = capsys.readouterr().out
    assert "damaged: SQLite quick_check" in out and "is not sound" in out


def test_verify_runs_amcheck_where_it_is_installed(pg_url: str) -> None:
    import urllib.parse

    import psycopg

    import uuid

    build(pg_url, history(SEED)[:200])
    note = velkor_replay.verify(pg_url).notes[0]
    assert "amcheck is not installed" in note       # never installed by the tool
    role = f"velkor_reader_{uuid.uuid4().hex[:8]}"  # roles belong to the whole server
    with psycopg.connect(pg_url, autocommit=True) as con:
        con.execute("CREATE EXTENSION amcheck")      # by the tests' superuser
        con.execute(f"CREATE ROLE {role} LOGIN PASSWORD 'reader-password-42'")
        con.execute(f"GRANT SELECT ON ALL TABLES IN SCHEMA public TO {role}")
    try:
        checked = velkor_replay.verify(pg_url)
        assert checked.ok and checked.notes[0].startswith("PostgreSQL amcheck: 10 tables and ")
        parts = urllib.parse.urlsplit(pg_url)
        reader = parts._replace(netloc=f"{role}:reader-password-42@{parts.hostname}:"
                                       f"{parts.port}").geturl()
        as_reader = velkor_replay.verify(reader)
        assert as_reader.ok and "may not run it" in as_reader.notes[0]
    finally:
        with psycopg.connect(pg_url, autocommit=True) as con:
            con.execute(f"DROP OWNED BY {role}")
            con.execute(f"DROP ROLE {role}")


# --- Nothing lost: kills, SIGTERM, a full disk, a busy store (the stores in a file) ---------

#: The backends that keep a store in one file, and that file's suffix.
FILE_STORES = {"sqlite": ".sqlite", "duckdb": ".duckdb"}


def _big_history_csv(path: pathlib.Path, seed: int, **kw: Any) -> list[tuple[Any, ...]]:
    rows = history(seed, **kw)
    lines = ["date,cycle,content_type_id,from_member_id,to_member_id,id,skill,teamwork,aggregate"]
    lines += [f"{r[1]},{r[2]},{r[3]},{r[4]},{r[5]},{r[6]},{r[7]!r},{r[8]!r},{r[9]!r}" for r in rows]
    path.write_text("\n".join(lines) + "\n")
    return rows


def _cli(*args: str) -> list[str]:
    return [sys.executable, "-m", "velkor_replay", *args]


def _env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"),
                                                      env.get("PYTHONPATH")]))
    return env


@pytest.fixture(scope="module")
def bigs(tmp_path_factory: pytest.TempPathFactory) -> Callable[[str], dict[str, Any]]:
    """Per store in a file (``bigs("sqlite")``, ``bigs("duckdb")``): a store of a first
    part, the store after appending a large second part, and how long appending takes."""
    d = tmp_path_factory.mktemp("big")
    first, second = d / "first.csv", d / "second.csv"
    _big_history_csv(first, SEED, members=80, dates=6, per_date=300)
    rows = _big_history_csv(second, SEED + 1, members=200, dates=40, per_date=900,
                            first_id=10**6, start=dt.date(2024, 3, 4))
    made: dict[str, dict[str, Any]] = {}

    def big(kind: str) -> dict[str, Any]:
        if kind not in made:
            suffix = FILE_STORES[kind]
            base = d / f"base{suffix}"
            done = subprocess.run(_cli(str(first), "--bounds", "0", "100", "--exploded", "-q",
                                       "-o", str(base)), env=_env(), capture_output=True,
                                  text=True)
            assert done.returncode == 0, done.stderr
            trial = d / f"trial{suffix}"
            trial.write_bytes(base.read_bytes())
            start = time.monotonic()
            done = subprocess.run(_cli(str(second), "--append", "-q", "-o", str(trial)),
                                  env=_env(), capture_output=True, text=True)
            assert done.returncode == 0, done.stderr
            made[kind] = {"kind": kind, "store": f"store{suffix}", "dir": d, "first": first,
                          "second": second, "base": base,
                          "seconds": time.monotonic() - start, "before": dump(str(base)),
                          "after": dump(str(trial)), "reviews": len(rows)}
        return made[kind]

    return big


def _copy_base(big: dict[str, Any], tmp_path: pathlib.Path) -> pathlib.Path:
    store = tmp_path / big["store"]
    store.write_bytes(big["base"].read_bytes())
    return store


@pytest.mark.parametrize(("kind", "journal"), [
    ("sqlite", "wal"), ("sqlite", "rollback"), ("duckdb", "log")],
    ids=["write-ahead log", "rollback journal of an earlier version", "DuckDB"])
# One fraction in the regular tier; every fraction in the long one.
@pytest.mark.parametrize("fraction", [pytest.param(0.1, marks=pytest.mark.long),
                                      pytest.param(0.35, marks=pytest.mark.long), 0.6,
                                      pytest.param(0.85, marks=pytest.mark.long)])
def test_sigkill_during_an_append_leaves_the_store_as_before(
        bigs: Callable[[str], dict[str, Any]], tmp_path: pathlib.Path, fraction: float,
        kind: str, journal: str) -> None:
    # A store in SQLite's write-ahead log (its uncommitted frames are ignored), one
    # in the rollback journal, which the killed run may have put in the log already,
    # and a DuckDB store (its log holds committed transactions only).
    big = bigs(kind)
    store = _copy_base(big, tmp_path)
    if kind == "sqlite":
        assert _journal_mode(store) == "wal"
        if journal == "rollback":
            _as_rollback_journal(store)
    proc = subprocess.Popen(_cli(str(big["second"]), "--append", "-q", "-o", str(store)),
                            env=_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(big["seconds"] * fraction)
    proc.send_signal(signal.SIGKILL)
    if proc.wait() == 0:  # a loaded machine: the run was done before the kill
        assert dump(str(store)) == big["after"]
        return
    assert proc.returncode == -signal.SIGKILL
    got = dump(str(store))
    if got == big["after"]:  # killed once its commit was through: the run is saved whole
        return
    assert got == big["before"]
    # The next run finds the store as it was and leaves no journal, log or temp file behind.
    done = subprocess.run(_cli(str(big["first"]), "--append", "-q", "-o", str(store)),
                          env=_env(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert dump(str(store)) == big["before"]
    assert sorted(p.name for p in tmp_path.iterdir()) == [big["store"]]
    if kind == "sqlite":
        assert _journal_mode(store) == "wal"


@pytest.mark.parametrize("run", ["build", "rebuild"])
def test_sigkill_during_a_first_build_leaves_nothing_that_is_refused(
        bigs: Callable[[str], dict[str, Any]], tmp_path: pathlib.Path, run: str) -> None:
    # A first build (or a rebuild) into a new SQLite file, killed at a few points: no
    # file of the store's name is left half made (a zeroed first page and a hot journal,
    # which every later run refused), and the next run, whatever it decides, removes
    # what the dead one left.
    from velkor_replay.files import is_temp_name

    big = bigs("sqlite")
    source = _copy_base(big, tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    store = work / "new.sqlite"
    argv = (_cli(str(big["second"]), "--bounds", "0", "100", "-q", "-o", str(store))
            if run == "build" else _cli("rebuild", str(source), "-q", "-o", str(store)))
    start = time.monotonic()
    done = subprocess.run(argv, env=_env(), capture_output=True, text=True)
    took = time.monotonic() - start
    assert done.returncode == 0, done.stderr
    want = dump(str(store))
    store.unlink()
    for fraction in (0.6, 0.75, 0.85, 0.95):   # (the first part of a run reads the input)
        proc = subprocess.Popen(argv, env=_env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(took * fraction)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        if store.exists():   # killed once its commit was through: the store is whole
            assert dump(str(store)) == want
            for p in work.iterdir():
                p.unlink()
            continue
        assert all(is_temp_name(p.name) for p in work.iterdir()), list(work.iterdir())
        refused = subprocess.run(_cli(str(big["first"]), "--append", "-q", "-o", str(store)),
                                 env=_env(), capture_output=True, text=True)
        assert refused.returncode == 2 and "holds no velkor store" in refused.stderr
        assert list(work.iterdir()) == []
    done = subprocess.run(argv, env=_env(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert dump(str(store)) == want and [p.name for p in work.iterdir()] == ["new.sqlite"]


@pytest.mark.parametrize("kind", list(FILE_STORES))
def test_sigterm_exits_143_with_one_line(bigs: Callable[[str], dict[str, Any]],
                                         tmp_path: pathlib.Path, kind: str) -> None:
    big = bigs(kind)
    store = _copy_base(big, tmp_path)
    proc = subprocess.Popen(_cli(str(big["second"]), "--append", "-q", "-o", str(store)),
                            env=_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # From the command's first step on (before it, however long a loaded machine makes
    # the interpreter's start, a signal meets Python's start-up, not the tool).
    wait_for_handlers(proc)
    time.sleep(big["seconds"] * 0.5)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    # Stopped before its commit, the run is undone; a SIGTERM once it has begun to
    # commit lets it finish with a warning (none when the process was already
    # shutting down, or gone, when the signal came), and never kills it.
    want = {143: ("velkor-replay: error: ", big["before"]),
            0: ("velkor-replay: warning: ", big["after"])}
    assert proc.returncode in want, err
    start, store_now = want[proc.returncode]
    if proc.returncode == 0 and not err:
        start = ""
    assert err.count("\n") == bool(start) and err.startswith(start) and "Traceback" not in err
    assert dump(str(store)) == store_now
    assert sorted(p.name for p in tmp_path.iterdir()) == [big["store"]]


@contextlib.contextmanager
def _small_disk(folder: pathlib.Path, size: int) -> Iterator[pathlib.Path]:
    """A tmpfs of ``size`` bytes mounted at ``folder``."""
    folder.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
            pytest.fail(f"cannot mount a small tmpfs: {done.stderr.strip()}")
        pytest.skip(f"cannot mount a small tmpfs: {done.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)


def _grow(disk: pathlib.Path, size: int) -> None:
    done = subprocess.run(["mount", "-o", f"remount,size={size}", str(disk)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize(("kind", "output"), [
    ("sqlite", "store"), ("sqlite", "export.csv"), ("duckdb", "store")])
def test_a_full_disk_exits_1_and_keeps_the_store(bigs: Callable[[str], dict[str, Any]],
                                                 tmp_path: pathlib.Path, kind: str,
                                                 output: str) -> None:
    # The disk holds the store and 2 MiB more: the append (and its staging files,
    # its journal or log) or the export runs out of space.
    big = bigs(kind)
    size = big["base"].stat().st_size + 2 * 2**20
    with _small_disk(tmp_path / "disk", size) as disk:
        store = disk / big["store"]
        store.write_bytes(big["base"].read_bytes())
        target = store if output == "store" else disk / output
        args = ["--append"] if output == "store" else ["--bounds", "0", "100", "--exploded"]
        done = subprocess.run(_cli(str(big["second"]), *args, "-q", "-o", str(target)),
                              env=_env(), capture_output=True, text=True)
        assert done.returncode == 1, done.stderr
        # One line that names the output the user gave, not a temporary name.
        assert done.stderr.count("\n") == 1 and f"error: {target}: " in done.stderr
        assert "full" in done.stderr or "space" in done.stderr
        assert dump(str(store)) == big["before"]
        left = sorted(p.name for p in disk.iterdir())
        if kind == "duckdb":
            # DuckDB could not end its log on the full disk: it is DuckDB's own, kept
            # until a connection with room to spare ends it.
            assert left in ([big["store"]], [big["store"], big["store"] + ".wal"])
            _grow(disk, size + 8 * 2**20)
            done = subprocess.run(_cli(str(big["first"]), "--append", "-q", "-o", str(store)),
                                  env=_env(), capture_output=True, text=True)
            assert done.returncode == 0, done.stderr
            assert dump(str(store)) == big["before"]
            left = sorted(p.name for p in disk.iterdir())
        assert left == [big["store"]]


def _journal_mode(path: pathlib.Path | str) -> str:
    con = sqlite3.connect(path)
    try:
        return str(con.execute("PRAGMA journal_mode").fetchone()[0])
    finally:
        con.close()


def _as_rollback_journal(path: pathlib.Path | str) -> None:
    # What a store written by earlier versions of the tool is in.
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA journal_mode = DELETE").fetchone()[0] == "delete"
    con.close()


@pytest.mark.parametrize(("opened", "reads", "writes"), [
    ({}, True, True),                            # duckdb.connect(path), as a notebook does
    ({"read_only": True}, True, False),
    ({"config": {"threads": 1}}, False, False),
])
def test_a_duckdb_store_the_caller_holds_open_in_this_process(
        tmp_path: pathlib.Path, opened: dict[str, Any], reads: bool, writes: bool) -> None:
    """The views and runs go through the database the caller has open; where DuckDB lets
    them not (another configuration), they say what to do, and nothing is changed."""
    duckdb = pytest.importorskip("duckdb")
    store = str(tmp_path / "s.duckdb")
    (first, second, _), rows = split_weekly(history(SEED))
    build(store, first)
    member = first[0][5]
    con = duckdb.connect(store, **opened)
    refused = r"this process has it open already, .*close that connection \(con.close\(\)\)"
    try:
        count = con.execute("SELECT count(*) FROM velkor_members").fetchone()[0]
        for view in (lambda: velkor_replay.ranking(store).num_rows,
                     lambda: len(velkor_replay.explain(store, member).dates),
                     lambda: velkor_replay.verify(store).ok):
            if reads:
                assert view()
            else:
                with pytest.raises(StoreError, match=refused):
                    view()
        if reads:
            assert velkor_replay.ranking(store).num_rows == count
        if writes:
            assert append(store, second).new == len(second)
            assert con.execute("SELECT count(*) FROM velkor_reviews").fetchone()[0] == \
                len(first) + len(second)
        else:
            with pytest.raises(StoreError, match=refused):
                append(store, second)
    finally:
        con.close()
    assert velkor_replay.verify(store).ok
    assert len(dump(store)["velkor_reviews"]) == len(first) + (len(second) if writes else 0)


def _damage_a_page(store: pathlib.Path) -> str:
    """The root page of an index of velkor_scores overwritten; what quick_check says."""
    con = sqlite3.connect(store)
    size = con.execute("PRAGMA page_size").fetchone()[0]
    (root,), = con.execute("SELECT rootpage FROM sqlite_master WHERE type = 'index' AND "
                           "tbl_name = 'velkor_scores' AND sql IS NOT NULL").fetchall()
    con.close()
    with open(store, "r+b") as f:
        f.seek((root - 1) * size)
        f.write(b"\xff" * size)
    con = sqlite3.connect(store)
    found = con.execute("PRAGMA quick_check").fetchall()
    con.close()
    assert found != [("ok",)]
    return str(found[0][0]).split("\n")[-1]


@pytest.mark.parametrize("command", [["{new}", "--append"],
                                     ["{new}", "--replace", "--yes", "--bounds", "0", "100"],
                                     ["remove", "{store}", "--first", "2024-03-04"]])
def test_a_run_refuses_an_sqlite_store_whose_pages_are_damaged(
        tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str], command: list[str]) -> None:
    from velkor_replay import cli

    (first, second, _), _ = split_weekly(history(SEED))
    store = tmp_path / "s.sqlite"
    build(str(store), first + second)
    new = tmp_path / "new.csv"
    new.write_text("date,cycle,content_type_id,from_member_id,to_member_id,id,skill,teamwork,"
                   "aggregate\n2025-01-06,2025-01-01,1,1,2,999001,10,20,30\n"
                   "2025-01-06,2025-01-01,1,1,3,999002,90,80,70\n")
    said = _damage_a_page(store)
    before = store.read_bytes()
    argv = [a.format(new=new, store=store) for a in command]
    if argv[0] != "remove":
        argv += ["-o", str(store)]
    assert cli.main([*argv, "-q"]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"velkor-replay: error: {store}: the database's own check finds it "
                          "damaged: SQLite quick_check: ") and said in err, err
    assert "velkor-replay rebuild" in err and err.count("\n") == 1
    assert store.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new.csv", "s.sqlite"]


@contextlib.contextmanager
def _holding(store: pathlib.Path, holder: str) -> Iterator[Callable[[], None]]:
    """The store held by another run of the tool, another program writing to it, or a
    reader with a read transaction open (an SQLite store then in the rollback journal);
    gives how to let it go."""
    if holder == "run":
        backend = velkor_replay.open_store(str(store))
        with backend.session(), backend.transaction():
            yield lambda: None
        return
    if store.suffix == ".duckdb":
        import duckdb
        from velkor_replay.store.duckdb import CONFIG

        # the file is taken, or shared by a read-only connection
        con = duckdb.connect(str(store), read_only=True) if holder == "reader" else \
            duckdb.connect(str(store), config=dict(CONFIG))
        released = threading.Lock()

        def close() -> None:
            with released:
                con.close()
        try:
            yield close
        finally:
            close()
        return
    if holder == "reader":
        _as_rollback_journal(store)
    other = sqlite3.connect(store, isolation_level=None, check_same_thread=False)
    if holder == "program":
        other.execute("BEGIN IMMEDIATE")
    else:
        other.execute("BEGIN")
        other.execute("SELECT count(*) FROM velkor_scores").fetchone()
    try:
        yield other.rollback
    finally:
        if other.in_transaction:
            other.rollback()
        other.close()


@pytest.mark.parametrize(("kind", "holder", "wait", "release_after", "status", "words"), [
    # the other run holds the store for longer than --wait
    ("sqlite", "run", "0.3", None, 1,
     "the store is in use by another run (waited 0.3 s; see --wait)"),
    ("sqlite", "program", "0.3", None, 1, "another program is writing to the store (waited 0.3 s"),
    ("sqlite", "reader", "0.3", None, 1, "a reader holds the store (waited 0.3 s; see --wait): "),
    ("duckdb", "run", "0.3", None, 1,
     "the store is in use by another run or program (waited 0.3 s; see --wait)"),
    ("duckdb", "reader", "0.3", None, 1,
     "a reader holds the store (waited 0.3 s; see --wait): a read-only connection of "
     "another process"),
    # it finishes in time: this run waits, then goes on
    ("sqlite", "program", "30", 0.8, 0, ""),
    ("sqlite", "reader", "30", 0.8, 0, ""),
    ("duckdb", "program", "30", 0.8, 0, ""),
    ("duckdb", "reader", "30", 0.8, 0, ""),
])
def test_a_second_run_waits_for_the_first(tmp_path: pathlib.Path, kind: str, holder: str,
                                          wait: str, release_after: float | None,
                                          status: int, words: str) -> None:
    rows = history(SEED)
    store = tmp_path / f"store{FILE_STORES[kind]}"
    build(str(store), rows[:100])
    before = dump(str(store))
    csv_path = tmp_path / "more.csv"
    _big_history_csv(csv_path, SEED)
    with _holding(store, holder) as release:
        if release_after is not None:
            threading.Timer(release_after, release).start()
        start = time.monotonic()
        done = subprocess.run(_cli(str(csv_path), "--append", "-q", "--wait", wait, "-o",
                                   str(store)), env=_env(), capture_output=True, text=True)
        took = time.monotonic() - start
    assert done.returncode == status, done.stderr
    if status:
        assert words in done.stderr and done.stderr.count("\n") == 1, done.stderr
        assert dump(str(store)) == before
    else:
        assert took >= release_after
        if kind == "sqlite":
            assert _journal_mode(store) == "wal"    # the first run that found no reader


@pytest.mark.parametrize("wait", ["inf", "1e309", "nan", "-1", "2147484"])
def test_a_wait_no_store_can_keep_to_is_refused(store_url: str, wait: str,
                                               capsys: pytest.CaptureFixture[str]) -> None:
    """Every store waits at most 2147483 seconds (PostgreSQL's lock_timeout in whole
    milliseconds): a longer, infinite, NaN or negative --wait is one line and exit 2 for
    a view and a run alike, before the store is touched."""
    from velkor_replay import cli

    rows = history(SEED)
    build(store_url, rows[:60])
    before = dump(store_url)
    capsys.readouterr()
    for argv in (["show", store_url, "ranking", "--wait", wait],
                 ["verify", store_url, "--wait", wait],
                 [str(ROOT / "data" / "sample_reviews.csv"), "--append", "-q", "--wait", wait,
                  "-o", store_url]):
        status = cli.main(argv)
        out, err = capsys.readouterr()
        assert (status, out) == (2, ""), err
        assert err == f"velkor-replay: error: --wait must be 0 to 2147483 seconds, not " \
                      f"{float(wait)!r}\n"
    assert dump(store_url) == before


@pytest.mark.parametrize("store_was", ["new", "of an earlier version"])
def test_a_reader_never_blocks_an_append(tmp_path: pathlib.Path, store_was: str) -> None:
    # A notebook holding a read transaction in another process: the append with
    # --wait 2 goes through while the reader still holds it, and the reader goes on
    # seeing the store as it was.
    rows = history(SEED)
    parts, whole = split_weekly(rows)
    store, reference = tmp_path / "store.sqlite", tmp_path / "reference.sqlite"
    build(str(reference), whole)
    build(str(store), parts[0])
    if store_was != "new":
        _as_rollback_journal(store)
        append(str(store), parts[1])         # the first run puts it in the write-ahead log
    else:
        append(str(store), parts[1])
    assert _journal_mode(store) == "wal"
    reader = subprocess.Popen(
        [sys.executable, "-c", "import sqlite3, sys\n"
         f"con = sqlite3.connect({str(store)!r}, isolation_level=None)\n"
         "con.execute('BEGIN')\n"
         "n = con.execute('SELECT count(*) FROM velkor_reviews').fetchone()[0]\n"
         "print(n, flush=True)\n"
         "sys.stdin.readline()\n"
         "print(con.execute('SELECT count(*) FROM velkor_reviews').fetchone()[0], flush=True)\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout is not None and reader.stdin is not None
        seen = int(reader.stdout.readline())
        week = tmp_path / "week.csv"
        week.write_text("date,cycle,content_type_id,from_member_id,to_member_id,id,skill,"
                        "teamwork,aggregate\n" + "".join(
                            f"{r[1]},{r[2]},{r[3]},{r[4]},{r[5]},{r[6]},{r[7]!r},{r[8]!r},"
                            f"{r[9]!r}\n" for r in parts[2]))
        done = subprocess.run(_cli(str(week), "--append", "-q", "--wait", "2", "-o", str(store)),
                              env=_env(), capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert reader.poll() is None             # the reader still holds its transaction
        reader.stdin.write("\n")
        reader.stdin.flush()
        assert int(reader.stdout.readline()) == seen == len(parts[0]) + len(parts[1])
    finally:
        reader.kill()
        reader.wait()
    assert dump(str(store)) == dump(str(reference))


@pytest.mark.parametrize("store_was", ["new", "of an earlier version"])
def test_a_read_transaction_sees_one_state_while_an_append_commits(
        tmp_path: pathlib.Path, store_was: str) -> None:
    # Two reads of one reading() with an append committed between them (on another
    # thread): both see the store as it was when the first read began.
    from velkor_replay.views.reader import reading

    rows = history(SEED)
    parts, _ = split_weekly(rows)
    store = tmp_path / "store.sqlite"
    build(str(store), parts[0])
    if store_was != "new":
        _as_rollback_journal(store)
        append(str(store), parts[1])         # the first run puts it in the write-ahead log
    before = dump(str(store))
    tables = ("velkor_reviews", "velkor_scores", "velkor_dates")
    with reading(str(store)) as reader:
        first = {t: reader.backend.read(t) for t in tables}
        runner = threading.Thread(target=append, args=(str(store), parts[2]))
        runner.start()
        runner.join(120)
        assert not runner.is_alive()
        assert dump(str(store)) != before    # the append has committed
        second = {t: reader.backend.read(t) for t in tables}
    for t in tables:
        assert second[t].equals(first[t]), t
    assert first["velkor_reviews"].num_rows == len(parts[0]) + (
        len(parts[1]) if store_was != "new" else 0)


@pytest.mark.parametrize("journal", ["zero-length", "header zeroed"])
@pytest.mark.parametrize("store_was", ["new", "of an earlier version"])
def test_a_stale_journal_is_settled_by_a_run_that_adds_nothing(
        tmp_path: pathlib.Path, journal: str, store_was: str) -> None:
    # A crash after a commit can leave a journal that is not hot (empty, or its header
    # zeroed): SQLite never rolls it back and removes it only at the end of a
    # transaction that journaled a page. An append of reviews already stored removes
    # it and changes nothing.
    rows = history(SEED)[:120]
    store = tmp_path / "store.sqlite"
    build(str(store), rows)
    if store_was != "new":
        _as_rollback_journal(store)
    before = dump(str(store))
    stale = pathlib.Path(str(store) + "-journal")
    stale.write_bytes(b"" if journal == "zero-length" else bytes(512) + b"\x5a" * 4096)
    append(str(store), rows)
    assert not stale.exists()
    assert dump(str(store)) == before
    assert velkor_replay.verify(str(store)).ok


def test_a_duckdb_store_never_loads_an_extension(tmp_path: pathlib.Path,
                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    # The store's connections neither fetch nor load an extension (a machine without
    # network would hang or fail): only what is built into DuckDB is ever loaded.
    from velkor_replay.store import open_store

    monkeypatch.setenv("HOME", str(tmp_path / "home"))   # no extension installed here
    store = str(tmp_path / "store.duckdb")
    build(store, history(SEED)[:100])
    backend = open_store(store)
    with backend.session():
        con = backend.con
        settings = con.execute(
            "SELECT current_setting('autoinstall_known_extensions'), "
            "current_setting('autoload_known_extensions')").fetchall()
        loaded = con.execute("SELECT extension_name, install_mode FROM duckdb_extensions() "
                             "WHERE loaded").fetchall()
    assert settings == [(False, False)]
    assert all(mode == "STATICALLY_LINKED" for _, mode in loaded), loaded
    assert not (tmp_path / "home").exists()


def test_a_duckdb_store_is_one_runs_at_a_time_in_one_process(tmp_path: pathlib.Path) -> None:
    # DuckDB shares a database between the connections of a process: a second run
    # of the same process waits for the first as one of another process would.
    from velkor_replay.store import open_store

    rows = history(SEED)
    store = str(tmp_path / "store.duckdb")
    build(store, rows[:100])
    first = open_store(store)
    try:
        start = time.monotonic()
        with pytest.raises(StoreError, match="in use by another run") as caught:
            append(store, rows[100:], wait=0.3)
        assert time.monotonic() - start >= 0.3 and "\n" not in str(caught.value)
        threading.Timer(0.5, first.close).start()
        report = append(store, rows[100:], wait=30)
        assert report.new == len(rows) - 100
    finally:
        first.close()

"""Shared fixtures and helpers of the tool's tests.

``store_url`` runs a test once per store backend of :data:`BACKENDS`: an SQLite
file (also with every append going through the SQLite store's staging files),
a fresh PostgreSQL database on the tests' own throwaway server (``pg_url``),
and a DuckDB file.
"""

from __future__ import annotations

import datetime as dt
import os
import pathlib
import random
import shutil
import signal
import struct
import sys
import urllib.parse
from collections.abc import Callable, Iterator
from typing import Any

import pyarrow as pa
import pytest

from pg_server import pg_server, pg_url  # noqa: F401  - the PostgreSQL server and a fresh database per test

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))

REVIEW_NAMES = ("organisation_id", "date", "cycle", "content_type_id", "from_member_id",
                "to_member_id", "id", "skill", "teamwork", "aggregate", "line")
REVIEW_TYPES = (pa.string(), pa.date32(), pa.date32(), pa.uint32(), pa.uint32(), pa.uint32(),
                pa.uint32(), pa.float64(), pa.float64(), pa.float64(), pa.int64())
BOUNDS = {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
          for m, v in (("min", 0.0), ("max", 100.0))}


#: The store backends the store tests run on. "sqlite-staged" is an SQLite store
#: whose every append goes through staging files, copied into the store as soon as
#: they hold a few rows (a large run's way, here at any size).
BACKENDS = ("sqlite", "sqlite-staged", "postgres", "duckdb")


@pytest.fixture(params=BACKENDS)
def store_url(request: pytest.FixtureRequest, tmp_path: pathlib.Path,
              monkeypatch: pytest.MonkeyPatch) -> str:
    """A target for a new store of each backend: an SQLite file, an empty PostgreSQL
    database, or a DuckDB file."""
    kind = request.param
    if kind == "postgres":
        return str(request.getfixturevalue("pg_url"))
    if kind == "duckdb":
        return str(tmp_path / "store.duckdb")
    path = str(tmp_path / "store.sqlite")
    if kind == "sqlite-staged":
        stage_every_append(monkeypatch, path)
    return path


class BuiltStores:
    """Stores built once in this process and copied for each test that starts from one.

    ``copy(key, target, make)`` makes ``target`` (a path or a PostgreSQL database URL,
    as ``store_url`` gives it) a copy of the store that ``make(place)`` builds, built the
    first time a key is asked for: a file copied (SQLite, DuckDB), a database made with
    the first as its template (PostgreSQL). The copy is the store as the tool left it:
    what a test does to its own copy never reaches the first one or another copy."""

    def __init__(self, folder: pathlib.Path) -> None:
        self.folder = folder
        self.made: dict[object, str] = {}

    def copy(self, request: pytest.FixtureRequest, key: object, target: str,
             make: Callable[[str], object], kind: str | None = None) -> None:
        """``request`` is the test's; ``kind`` the backend of ``target`` as ``store_url``
        names it, by default the test's ``store_url`` (an SQLite store of "sqlite-staged"
        is built staging every append, as the test's own would be)."""
        if kind is None:
            kind = getattr(request.node, "callspec", None) and \
                request.node.callspec.params.get("store_url", "") or ""
        if "://" in target:
            self._copy_database(key, target, make, request.getfixturevalue("pg_server"))
            return
        suffix = pathlib.Path(target).suffix
        first = self.made.get((key, kind, suffix))
        if first is None:
            first = str(self.folder / f"store{len(self.made)}{suffix}")
            if kind == "sqlite-staged":
                stage_every_append(request.getfixturevalue("monkeypatch"), first)
            make(first)
            self.made[(key, kind, suffix)] = first
        for leftover in ("-wal", "-shm", "-journal", ".wal"):
            assert not os.path.exists(first + leftover), first + leftover
        shutil.copyfile(first, target)

    def _copy_database(self, key: object, target: str, make: Callable[[str], object],
                       pg: Any) -> None:
        import psycopg

        first = self.made.get((key, "postgres"))
        if first is None:
            first = pg.new_database()
            make(first)
            self.made[(key, "postgres")] = first
        name = urllib.parse.urlsplit(target).path.lstrip("/")
        template = urllib.parse.urlsplit(first).path.lstrip("/")
        with psycopg.connect(pg.url, autocommit=True, connect_timeout=10) as conn:
            conn.execute(f'DROP DATABASE "{name}"')
            strategy = " STRATEGY = FILE_COPY" if conn.info.server_version >= 150000 else ""
            conn.execute(f'CREATE DATABASE "{name}" TEMPLATE "{template}"{strategy}')


@pytest.fixture(scope="session")
def built_stores(tmp_path_factory: pytest.TempPathFactory) -> BuiltStores:
    return BuiltStores(tmp_path_factory.mktemp("built-stores"))


def stage_every_append(monkeypatch: pytest.MonkeyPatch, path: str, copy_at: int = 40,
                       split_at: int = 150) -> None:
    """Have the SQLite stores at ``path`` opened in this test stage every append, each
    table's staging file copied into the store once it holds ``copy_at`` rows (the next
    at twice that, ...), an append of ``split_at`` rows or more written into several
    staging files at once."""
    from velkor_replay.store import sqlite

    connect = sqlite.SQLiteBackend.connect

    def staging_connect(self: Any, target: str, wait: float | None) -> None:
        connect(self, target, wait)
        if os.path.abspath(target) == os.path.abspath(path):
            self.stage_rows, self.segment_rows, self.split_rows = 1, copy_at, split_at

    monkeypatch.setattr(sqlite.SQLiteBackend, "connect", staging_connect)


@pytest.fixture(autouse=True)
def _passwords_noted_in_a_test_stay_there(monkeypatch: pytest.MonkeyPatch) -> None:
    """The passwords that the tool notes (to mask them wherever they appear later in
    the process) are noted for the process's life: each test starts with those noted
    before it and leaves none of its own to the tests after it, whichever test a
    worker ran before (a noted 'reader-secret' masks the word "read" in a message)."""
    from velkor_replay import masking

    monkeypatch.setattr(masking, "_known", set(masking._known))


@pytest.fixture
def default_sigint() -> Iterator[None]:
    """Ctrl-C handled as Python does by default (KeyboardInterrupt), here and in the
    processes a test starts, for the tests of Ctrl-C: a suite started with SIGINT
    ignored (a job started with ``&`` from a script) would otherwise ignore it
    there as the tool does."""
    before = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before)


def handlers_in_place(pid: int) -> bool:
    """Whether the process catches SIGTERM (a command of the tool: its first step is done),
    or is gone."""
    try:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return True
    for line in status.splitlines():
        if line.startswith("SigCgt:"):
            return bool(int(line.split()[1], 16) >> (signal.SIGTERM - 1) & 1)
    return True


def wait_for_handlers(proc: Any, timeout: float = 60.0) -> None:
    """Wait until the command started as ``proc`` has taken over SIGTERM and Ctrl-C: a
    signal before that meets the interpreter's own start-up, as for any program, however
    long a loaded machine makes it."""
    import time

    deadline = time.monotonic() + timeout
    while not handlers_in_place(proc.pid) and proc.poll() is None:
        assert time.monotonic() < deadline, "the command never took over its signals"
        time.sleep(0.001)


def reviews_table(rows: list[tuple[Any, ...]]) -> pa.Table:
    """A canonical review table from (organisation_id, date, cycle, content_type_id,
    from_member_id, to_member_id, id, skill, teamwork, aggregate) tuples; line = row + 2."""
    cols = list(zip(*rows)) if rows else [()] * 10
    arrays = [pa.array(c, t) for c, t in zip(cols, REVIEW_TYPES)]
    arrays.append(pa.array(range(2, len(rows) + 2), pa.int64()))
    return pa.Table.from_arrays(arrays, names=list(REVIEW_NAMES))


def history(seed: int, *, organisations: tuple[str, ...] = ("",), members: int = 12,
            dates: int = 14, per_date: int = 14, first_id: int = 1000,
            start: dt.date = dt.date(2024, 1, 1)) -> list[tuple[Any, ...]]:
    """A random review history (rows in date order, as an export has them).

    Reviewers give runs of reviews (one cycle and content type each), some
    ratings repeat (zero spreads) and a few are -0.0, so that signed zeros
    reach the outputs.
    """
    rng = random.Random(seed)
    rows: list[tuple[Any, ...]] = []
    rid = first_id
    for k in range(dates):
        day = start + dt.timedelta(days=7 * k)
        for org in organisations:
            for _ in range(per_date):
                rid += 1
                frm = rng.randrange(members)
                to = rng.randrange(members)
                cycle = dt.date(2024, 1 + rng.randrange(2), 1)
                ct = rng.randrange(2)
                vals = [rng.choice([0.0, -0.0, 50.0, float(rng.randrange(101)),
                                    rng.uniform(0, 100)]) for _ in range(3)]
                rows.append((org, day, cycle, ct, frm, to, rid, *vals))
    print(f"history seed={seed}")
    return rows


def bits(x: float) -> bytes:
    return struct.pack("<d", x)


def dump(target: str, organisation: str | None = None, *,
         schema: str | None = None) -> dict[str, list[tuple[Any, ...]]]:
    """Every table of the store (in PostgreSQL ``schema`` if given), rows in key order,
    floats as their 8 bytes."""
    from velkor_replay.store import TABLES, open_store

    backend = open_store(target, schema=schema)
    out: dict[str, list[tuple[Any, ...]]] = {}
    with backend.session():
        present = backend.tables()
        for name in TABLES:
            if name not in present:
                continue
            table = backend.read(name, organisation=organisation)
            cols = [table.column(c).to_pylist() for c in table.column_names]
            out[name] = [tuple(bits(v) if isinstance(v, float) else v for v in row)
                         for row in zip(*cols)]
    return out

#!/usr/bin/env python3
"""Bulk writes of the score store: the ways to put Arrow rows into each backend, side by side.

    .venv/bin/python bench/store_writes_bench.py                 # 1,000,000 rows, 3 samples
    .venv/bin/python bench/store_writes_bench.py --quick         # 200,000 rows, 2 samples
    VELKOR_TEST_POSTGRES_URL=postgresql://... bench/store_writes_bench.py   # a server of your own

The rows have the shape of the store's ``velkor_scores`` (organisation, date,
member, six doubles, four integers), in key order as a run writes them, and go
into a new table with the store's primary key (and its further index, made at
the end), in one transaction. Contenders, their samples alternating:

SQLite
  - ``sqlite3 executemany``: the store's own way before Arrow (Python values,
    multi-row INSERT statements), ``SQLiteBackend.append`` of the working copy
    when it still is that;
  - ``ADBC ingest, the whole run on ADBC``: ``adbc_driver_sqlite``'s
    ``adbc_ingest`` from the Arrow table, on an ADBC connection that holds the
    run's transaction itself (``BEGIN IMMEDIATE`` ... ``COMMIT`` on it);
  - ``staged``: ``adbc_ingest`` into a staging file of its own (ADBC's own
    connection, no keys, no journal), then SQLite's own ``INSERT ... SELECT``
    from it inside the run's transaction (its sqlite3 connection): in a run
    the staging overlaps the replay, on threads that do not hold the GIL;
  - ``INSERT ... SELECT``: SQLite's own copy of the same rows from another
    database file (no binding at all): the floor of any writer through SQLite.
  Also checked, not timed: what an ADBC connection of its own does beside a
  run's ``sqlite3`` connection to the same file (it sees nothing of the run's
  transaction, and ADBC's own copy of SQLite is granted the write lock that
  the run holds: two copies of SQLite in one process do not see each other's
  locks).
DuckDB
  - ``INSERT INTO ... SELECT * FROM`` the Arrow table (DuckDB reads it in place).
PostgreSQL (a throwaway server, as the tests start one)
  - psycopg ``COPY (FORMAT BINARY)`` with the rows built a column at a time
    (the store's way), psycopg ``COPY`` with ``write_row`` (row by row), and
    ``adbc_driver_postgresql``'s ``adbc_ingest`` (binary COPY from Arrow);
    each into a table without keys whose primary key is made after the rows.

Every contender's table is read back once and compared bit for bit with the
input (-0.0 included) before anything is timed.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime as dt
import gc
import os
import pathlib
import statistics
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
from collections.abc import Callable, Iterator
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
for extra in (ROOT / "python", ROOT / "tests" / "tool"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

from velkor_replay.store import TABLES, arrow_schema  # noqa: E402

TABLE = "velkor_scores"


def score_rows(n: int, seed: int = 7) -> pa.Table:
    """``n`` rows of velkor_scores in key order: 2,000 members a date, dates a week apart."""
    rng = np.random.default_rng(seed)
    members = 2000
    k = np.arange(n)
    day0 = (dt.date(2020, 1, 6) - dt.date(1970, 1, 1)).days
    days = (day0 + 7 * (k // members)).astype(np.int32)
    ids = (k % members).astype(np.int64)
    floats = rng.uniform(-20, 120, size=(6, n))
    floats[:, ::97] = -0.0
    ints = rng.integers(-1, 2, size=(3, n))
    spec = TABLES[TABLE]
    cols = [pa.array(np.full(n, "", dtype=object), pa.string()),
            pa.array(days).view(pa.date32()), pa.array(ids),
            *(pa.array(f) for f in floats), pa.array(rng.integers(1, 40, n)),
            *(pa.array(i) for i in ints)]
    return pa.Table.from_arrays(cols, schema=arrow_schema(TABLE)).select(spec.column_names)


def bits_of(table: pa.Table) -> list[bytes]:
    """Every column's values as bytes (doubles as their 8 bytes), for exact comparison."""
    out = []
    for col in table.columns:
        if pa.types.is_floating(col.type):
            out.append(col.combine_chunks().to_numpy(zero_copy_only=False).tobytes())
        else:
            out.append(repr(col.to_pylist()).encode())
    return out


def _q(name: str) -> str:
    return '"' + name + '"'


def sqlite_ddl() -> list[str]:
    spec = TABLES[TABLE]
    decl = {"text": " TEXT", "int": " INTEGER", "date": " TEXT", "float": ""}
    cols = ", ".join(f"{_q(c)}{decl[k]}" for c, k in spec.columns)
    key = ", ".join(_q(c) for c in spec.primary_key)
    return [f"CREATE TABLE {_q(TABLE)} ({cols}, PRIMARY KEY ({key})) WITHOUT ROWID"]


def sqlite_index() -> list[str]:
    spec = TABLES[TABLE]
    return [f"CREATE INDEX {_q(f'{TABLE}_i{n}')} ON {_q(TABLE)} "
            f"({', '.join(_q(c) for c in index)})" for n, index in enumerate(spec.indexes, 1)]


# ---------------------------------------------------------------------------- SQLite


def sqlite_executemany(path: pathlib.Path, data: pa.Table) -> float:
    """Python values bound by the sqlite3 module, multi-row INSERT statements."""
    import sqlite3

    con = sqlite3.connect(path, isolation_level=None)
    for s in sqlite_ddl():
        con.execute(s)
    names = data.column_names
    width = len(names)
    per = max(1, min(500, 8000 // width))
    row = "(" + ", ".join("?" for _ in names) + ")"
    head = f"INSERT INTO {_q(TABLE)} VALUES "
    gc.collect()
    t0 = time.perf_counter()
    con.execute("BEGIN IMMEDIATE")
    for start in range(0, data.num_rows, 20_000):
        part = data.slice(start, 20_000)
        flat: list[Any] = [None] * (part.num_rows * width)
        for j, col in enumerate(part.columns):
            if pa.types.is_date32(col.type):
                values = col.cast(pa.string()).to_pylist()
            elif pa.types.is_string(col.type):
                values = col.to_pylist()
            else:
                values = col.to_numpy().tolist()
            flat[j::width] = values
        m = part.num_rows
        full = m // per
        step = per * width
        con.executemany(head + ", ".join([row] * per),
                        (flat[i * step:(i + 1) * step] for i in range(full)))
        rest = m - full * per
        if rest:
            con.execute(head + ", ".join([row] * rest), flat[full * step:])
    for s in sqlite_index():
        con.execute(s)
    con.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    con.close()
    return elapsed


def sqlite_adbc(path: pathlib.Path, data: pa.Table) -> float:
    """adbc_ingest on the connection that holds the run's transaction."""
    import adbc_driver_sqlite.dbapi as adbc

    con = adbc.connect(str(path), autocommit=True)
    cur = con.cursor()
    for s in sqlite_ddl():
        cur.execute(s)
    gc.collect()
    t0 = time.perf_counter()
    cur.execute("BEGIN IMMEDIATE")
    cur.adbc_ingest(TABLE, data, mode="append")
    for s in sqlite_index():
        cur.execute(s)
    cur.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    cur.close()
    con.close()
    return elapsed


def sqlite_staged(path: pathlib.Path, data: pa.Table) -> tuple[float, float]:
    """adbc_ingest into a staging file of its own (no keys, no journal), then SQLite's own
    INSERT ... SELECT from it inside the run's transaction on its sqlite3 connection.
    Returns (staging, moving): in a run the staging overlaps the replay."""
    import sqlite3

    import adbc_driver_sqlite.dbapi as adbc

    staging = path.with_name(path.name + ".staging")
    spec = TABLES[TABLE]
    decl = {"text": " TEXT", "int": " INTEGER", "date": " TEXT", "float": ""}
    con = sqlite3.connect(path, isolation_level=None)
    for s in sqlite_ddl():
        con.execute(s)
    gc.collect()
    t0 = time.perf_counter()
    st = adbc.connect(str(staging), autocommit=True)
    cur = st.cursor()
    for pragma in ("PRAGMA journal_mode = OFF", "PRAGMA synchronous = OFF"):
        cur.execute(pragma)
    cur.execute(f"CREATE TABLE {_q(TABLE)} ("
                + ", ".join(f"{_q(c)}{decl[k]}" for c, k in spec.columns) + ")")
    cur.execute("BEGIN")
    cur.adbc_ingest(TABLE, data, mode="append")
    cur.execute("COMMIT")
    cur.close()
    st.close()
    t1 = time.perf_counter()
    con.execute("BEGIN IMMEDIATE")
    con.execute("ATTACH DATABASE ? AS staging", (str(staging),))
    con.execute(f"INSERT INTO main.{_q(TABLE)} SELECT * FROM staging.{_q(TABLE)}")
    for s in sqlite_index():
        con.execute(s)
    con.execute("COMMIT")
    con.execute("DETACH DATABASE staging")
    t2 = time.perf_counter()
    con.close()
    staging.unlink()
    return t1 - t0, t2 - t1


def sqlite_own(path: pathlib.Path, data: pa.Table, source: pathlib.Path) -> float:
    """SQLite's own INSERT ... SELECT of the same rows from another file."""
    import sqlite3

    con = sqlite3.connect(path, isolation_level=None)
    con.execute("ATTACH DATABASE ? AS src", (str(source),))
    for s in sqlite_ddl():
        con.execute(s)
    gc.collect()
    t0 = time.perf_counter()
    con.execute("BEGIN IMMEDIATE")
    con.execute(f"INSERT INTO main.{_q(TABLE)} SELECT * FROM src.{_q(TABLE)}")
    for s in sqlite_index():
        con.execute(s)
    con.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    con.close()
    return elapsed


def sqlite_read(path: pathlib.Path) -> pa.Table:
    import sqlite3

    con = sqlite3.connect(path)
    rows = con.execute(f"SELECT * FROM {_q(TABLE)} ORDER BY organisation_id, date, "
                       "to_member_id").fetchall()
    con.close()
    schema = arrow_schema(TABLE)
    cols = list(zip(*rows))
    arrays = [pa.array(c, pa.string()).cast(pa.date32()) if pa.types.is_date32(f.type)
              else pa.array(c, f.type) for c, f in zip(cols, schema)]
    return pa.Table.from_arrays(arrays, schema=schema)


_OTHER_CONNECTION = textwrap.dedent("""
    import sys, sqlite3
    import adbc_driver_sqlite.dbapi as adbc
    path = sys.argv[1]
    # The run: its sqlite3 connection holds the store's write lock ...
    run = sqlite3.connect(path, isolation_level=None)
    run.execute("BEGIN IMMEDIATE")
    run.execute("INSERT INTO t VALUES (1)")
    # ... and an ADBC connection of its own (ADBC's own copy of SQLite) would have
    # to write inside that transaction: it cannot see the run's row, and it is
    # granted the write lock as well, since the two copies of SQLite in one
    # process do not see each other's locks.
    con = adbc.connect(path, autocommit=True)
    cur = con.cursor()
    cur.execute("SELECT count(*) FROM t")
    seen = cur.fetchall()[0][0]
    try:
        cur.execute("BEGIN IMMEDIATE")
        locked = "granted"
    except Exception:
        locked = "refused"
    print(f"sees the run's row: {'yes' if seen else 'no'}; write lock {locked}")
""")


def adbc_beside_sqlite3(work: pathlib.Path) -> str:
    """What an ADBC connection of its own does beside a run's sqlite3 connection."""
    import sqlite3

    path = work / "beside.sqlite"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (x)")
    con.commit()
    con.close()
    script = work / "beside.py"
    script.write_text(_OTHER_CONNECTION)
    done = subprocess.run([sys.executable, str(script), str(path)], capture_output=True,
                          text=True, timeout=60)
    script.unlink()
    path.unlink()
    return (done.stdout.strip().splitlines() or [done.stderr.strip()[-200:]])[-1]


# ---------------------------------------------------------------------------- DuckDB


def duckdb_insert(path: pathlib.Path, data: pa.Table) -> float:
    import duckdb

    con = duckdb.connect(str(path), config={"autoinstall_known_extensions": False,
                                            "autoload_known_extensions": False})
    spec = TABLES[TABLE]
    decl = {"text": "VARCHAR", "int": "BIGINT", "date": "DATE", "float": "DOUBLE"}
    cols = ", ".join(f"{_q(c)} {decl[k]}" for c, k in spec.columns)
    key = ", ".join(_q(c) for c in spec.primary_key)
    con.execute(f"CREATE TABLE {_q(TABLE)} ({cols}, PRIMARY KEY ({key}))")
    gc.collect()
    t0 = time.perf_counter()
    con.execute("BEGIN TRANSACTION")
    con.register("incoming", data)
    con.execute(f"INSERT INTO {_q(TABLE)} SELECT * FROM incoming")
    con.unregister("incoming")
    con.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    con.close()
    return elapsed


def duckdb_read(path: pathlib.Path) -> pa.Table:
    import duckdb

    con = duckdb.connect(str(path), read_only=True)
    got = con.sql(f"SELECT * FROM {_q(TABLE)} ORDER BY organisation_id, date, "
                  "to_member_id").to_arrow_table()
    con.close()
    return got.cast(arrow_schema(TABLE))


# ---------------------------------------------------------------------------- PostgreSQL


def pg_table(conn: Any) -> None:
    spec = TABLES[TABLE]
    decl = {"text": "text", "int": "bigint", "date": "date", "float": "double precision"}
    cols = ", ".join(f"{_q(c)} {decl[k]} NOT NULL" if c in spec.primary_key else
                     f"{_q(c)} {decl[k]}" for c, k in spec.columns)
    conn.execute(f"DROP TABLE IF EXISTS {_q(TABLE)}")
    conn.execute(f"CREATE TABLE {_q(TABLE)} ({cols})")


def pg_keys(conn: Any) -> None:
    spec = TABLES[TABLE]
    conn.execute(f"ALTER TABLE {_q(TABLE)} ADD PRIMARY KEY "
                 f"({', '.join(_q(c) for c in spec.primary_key)})")
    for s in sqlite_index():
        conn.execute(s)


def pg_copy(url: str, data: pa.Table, *, row_by_row: bool) -> float:
    import psycopg

    from velkor_replay.store import postgres as pgmod

    kinds = [TABLES[TABLE].kind(c) for c in data.column_names]
    with psycopg.connect(url, autocommit=True) as conn:
        pg_table(conn)
        gc.collect()
        t0 = time.perf_counter()
        conn.execute("BEGIN")
        statement = f"COPY {_q(TABLE)} FROM STDIN (FORMAT BINARY)"
        with conn.cursor() as cur, cur.copy(statement) as copy:
            if row_by_row:
                copy.set_types([{"text": "text", "int": "int8", "float": "float8",
                                 "date": "date"}[k] for k in kinds])
                for batch in data.to_batches(max_chunksize=50_000):
                    for row in zip(*(col.to_pylist() for col in batch.columns)):
                        copy.write_row(row)
            else:
                blocks = pgmod._binary_copy_data(data, kinds)
                assert blocks is not None
                for block in blocks:
                    copy.write(block)
        pg_keys(conn)
        conn.execute("COMMIT")
        return time.perf_counter() - t0


def pg_adbc(url: str, data: pa.Table) -> float:
    import adbc_driver_postgresql.dbapi as adbc
    import psycopg

    with psycopg.connect(url, autocommit=True) as conn:
        pg_table(conn)
    con = adbc.connect(url, autocommit=True)
    cur = con.cursor()
    gc.collect()
    t0 = time.perf_counter()
    cur.execute("BEGIN")
    cur.adbc_ingest(TABLE, data, mode="append")
    for s in [f"ALTER TABLE {_q(TABLE)} ADD PRIMARY KEY "
              f"({', '.join(_q(c) for c in TABLES[TABLE].primary_key)})", *sqlite_index()]:
        cur.execute(s)
    cur.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    cur.close()
    con.close()
    return elapsed


def pg_read(url: str) -> pa.Table:
    import psycopg

    with psycopg.connect(url) as conn, conn.cursor(binary=True) as cur:
        cur.execute(f"SELECT * FROM {_q(TABLE)} ORDER BY organisation_id, date, to_member_id")
        rows = cur.fetchall()
    cols = list(zip(*rows))
    schema = arrow_schema(TABLE)
    return pa.Table.from_arrays([pa.array(c, f.type) for c, f in zip(cols, schema)],
                                schema=schema)


@contextlib.contextmanager
def postgres() -> Iterator[str | None]:
    url = os.environ.get("VELKOR_TEST_POSTGRES_URL")
    if url:
        yield url
        return
    try:
        import pg_server
        with pg_server.throwaway_server() as server:
            yield server.url()
    except Exception as exc:  # noqa: BLE001 - no server: the PostgreSQL rows are left out
        print(f"PostgreSQL: not measured ({exc})")
        yield None


# ---------------------------------------------------------------------------- main


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    p.add_argument("--rows", type=int, default=None, help="rows written (default 1,000,000)")
    p.add_argument("--repeat", type=int, default=None, help="samples per contender (default 3)")
    p.add_argument("--quick", action="store_true", help="200,000 rows, 2 samples")
    p.add_argument("--strict", action="store_true", help="accepted for ./run bench (no targets)")
    args = p.parse_args(argv)
    args.rows = args.rows or (200_000 if args.quick else 1_000_000)
    args.repeat = args.repeat or (2 if args.quick else 3)
    data = score_rows(args.rows)
    want = bits_of(data)
    work = pathlib.Path(tempfile.mkdtemp(prefix="velkor-store-writes-"))
    counter = iter(range(10**6))

    def fresh(suffix: str) -> pathlib.Path:
        # The last sample's file goes (outside the timings); each sample writes a new one.
        for old in work.glob(f"sample-*{suffix}*"):
            old.unlink()
        return work / f"sample-{next(counter)}{suffix}"

    last: list[float] = []

    def staged(phase: int) -> float:
        # One staged write gives both figures: the staging, then the move.
        nonlocal last
        if phase == 0:
            last = list(sqlite_staged(fresh(".sqlite"), data))
        return last[phase]

    source = work / "source.sqlite"
    sqlite_executemany(source, data)
    contenders: dict[str, Callable[[], float]] = {
        "SQLite: sqlite3 executemany": lambda: sqlite_executemany(fresh(".sqlite"), data),
        "SQLite: ADBC ingest, the whole run on ADBC": lambda: sqlite_adbc(fresh(".sqlite"), data),
        "SQLite: INSERT ... SELECT (floor)": lambda: sqlite_own(fresh(".sqlite"), data, source),
        "SQLite: staged, ADBC ingest into a file of its own": lambda: staged(0),
        "SQLite: staged, then INSERT ... SELECT in the run's transaction": lambda: staged(1),
        "DuckDB: INSERT ... SELECT from Arrow": lambda: duckdb_insert(fresh(".duckdb"), data),
    }
    checks: dict[str, Callable[[], pa.Table]] = {}
    for name, read in (("sqlite3", sqlite_read), ("ADBC", sqlite_read)):
        path = work / f"check-{name}.sqlite"
        (sqlite_executemany if name == "sqlite3" else sqlite_adbc)(path, data)
        checks[f"SQLite {name}"] = lambda path=path, read=read: read(path)
    dpath = work / "check.duckdb"
    duckdb_insert(dpath, data)
    checks["DuckDB"] = lambda: duckdb_read(dpath)
    for name, read in checks.items():
        got = read()
        assert bits_of(got) == want, f"{name}: the rows read back differ"
    print(f"{args.rows:,} rows of {TABLE} ({data.num_columns} columns), {args.repeat} samples "
          f"per contender, alternating; every contender read back bit for bit")
    print(f"  an ADBC connection of its own beside a run's sqlite3 connection in one "
          f"process: {adbc_beside_sqlite3(work)}")

    with postgres() as url:
        if url is not None:
            import pg_server
            dburl = pg_server.create_database(url, prefix="velkor_writes")
            contenders["PostgreSQL: psycopg COPY binary, columnwise"] = \
                lambda: pg_copy(dburl, data, row_by_row=False)
            contenders["PostgreSQL: psycopg COPY write_row"] = \
                lambda: pg_copy(dburl, data, row_by_row=True)
            contenders["PostgreSQL: ADBC ingest"] = lambda: pg_adbc(dburl, data)
            for name, write in (("COPY", lambda: pg_copy(dburl, data, row_by_row=False)),
                                ("ADBC", lambda: pg_adbc(dburl, data))):
                write()
                assert bits_of(pg_read(dburl)) == want, f"PostgreSQL {name}: rows differ"
        samples: dict[str, list[float]] = {k: [] for k in contenders}
        for _ in range(args.repeat):
            for name, run in contenders.items():
                samples[name].append(run())
    floor = statistics.median(samples["SQLite: INSERT ... SELECT (floor)"])
    print(f"\n  {'contender':<64} {'median':>8}   x SQLite's own   samples")
    for name, values in samples.items():
        m = statistics.median(values)
        print(f"  {name:<64} {m:7.2f}s   {m / floor:8.2f}x      "
              + ", ".join(f"{v:.2f}" for v in values))
    for old in work.iterdir():
        old.unlink()
    work.rmdir()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

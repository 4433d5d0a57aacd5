#!/usr/bin/env python3
"""velkor-replay at scale: the whole job against the engine alone, side by side in one run.

Run from the repository root with the project's interpreter (``./run bench`` does):

    .venv/bin/python bench/replay_bench.py            # the full history (a few minutes)
    .venv/bin/python bench/replay_bench.py --quick    # a smaller history (under a minute)
    .venv/bin/python bench/replay_bench.py --profile  # also where the time of a run goes

The history comes from scripts/generate_sample.py (seeded): 2,000 members, three
years of weekly dates and one date on which one reviewer wrote 2,000 reviews
(``--quick``: 400 members, one year, 400). The job is the ``velkor-replay``
command itself, run as a user runs it (a fresh interpreter, imports included),
from the CSV file to a new store. Figures, each a ratio of medians of
alternating samples:

  1. CSV -> SQLite store, without exploded rows, against the job's floor:
     starting the command plus the larger of (reading the input plus the same
     ``process_date`` calls, the Review lists made beforehand) and (SQLite's
     own insert of the job's rows into tables with the store's keys and
     indexes, ``INSERT ... SELECT`` from the job's store: no binding at all);
     and against the engine's calls alone. The same into DuckDB against the
     engine's calls;
  2. peak resident memory of those runs per input review, over the
     interpreter with its imports and what the largest date costs alone;
  3. with exploded rows: rows per second into SQLite, DuckDB and a Parquet
     export (against the engine making the rows and reading their fields
     alone), the export's row groups and its peak memory over the largest
     date;
  4. appending one week against building from the whole history, SQLite,
     DuckDB and PostgreSQL; 5. building into PostgreSQL (COPY) against SQLite;
  6. explaining one member on one date (``velkor_replay.explain``) from the
     store of 1 (no exploded rows: the date is recomputed), against replaying
     the whole history (``velkor_replay.build``), and its peak memory;
  7. the HTML report of the store of 1 (``velkor-replay report``: every member's
     page), with its worker processes and in one process, against the run of 1
     and against its floor (reading the rows it shows), and the pages' sizes.

``--profile`` adds where the time of a build goes: the moments at which the
input is read, the replay starts and ends, the last rows are handed to the
store and the store is committed (the writes go on beside the replay, on
threads of their own), and a sampling profile of every thread of a build
(cProfile keeps one stack for all threads and would charge the writers' time
to the main thread's calls).

The engine's figure is taken from a cold process as a command makes its calls
(the first pass in a fresh interpreter) and warm (a second pass in this one);
the floors take the cold one. Every floor of a sink is that database's or
library's own bulk path for the job's rows: SQLite's ``INSERT ... SELECT``,
DuckDB's keyed insert from Arrow, pyarrow's uncompressed write; the report's
floor reads its rows into Arrow as the command does (sqlite3's rows beside it).

No figure is an assertion: a missed target prints MISS (``--strict`` exits 1).
"""

from __future__ import annotations

import argparse
import datetime as dt
import gc
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
if not os.environ.get("VELKOR_BENCH_INSTALLED"):
    sys.path.insert(0, str(ROOT / "python"))  # the working copy of velkor_replay

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.csv as pacsv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import velkor  # noqa: E402
import importlib  # noqa: E402

core = importlib.import_module("velkor_replay.replay")  # (the package also exports a function named replay)
core_order = importlib.import_module("velkor_replay.replay.order")
core_exploded = importlib.import_module("velkor_replay.replay.exploded")

BOUNDS = {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
          for m, v in (("min", 0.0), ("max", 100.0))}
FULL = dict(members=2000, years=3, weekly=True, big_reviewer=2000)
QUICK = dict(members=400, years=1, weekly=True, big_reviewer=400)

TARGET_FLOOR = 1.3               # CSV -> SQLite (and -> DuckDB) against the job's floor
TARGET_ENGINE_SQLITE = 6.0       # ... against the engine's calls alone
TARGET_ENGINE_DUCKDB = 4.0       # CSV -> DuckDB against the engine's calls alone
TARGET_BYTES = 200.0
TARGET_ROWS_PER_S = {"SQLite": 900_000.0, "DuckDB": 900_000.0, "Parquet": 3_000_000.0}
TABLE_NAMES = ("velkor_meta", "velkor_settings", "velkor_reviews", "velkor_initial_scores",
               "velkor_dates", "velkor_scores", "velkor_changes", "velkor_members",
               "velkor_trend_state")


# ---------------------------------------------------------------------------- input


def read_reviews(path: pathlib.Path) -> pa.Table:
    """The canonical review table of a CSV file (the tool's reader when it is there)."""
    try:
        from velkor_replay.inputs import read_reviews as tool_read
    except ImportError:
        tool_read = None
    if tool_read is not None:
        return tool_read(str(path)).table
    ids = ("content_type_id", "from_member_id", "to_member_id", "id")
    types: dict[str, pa.DataType] = {"date": pa.date32(), "cycle": pa.date32(),
                                     **{c: pa.uint32() for c in ids},
                                     **{c: pa.float64() for c in ("skill", "teamwork", "aggregate")}}
    t = pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(column_types=types))
    t = t.add_column(0, "organisation_id", pa.array([""] * t.num_rows, pa.string()))
    return t.append_column("line", pa.array(range(2, t.num_rows + 2), pa.int64()))


def read_initial(path: pathlib.Path) -> pa.Table:
    try:
        from velkor_replay.inputs import read_initial_scores as tool_read
    except ImportError:
        tool_read = None
    if tool_read is not None:
        return tool_read(str(path)).table
    return pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(
        column_types={"date": pa.date32(), "to_member_id": pa.uint32()}))


# ---------------------------------------------------------------------------- engine alone


def prepare(csv_path: pathlib.Path, initial_path: pathlib.Path
            ) -> tuple[dict[int, velkor.PeerRankScoreData], list[tuple[dt.date, list[Any]]]]:
    """The Review lists of every date, in the order the tool passes them, made beforehand."""
    table = core.ordered(read_reviews(csv_path), keep_file_order=False)
    lists = []
    for day, part in core.iter_dates(table):
        cols = [part.column(n).to_pylist() for n in core.REVIEW_FIELDS]
        lists.append((day, list(map(velkor.Review, *cols))))
    init = read_initial(initial_path).to_pylist()
    start = {r["to_member_id"]: velkor.PeerRankScoreData(
        r["to_member_id"], r["date"], r["skill"], r["teamwork"], r["aggregate"]) for r in init}
    return start, lists


def engine_alone(start: dict[int, Any], lists: list[tuple[dt.date, list[Any]]]) -> float:
    engine = velkor.PeerRank(dict(start), **BOUNDS)
    t0 = time.perf_counter()
    for day, reviews in lists:
        engine.process_date(reviews, day)
    return time.perf_counter() - t0


def sqlite_floor(store: pathlib.Path, db: pathlib.Path) -> tuple[float, int]:
    """The physical floor of the writes: the rows the job wrote (reviews, scores,
    changes), already Python tuples, inserted with plain ``executemany`` into tables
    without keys or indexes, in one transaction."""
    import sqlite3

    src = sqlite3.connect(store)
    rows = {name: src.execute(f'SELECT * FROM "{name}"').fetchall()
            for name in ("velkor_reviews", "velkor_scores", "velkor_changes")}
    cols = {name: [r[1] for r in src.execute(f'PRAGMA table_info("{name}")')] for name in rows}
    src.close()
    if db.exists():
        db.unlink()
    con = sqlite3.connect(db, isolation_level=None)
    for name, names in cols.items():
        con.execute(f'CREATE TABLE "{name}" ({", ".join(names)})')
    gc.collect()
    t0 = time.perf_counter()
    con.execute("BEGIN IMMEDIATE")
    for name, data in rows.items():
        marks = ", ".join("?" for _ in cols[name])
        con.executemany(f'INSERT INTO "{name}" VALUES ({marks})', data)
    con.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    con.close()
    return elapsed, sum(len(v) for v in rows.values())


def sqlite_own_floor(store: pathlib.Path, db: pathlib.Path, names: tuple[str, ...]) -> float:
    """SQLite's own cost of the job's writes, with no Python binding at all: the same
    tables (keys and indexes as the store has them) filled with ``INSERT ... SELECT``
    from the job's store attached, in one transaction. What no writer that goes
    through SQLite can beat on this machine."""
    import sqlite3

    if db.exists():
        db.unlink()
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("ATTACH DATABASE ? AS job", (str(store),))
    ddl = dict(con.execute("SELECT name, sql FROM job.sqlite_master WHERE type = 'table'"))
    indexes = [sql for name, sql in con.execute(
        "SELECT tbl_name, sql FROM job.sqlite_master WHERE type = 'index' AND sql IS NOT NULL")
        if name in names]
    for name in names:
        con.execute(ddl[name])
    gc.collect()
    t0 = time.perf_counter()
    con.execute("BEGIN IMMEDIATE")
    for name in names:
        con.execute(f'INSERT INTO main."{name}" SELECT * FROM job."{name}"')
    for sql in indexes:
        con.execute(sql)
    con.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    con.close()
    db.unlink()
    return elapsed


def job_tables(store: pathlib.Path, names: tuple[str, ...]) -> dict[str, pa.Table]:
    """The job's rows of ``names`` as Arrow tables, read from its SQLite store."""
    from velkor_replay.store import arrow_reads, open_store

    with arrow_reads():
        backend = open_store(str(store), read_only=True)
        with backend.session(), backend.reading():
            present = backend.tables()
            return {name: backend.read(name) for name in names if name in present}


def duckdb_own_floor(tables: dict[str, pa.Table], db: pathlib.Path) -> float:
    """DuckDB's own cost of the job's writes: the same tables with the store's primary
    keys (and further indexes, made after the rows), filled by one ``INSERT ... SELECT``
    each from the Arrow table read in place, in one transaction, committed and closed
    (the checkpoint): DuckDB's keyed bulk insert from Arrow."""
    import duckdb
    from velkor_replay.store import TABLES

    for leftover in (db, db.with_name(db.name + ".wal")):
        if leftover.exists():
            leftover.unlink()
    ddl = {"text": "VARCHAR", "int": "BIGINT", "float": "DOUBLE", "date": "DATE"}
    con = duckdb.connect(str(db))
    for name in tables:
        spec = TABLES[name]
        cols = ", ".join(f'"{c}" {ddl[k]}' for c, k in spec.columns)
        key = ", ".join(f'"{c}"' for c in spec.primary_key)
        con.execute(f'CREATE TABLE "{name}" ({cols}, PRIMARY KEY ({key}))')
    gc.collect()
    t0 = time.perf_counter()
    con.execute("BEGIN")
    for name, table in tables.items():
        con.register("incoming", table)
        con.execute(f'INSERT INTO "{name}" SELECT * FROM incoming')
        con.unregister("incoming")
        for n, index in enumerate(TABLES[name].indexes, start=1):
            con.execute(f'CREATE INDEX "{name}_i{n}" ON "{name}" '
                        f'({", ".join(repr(c).replace(chr(39), chr(34)) for c in index)})')
    con.execute("COMMIT")
    con.close()
    elapsed = time.perf_counter() - t0
    db.unlink()
    return elapsed


def parquet_own_floor(tables: dict[str, pa.Table], folder: pathlib.Path) -> tuple[float, float]:
    """Parquet's own cost of an export's files: every table written whole by pyarrow, once
    uncompressed (the floor of any writer) and once as the export writes them (zstd,
    the same dictionary choice)."""
    import shutil

    from velkor_replay.exports.parquet import ParquetTableWriter

    folder.mkdir(exist_ok=True)
    gc.collect()
    t0 = time.perf_counter()
    for name, table in tables.items():
        pq.write_table(table, folder / f"{name}.parquet", compression="none")
    plain = time.perf_counter() - t0
    t0 = time.perf_counter()
    for name, table in tables.items():
        writer = ParquetTableWriter(str(folder / f"{name}.zstd.parquet"), table.schema)
        writer.write(table)
        writer.close()
    own = time.perf_counter() - t0
    shutil.rmtree(folder)
    return plain, own


def fresh(path: pathlib.Path) -> pathlib.Path:
    """``path`` with no file left from an earlier sample (removed outside the timings)."""
    if path.exists():
        path.unlink()
    return path


_COMMAND = """\
import json, sys
from velkor_replay.cli import main
sys.argv = ["velkor-replay", *sys.argv[1:]]
status = main()
with open("/proc/self/status") as f:
    peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
print(json.dumps({"status": status, "peak": peak}))
"""


def command(*args: Any) -> tuple[float, int]:
    """Run ``velkor-replay ARGS`` in a fresh interpreter: its wall time and peak RSS."""
    env = dict(os.environ)
    if not os.environ.get("VELKOR_BENCH_INSTALLED"):
        env["PYTHONPATH"] = str(ROOT / "python")
    t0 = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", _COMMAND, *map(str, args)], env=env,
                          capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if done.returncode != 0:
        raise RuntimeError(f"velkor-replay {' '.join(map(str, args))}: {done.stderr.strip()}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if result["status"] != 0:
        raise RuntimeError(f"velkor-replay exited {result['status']}: {done.stderr.strip()}")
    return wall, int(result["peak"])


def tiny_csv(csv_path: pathlib.Path, work: pathlib.Path) -> pathlib.Path:
    """The header and the first 20 reviews: a run that costs what starting one costs."""
    tiny = work / "tiny.csv"
    if not tiny.exists():
        with open(csv_path, encoding="utf-8") as f:
            tiny.write_text("".join(next(f) for _ in range(21)), encoding="utf-8")
    return tiny


def job_args(csv_path: pathlib.Path, initial_path: pathlib.Path, out: pathlib.Path,
             *extra: str) -> list[str]:
    return [str(csv_path), "--initial-scores", str(initial_path), "--bounds", "0", "100",
            "-o", str(out), "-q", *extra]


def fields_floor(start: dict[int, Any], lists: list[tuple[dt.date, list[Any]]]) -> tuple[float, int]:
    """The engine with exploded rows, plus reading every row's fields out of its objects
    (what any writer has to do): seconds and rows."""
    from operator import attrgetter

    get = attrgetter(*core.WEIGHT_COLUMNS)
    engine = velkor.PeerRank(dict(start), **BOUNDS)
    n = 0
    t0 = time.perf_counter()
    for day, reviews in lists:
        _, rows = engine.process_date(reviews, day)
        n += len(rows)
        for _ in map(get, rows):
            pass
    return time.perf_counter() - t0, n


def timed(fn: Any, *args: Any, **kw: Any) -> float:
    gc.collect()
    t0 = time.perf_counter()
    fn(*args, **kw)
    return time.perf_counter() - t0


# ---------------------------------------------------------------------------- memory


def peak_rss() -> int:
    """This process's peak resident memory in bytes (VmHWM: unlike ru_maxrss, not
    carried over from the parent across fork and exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def current_rss() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def child(argv: list[str]) -> int:
    """Measure what the largest date alone costs, in this fresh process (JSON on stdout)."""
    if argv[0] == "explain":
        return explain_child(argv[1], int(argv[2]), argv[3])
    mode, csv_path, initial_path, out = argv[0], *map(pathlib.Path, argv[1:4])
    if mode in ("engine", "engine-exploded"):
        # The engine's calls from a cold process, as a command makes them: the first
        # and only pass over the history in this interpreter (the Review lists made
        # beforehand, untimed); exploded, each row's fields read as well.
        start, lists = prepare(csv_path, initial_path)
        gc.collect()
        if mode == "engine":
            print(json.dumps({"seconds": engine_alone(start, lists)}))
        else:
            seconds, rows = fields_floor(start, lists)
            print(json.dumps({"seconds": seconds, "rows": rows}))
        return 0
    if mode in ("largest", "largest-exploded"):
        # Only the largest date's reviews, its engine call and (exploded) its batch.
        table = core.ordered(read_reviews(csv_path), keep_file_order=False)
        day, part = max(core.iter_dates(table), key=lambda x: pairs_of(x[1]))
        cols = [part.column(n).to_pylist() for n in core.REVIEW_FIELDS]
        reviews = list(map(velkor.Review, *cols))
        keys = [core_order._days(part, "cycle")] + [part.column(n).to_numpy() for n in (
            "content_type_id", "from_member_id", "to_member_id", "id")]
        del table, cols
        gc.collect()
        base = current_rss()
        engine = velkor.PeerRank({}, **BOUNDS)
        new, rows = engine.process_date(reviews, day)
        if mode == "largest-exploded":
            core_exploded._exploded_batch(pa.array([""], pa.string()), rows, day, keys)
        print(json.dumps({"date_cost": peak_rss() - base, "rows": len(rows)}))
        return 0
    raise SystemExit(f"unknown mode {mode}")


def pairs_of(part: pa.Table) -> int:
    """The compared pairs of one date: n(n-1)/2 over its groups of one reviewer, cycle
    and content type (the date that costs most is the one with the most pairs, not
    necessarily the one with the most reviews)."""
    counts = part.group_by(["cycle", "content_type_id", "from_member_id"]).aggregate(
        [("id", "count")]).column("id_count").to_numpy().astype(np.int64)
    return int((counts * (counts - 1) // 2).sum())


def measure(mode: str, csv_path: pathlib.Path, initial_path: pathlib.Path,
            out: pathlib.Path) -> dict[str, Any]:
    done = subprocess.run([sys.executable, __file__, "--child", mode, str(csv_path),
                           str(initial_path), str(out)], capture_output=True, text=True,
                          check=True)
    result: dict[str, Any] = json.loads(done.stdout.strip().splitlines()[-1])
    return result


# ---------------------------------------------------------------------------- main


def verdict(ok: bool) -> str:
    return "ok" if ok else "MISS"


# --------------------------------------------------------------------------- explain

TARGET_EXPLAIN_SHARE = 0.02


def explain_picks(db: pathlib.Path) -> list[tuple[str, int, int, int]]:
    """(date, reviews, pairs, member) of a typical date (the median number of reviews) and
    of the largest (the most pairs), each with its member reviewed most by one reviewer."""
    import sqlite3

    con = sqlite3.connect(db)
    dates = con.execute("SELECT date, reviews, rows FROM velkor_dates ORDER BY reviews, date"
                        ).fetchall()
    picks = []
    for day, reviews, rows in (dates[len(dates) // 2], max(dates, key=lambda d: d[2])):
        member, = con.execute(
            "SELECT to_member_id FROM velkor_reviews WHERE date = ? GROUP BY to_member_id, "
            "from_member_id ORDER BY count(*) DESC, to_member_id LIMIT 1", (day,)).fetchone()
        picks.append((day, reviews, rows, member))
    con.close()
    return picks


def explain_child(db: str, member: int, day: str) -> int:
    """In a fresh process: the peak memory that one explanation adds (JSON on stdout)."""
    import velkor_replay

    velkor_replay.ranking(db, top=1)   # the imports and the first reads, outside the peak
    gc.collect()
    base = current_rss()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")   # the high-water mark restarts at the current RSS
    except OSError:
        pass
    e = velkor_replay.explain(db, member, day)
    print(json.dumps({"added": peak_rss() - base, "pairs": e.pairs.num_rows}))
    return 0


def explain_figures(csv_path: pathlib.Path, initial_path: pathlib.Path, db: pathlib.Path,
                    work: pathlib.Path, repeat: int) -> bool:
    """6. Explaining one member on one date from a store without exploded rows (the store
    of figure 1), against replaying the whole history into a new store, both through the
    Python API in this process, samples alternating; and the explanation's peak memory in
    a fresh process. The command adds the interpreter's start (figure 1's floor) to it.

    A typical date makes the figure; the largest date (the most compared pairs), with a
    member of its largest run, is shown beside it: what is recomputed is the runs of
    reviews that hold the member's (a long run in parts), so the cost is bounded by
    that date's rows.
    """
    import velkor_replay

    picks = explain_picks(db)
    velkor_replay.explain(db, picks[0][3], picks[0][0])   # warm-up
    times: list[list[float]] = [[] for _ in picks]
    builds: list[float] = []
    for _ in range(repeat):
        target = fresh(work / "explain_build.sqlite")
        builds.append(timed(velkor_replay.build, csv_path, str(target), initial_path,
                            bounds=BOUNDS))
        for k, (day, _, _, member) in enumerate(picks):
            times[k].append(timed(velkor_replay.explain, db, member, day))
    build = statistics.median(builds)
    print(f"6. explain one member on one date, from a store without exploded rows, against "
          f"replaying the whole history ({build:.2f} s; target <= {TARGET_EXPLAIN_SHARE:.0%})")
    ok = True
    for k, (day, reviews, rows, member) in enumerate(picks):
        took = statistics.median(times[k])
        share = took / build
        done = subprocess.run([sys.executable, __file__, "--child", "explain", str(db),
                               str(member), day], capture_output=True, text=True, check=True)
        mem = json.loads(done.stdout.strip().splitlines()[-1])
        good = share <= TARGET_EXPLAIN_SHARE
        if k == 0:
            ok = good
        print(f"   {'typical' if k == 0 else 'largest'} date {day} ({reviews:,} reviews, "
              f"{rows:,} pairs), member {member} ({mem['pairs']:,} pairs of its own): "
              f"{took * 1000:.0f} ms = {share:6.2%}{' ' + verdict(good) if k == 0 else ''}; "
              f"peak memory +{mem['added'] / 1e6:.1f} MB")
    return ok


# --------------------------------------------------------------------------- profile


class Sampler:
    """A wall-clock sampling profiler of every thread of this process.

    cProfile keeps one call stack for the whole process (in Python 3.12 and later its
    events come from every thread at once), so the time of the writer threads would be
    charged to whatever the main thread was calling. Here each thread's innermost
    Python frame is taken every few milliseconds (a native call such as SQLite's
    step or pyarrow's write counts for the Python line that made it) and counted per
    thread: the share of the run's wall time that each thread spent in each function.
    """

    INTERVAL = 0.002

    def __init__(self) -> None:
        import threading

        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="bench sampler", daemon=True)
        self.counts: dict[str, dict[str, int]] = {}
        self.samples = 0

    def __enter__(self) -> "Sampler":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()

    def _run(self) -> None:
        import threading

        me = threading.get_ident()
        while not self._stop.wait(self.INTERVAL):
            names = {t.ident: t.name for t in threading.enumerate()}
            self.samples += 1
            for ident, frame in sys._current_frames().items():
                if ident == me:
                    continue
                code = frame.f_code
                where = (f"{pathlib.Path(code.co_filename).name}:{frame.f_lineno} "
                         f"{code.co_name}")
                thread = names.get(ident, str(ident))
                per = self.counts.setdefault(thread, {})
                per[where] = per.get(where, 0) + 1

    def text(self, top: int = 8) -> str:
        lines = []
        for thread, per in sorted(self.counts.items(), key=lambda kv: -sum(kv[1].values())):
            busy = sum(per.values())
            lines.append(f"   thread {thread!r}: {busy / max(1, self.samples):.0%} of the run")
            for where, n in sorted(per.items(), key=lambda kv: -kv[1])[:top]:
                lines.append(f"     {n / max(1, self.samples):6.1%}  {where}")
        return "\n".join(lines)


# --------------------------------------------------------------------------- report


def report_read_floor(db: pathlib.Path, arrow: bool = True) -> float:
    """The report's floor: reading the rows it shows (one bulk read per table), in this
    process, the imports done; through SQLite's bulk path into Arrow (ADBC, as the
    command reads them), or (``arrow=False``) through sqlite3's rows of Python values."""
    import contextlib

    from velkor_replay.store import arrow_reads
    from velkor_replay.views.pages.data import read_organisation
    from velkor_replay.views.reader import reading

    t0 = time.perf_counter()
    with arrow_reads() if arrow else contextlib.nullcontext():
        with reading(str(db)) as reader:
            for org in reader.organisations():
                read_organisation(reader.backend, org, reader.settings)
    return time.perf_counter() - t0


def report_figures(db: pathlib.Path, work: pathlib.Path, repeat: int, build: float,
                   start: float) -> None:
    """7. The report of the store of figure 1, the command as a user runs it (a fresh
    interpreter): with its default worker processes and with ``--workers 1``, samples
    alternating, against the CSV -> SQLite run of figure 1 and the floor of reading the
    rows it shows plus starting the command; then the sizes of its pages."""
    import shutil

    out = work / "report"
    auto_t: list[float] = []
    one_t: list[float] = []
    floor_t: list[float] = []
    rows_t: list[float] = []
    for _ in range(repeat):
        for times, extra in ((auto_t, ()), (one_t, ("--workers", "1"))):
            if out.exists():
                shutil.rmtree(out)
            times.append(command("report", db, "-o", out, "-q", *extra)[0])
        floor_t.append(report_read_floor(db))
        rows_t.append(report_read_floor(db, arrow=False))
    auto, one, floor, by_rows = (statistics.median(t) for t in (auto_t, one_t, floor_t, rows_t))
    sizes = {p.name: p.stat().st_size for p in out.iterdir() if p.suffix == ".html"}
    members = [v for k, v in sizes.items() if k.startswith("m-")]
    from velkor_replay.views.pages.writer import MAX_AUTO_WORKERS

    workers = min(MAX_AUTO_WORKERS, os.process_cpu_count() or 1)
    print(f"7. the HTML report of that store ({len(members):,} member pages): {auto:.2f} s "
          f"with {workers} worker processes = {auto / build:4.2f}x the CSV -> SQLite run "
          f"({build:.2f} s); in one process {one:.2f} s = {one / build:4.2f}x")
    print(f"   floor: reading the rows it shows into Arrow ({floor:.2f} s; through sqlite3's "
          f"rows {by_rows:.2f} s) + starting the command ({start:.2f} s) = "
          f"{(floor + start) / build:4.2f}x the run; the report is "
          f"{auto / (floor + start):4.2f}x that floor (target: at most half the run, "
          f"{auto / build:4.2f}x {verdict(auto / build <= 0.5)})")
    members.sort()
    print(f"   pages: {sum(sizes.values()) / 1e6:.0f} MB in all; the overview "
          f"{sizes['index.html'] / 1e3:.0f} kB; a member's page {statistics.median(members) / 1e3:.0f} kB "
          f"(median), {members[-1] / 1e3:.0f} kB at most")


# --------------------------------------------------------------------------- weekly append

TARGET_APPEND_SHARE = 0.10


def _split_last_week(csv_path: pathlib.Path, out: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """The history without its last date, and the last date alone (text lines kept as they are)."""
    lines = csv_path.read_text(encoding="utf-8").splitlines(keepends=True)
    header, rows = lines[0], lines[1:]
    at = header.strip().split(",").index("date")
    last = max(r.split(",")[at] for r in rows)
    before, week = out / "before_last_week.csv", out / "last_week.csv"
    before.write_text(header + "".join(r for r in rows if r.split(",")[at] != last), encoding="utf-8")
    week.write_text(header + "".join(r for r in rows if r.split(",")[at] == last), encoding="utf-8")
    return before, week


def weekly_append(csv_path: pathlib.Path, initial_path: pathlib.Path, work: pathlib.Path,
                  repeat: int, with_duckdb: bool = True) -> bool:
    """Appending one week to a store against building the store from the whole history.

    Both through the Python API in this process (``velkor_replay.build`` and
    ``velkor_replay.append``, each reading its CSV), on SQLite and, when a
    throwaway PostgreSQL server can be started, on PostgreSQL; and on DuckDB. An append reads
    the store's state (bounds, the members table, the trend averages of the
    members the new week reviews) and replays the new date only.
    """
    import shutil

    import velkor_replay

    bounds = {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
              for m, v in (("min", 0.0), ("max", 100.0))}
    before, week = _split_last_week(csv_path, work)
    ok = True
    print("4. weekly append: one new week against building from the whole history "
          f"(target <= {TARGET_APPEND_SHARE:.0%})")

    builds_of: dict[str, float] = {}

    def figures(name: str, new_target: Any) -> bool:
        base = new_target()
        velkor_replay.build(before, base, initial_path, bounds=bounds)
        builds, appends = [], []
        for _ in range(repeat):
            target = new_target()
            t0 = time.perf_counter()
            velkor_replay.build(csv_path, target, initial_path, bounds=bounds)
            builds.append(time.perf_counter() - t0)
            store = new_target(copy_of=base)
            t0 = time.perf_counter()
            report = velkor_replay.append(week, store)
            appends.append(time.perf_counter() - t0)
            assert report.new > 0
        b, a = statistics.median(builds), statistics.median(appends)
        builds_of[name] = b
        share = a / b
        good = share <= TARGET_APPEND_SHARE
        print(f"   {name}: append {a:.3f} s, build {b:.2f} s: {share:6.1%} {verdict(good)}")
        return good

    counter = iter(range(10**6))

    def sqlite_target(copy_of: Any = None) -> str:
        path = work / f"weekly_{next(counter)}.sqlite"
        if copy_of is not None:
            shutil.copyfile(copy_of, path)
        return str(path)

    ok &= figures("SQLite", sqlite_target)

    def duckdb_target(copy_of: Any = None) -> str:
        path = work / f"weekly_{next(counter)}.duckdb"
        if copy_of is not None:
            shutil.copyfile(copy_of, path)
        return str(path)

    if with_duckdb:
        ok &= figures("DuckDB", duckdb_target)

    try:
        sys.path.insert(0, str(ROOT / "tests" / "tool"))
        import pg_server
        import psycopg  # noqa: F401
    except ImportError as exc:
        print(f"   PostgreSQL: not measured ({exc})")
        return ok
    try:
        with pg_server.throwaway_server() as server:
            url = server.url()

            def pg_target(copy_of: Any = None) -> str:
                if copy_of is None:
                    return pg_server.create_database(url, prefix="velkor_bench")
                # A copy of the base store: a database made from it as a template.
                name = f"velkor_bench_copy_{next(counter)}"
                with psycopg.connect(url, autocommit=True) as con:
                    template = copy_of.rsplit("/", 1)[1].split("?")[0]
                    con.execute(f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
                return pg_server.with_dbname(url, name)

            import psycopg
            ok &= figures("PostgreSQL", pg_target)
            # Figure 5 from builds that alternate, SQLite then PostgreSQL, so that
            # both see the same load.
            both: dict[str, list[float]] = {"SQLite": [], "PostgreSQL": []}
            for _ in range(repeat):
                for name, new_target in (("SQLite", sqlite_target), ("PostgreSQL", pg_target)):
                    target = new_target()
                    t0 = time.perf_counter()
                    velkor_replay.build(csv_path, target, initial_path, bounds=bounds)
                    both[name].append(time.perf_counter() - t0)
            builds_of.update({k: statistics.median(v) for k, v in both.items()})
    except pg_server.ServerUnavailable as exc:
        print(f"   PostgreSQL: not measured (no server: {exc})")
    if "PostgreSQL" in builds_of:
        speed = builds_of["SQLite"] / builds_of["PostgreSQL"]
        good = speed >= 1.0
        ok &= good
        print(f"5. building the store in PostgreSQL (COPY) runs at {speed:4.2f}x the speed of "
              f"SQLite (target >= 1x) {verdict(good)}   [{builds_of['PostgreSQL']:.2f} s "
              f"against {builds_of['SQLite']:.2f} s]")
    print("   An append's cost grows with the new week's reviews and the members they "
          "review (their trend averages are read from velkor_trend_state, no score series), "
          "not with the number of stored dates of everyone.")
    return ok


def phases(csv_path: pathlib.Path, initial_path: pathlib.Path, target: pathlib.Path,
           exploded: bool = False) -> list[tuple[str, float]]:
    """Where the time of one build goes, in this process: the moments at which the
    input is read, the replay starts and ends, the run's writes are all handed over
    and the store is committed (seconds from the start)."""
    import velkor_replay
    from velkor_replay import inputs, runs
    from velkor_replay.runs import store_run

    marks: list[tuple[str, float]] = []
    t0 = time.perf_counter()

    def mark(name: str) -> None:
        marks.append((name, time.perf_counter() - t0))

    plain = store_run.replay_organisation

    def replay(*a: Any, **kw: Any) -> Any:
        mark("replay starts")
        try:
            return plain(*a, **kw)
        finally:
            mark("replay ends")

    store_run.replay_organisation = replay
    try:
        reviews = inputs.read_reviews(str(csv_path))
        initial = inputs.read_initial_scores(str(initial_path))
        mark("input read")
        runs.run(str(target), reviews, initial, bounds=BOUNDS, exploded=exploded,
                 before_commit=lambda backend, report: mark("last rows handed to the store"))
        mark("committed")
    finally:
        store_run.replay_organisation = plain
    del velkor_replay
    return marks


def show_phases(name: str, marks: list[tuple[str, float]]) -> None:
    last = 0.0
    parts = []
    for what, at in marks:
        parts.append(f"{what} at {at:.2f} s (+{at - last:.2f})")
        last = at
    print(f"   {name}: " + "; ".join(parts))


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--child":
        return child(argv[1:])
    p = argparse.ArgumentParser(description="velkor-replay end to end against the engine alone")
    p.add_argument("--quick", action="store_true", help="a smaller history")
    p.add_argument("--repeat", type=int, default=None, help="samples per figure")
    p.add_argument("--profile", action="store_true", help="print where a run's time goes")
    p.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    p.add_argument("--keep", type=pathlib.Path, help="generate into (and keep) this folder")
    args = p.parse_args(argv)
    sizes = QUICK if args.quick else FULL
    repeat = args.repeat or (2 if args.quick else 3)

    import generate_sample

    try:
        import duckdb  # noqa: F401
        with_duckdb = True
    except ImportError:
        with_duckdb = False
    tmp = tempfile.TemporaryDirectory(prefix="velkor-replay-bench-")
    work = pathlib.Path(tmp.name)
    data = args.keep or work / "history"
    csv_path = data / generate_sample.REVIEWS_FILE
    initial_path = data / generate_sample.INITIAL_FILE
    if not csv_path.exists():
        print(f"generating the history (seed {generate_sample.SEED}, {sizes}) ...", flush=True)
        generate_sample.write(data, **sizes)
    reviews = read_reviews(csv_path).num_rows
    db = work / "scores.sqlite"
    ddb = work / "scores.duckdb"
    print(f"history: {reviews:,} reviews, {csv_path.stat().st_size / 1e6:.1f} MB of CSV; "
          f"{repeat} samples per figure")

    start, lists = prepare(csv_path, initial_path)
    largest = max(len(r) for _, r in lists)
    engine_t: list[float] = []
    read_t: list[float] = []
    job_t: list[float] = []
    duck_t: list[float] = []
    peaks: list[int] = []
    duck_peaks: list[int] = []
    tiny = tiny_csv(csv_path, work)
    start_t: list[float] = []
    duck_start_t: list[float] = []
    cold_t: list[float] = []
    duck_base = 0
    for _ in range(repeat):
        cold_t.append(float(measure("engine", csv_path, initial_path, db)["seconds"]))
        engine_t.append(engine_alone(start, lists))
        read_t.append(timed(read_reviews, csv_path))
        wall, peak = command(*job_args(csv_path, initial_path, fresh(db)))
        job_t.append(wall)
        peaks.append(peak)
        if with_duckdb:
            wall, peak = command(*job_args(csv_path, initial_path, fresh(ddb)))
            duck_t.append(wall)
            duck_peaks.append(peak)
        start_t.append(command(*job_args(tiny, initial_path, fresh(work / "tiny.sqlite")))[0])
        if with_duckdb:
            wall, duck_base = command(*job_args(tiny, initial_path, fresh(work / "tiny.duckdb")))
            duck_start_t.append(wall)
    stored = tuple(sorted(TABLE_NAMES))
    own = statistics.median(sqlite_own_floor(db, work / "own.sqlite", stored)
                            for _ in range(repeat))
    e, r, j, st, ec = (statistics.median(x) for x in (engine_t, read_t, job_t, start_t, cold_t))
    misses = 0
    # The job runs in a fresh process: its floor takes the engine's calls as a fresh
    # process makes them (the warm figure, of a second pass in this one, beside it).
    floor = st + max(r + ec, own)
    ok = j / floor <= TARGET_FLOOR
    misses += not ok
    print(f"1. CSV -> SQLite, no exploded rows: {j / floor:4.2f}x the job's floor "
          f"(target <= {TARGET_FLOOR:g}x) {verdict(ok)}   [{j:.2f} s against {floor:.2f} s]")
    print(f"   the floor: starting the command ({st:.2f} s, a 20-review run) + the larger of "
          f"reading the input plus the engine's calls from a cold process ({r:.2f} + {ec:.2f} s; "
          f"warm, in this process: {e:.2f} s) and SQLite's own "
          f"insert of the job's rows into tables with the store's keys and indexes "
          f"(INSERT ... SELECT from the job's store, no binding: {own:.2f} s)")
    ok = j / ec <= TARGET_ENGINE_SQLITE
    misses += not ok
    print(f"   {j / ec:5.2f}x the engine's calls alone from a cold process, {j / e:5.2f}x warm "
          f"(the Review lists made beforehand; target <= {TARGET_ENGINE_SQLITE:g}x) {verdict(ok)}")
    if with_duckdb:
        d = statistics.median(duck_t)
        tables = job_tables(db, stored)
        duck_own = statistics.median(duckdb_own_floor(tables, work / "own.duckdb")
                                     for _ in range(repeat))
        del tables
        dst = statistics.median(duck_start_t)
        duck_floor = dst + max(r + ec, duck_own)
        ok = d / duck_floor <= TARGET_FLOOR
        misses += not ok
        print(f"   CSV -> DuckDB: {d / duck_floor:4.2f}x its floor (target <= {TARGET_FLOOR:g}x) "
              f"{verdict(ok)}   [{d:.2f} s against {duck_floor:.2f} s: starting the command "
              f"({dst:.2f} s) + the larger of reading plus the cold engine ({r + ec:.2f} s) and "
              f"DuckDB's own keyed insert of the job's rows from Arrow ({duck_own:.2f} s)]")
        ok = d / ec <= TARGET_ENGINE_DUCKDB
        misses += not ok
        print(f"   CSV -> DuckDB: {d / ec:5.2f}x the engine's calls alone from a cold process, "
              f"{d / e:5.2f}x warm (target <= {TARGET_ENGINE_DUCKDB:g}x) {verdict(ok)}")
    if args.profile:
        show_phases("SQLite, where the time goes", phases(csv_path, initial_path, fresh(db)))
        if with_duckdb:
            show_phases("DuckDB, where the time goes", phases(csv_path, initial_path, fresh(ddb)))

    _, base = command(*job_args(tiny, initial_path, fresh(work / "tiny.sqlite")))
    big = measure("largest", csv_path, initial_path, db)
    bases = {"SQLite": base, "DuckDB": duck_base}
    for name, values in (("SQLite", peaks), ("DuckDB", duck_peaks)):
        if not values:
            continue
        peak = statistics.median(values)
        # (over the same command's 20-review run into the same backend: the database's
        # library and its start-up are paid once, not per review)
        base = bases[name]
        per_review = (peak - base - big["date_cost"]) / reviews
        ok = per_review <= TARGET_BYTES
        misses += not ok
        print(f"2. peak memory into {name}: {per_review:6.1f} bytes per review over the largest "
              f"date's {big['date_cost'] / 1e6:.0f} MB ({big['rows']:,} rows; target <= "
              f"{TARGET_BYTES:g}) {verdict(ok)}   [peak {peak / 1e6:.0f} MB, interpreter and "
              f"imports {base / 1e6:.0f} MB]")

    ok = explain_figures(csv_path, initial_path, db, work, repeat)   # before 3 rebuilds db
    report_figures(db, work, repeat, j, st)
    misses += not ok

    ex_t: dict[str, list[float]] = {"SQLite": [], "DuckDB": [], "Parquet": []}
    fl_t: list[float] = []
    fl_cold_t: list[float] = []
    pq_peak = 0
    export = work / "exploded.parquet"
    rows = 0
    for _ in range(repeat):
        ex_t["SQLite"].append(command(*job_args(csv_path, initial_path, fresh(db),
                                                "--exploded"))[0])
        if with_duckdb:
            ex_t["DuckDB"].append(command(*job_args(csv_path, initial_path, fresh(ddb),
                                                    "--exploded"))[0])
        if export.exists():
            import shutil
            shutil.rmtree(export)
        wall, pq_peak = command(*job_args(csv_path, initial_path, export, "--exploded"))
        ex_t["Parquet"].append(wall)
        t, rows = fields_floor(start, lists)
        fl_t.append(t)
        fl_cold_t.append(float(measure("engine-exploded", csv_path, initial_path, db)["seconds"]))
    del lists
    frate = rows / statistics.median(fl_t)
    fcold = statistics.median(fl_cold_t)
    # Each sink's own bulk path for the same rows: SQLite's INSERT ... SELECT, DuckDB's
    # keyed insert from Arrow, pyarrow's uncompressed write of the export's files.
    everything = (*stored, "velkor_exploded_rows")
    own_x = {"SQLite": statistics.median(sqlite_own_floor(db, work / "own.sqlite", everything)
                                         for _ in range(repeat))}
    tables = job_tables(db, everything)
    if with_duckdb:
        own_x["DuckDB"] = statistics.median(duckdb_own_floor(tables, work / "own.duckdb")
                                            for _ in range(repeat))
    pq_floors = [parquet_own_floor(tables, work / "own-parquet") for _ in range(repeat)]
    del tables
    own_x["Parquet"] = statistics.median(p for p, _ in pq_floors)
    pq_zstd = statistics.median(z for _, z in pq_floors)
    starts = {"SQLite": st, "DuckDB": statistics.median(duck_start_t) if duck_start_t else st,
              "Parquet": st}
    print(f"3. with exploded rows ({rows:,} compared pairs), rows per second:")
    for name, values in ex_t.items():
        if not values:
            continue
        rate = rows / statistics.median(values)
        ok = rate >= TARGET_ROWS_PER_S[name]
        misses += not ok
        floor_rate = rows / (starts[name] + max(fcold, own_x[name]))
        print(f"   into {name:8}{rate:11,.0f} rows/s (target >= {TARGET_ROWS_PER_S[name]:,.0f}) "
              f"{verdict(ok)}   [{statistics.median(values):.2f} s; its floor {floor_rate:,.0f} "
              f"rows/s = {floor_rate / rate:4.2f}x; {rows / own_x[name]:,.0f} rows/s its own bulk "
              f"path alone ({own_x[name]:.2f} s)]")
    print(f"   the engine making the rows and reading their fields alone: {rows / fcold:,.0f} "
          f"rows/s from a cold process, {frate:,.0f} warm; a sink's floor is starting the "
          f"command plus the larger of that and its own bulk path (SQLite's INSERT ... SELECT "
          f"of every table, DuckDB's keyed insert from Arrow, pyarrow's uncompressed write; "
          f"as the export writes them, zstd: {pq_zstd:.2f} s = {rows / pq_zstd:,.0f} rows/s)")
    if args.profile:
        show_phases("SQLite with exploded rows, where the time goes",
                    phases(csv_path, initial_path, fresh(db), exploded=True))
        if with_duckdb:
            show_phases("DuckDB with exploded rows, where the time goes",
                        phases(csv_path, initial_path, fresh(ddb), exploded=True))
    groups = pq.ParquetFile(export / "exploded.parquet").metadata
    biggest_group = max(groups.row_group(k).num_rows for k in range(groups.num_row_groups))
    from velkor_replay.exports import ROW_GROUP_ROWS
    big_x = measure("largest-exploded", csv_path, initial_path, db)
    over = (pq_peak - bases["SQLite"] - big_x["date_cost"]) / reviews
    ok = over <= TARGET_BYTES and biggest_group <= max(ROW_GROUP_ROWS, largest * (largest - 1) // 2)
    misses += not ok
    print(f"   Parquet: {groups.num_row_groups} row groups, the largest {biggest_group:,} rows "
          f"(whole dates, about {ROW_GROUP_ROWS:,} a group); peak {over:6.1f} bytes per review "
          f"over the largest date {verdict(ok)}")

    ok = weekly_append(csv_path, initial_path, work, repeat, with_duckdb)
    misses += not ok

    if args.profile:
        import velkor_replay

        for name, target, extra in (("CSV -> SQLite", db, {}),
                                    ("CSV -> SQLite, exploded", db, {"exploded": True}),
                                    *((("CSV -> DuckDB, exploded", ddb, {"exploded": True}),)
                                      if with_duckdb else ())):
            with Sampler() as sampler:
                velkor_replay.build(csv_path, str(fresh(target)), initial_path, bounds=BOUNDS,
                                    **extra)
            print(f"\nwhere a {name} run's time goes, per thread (wall-clock samples every "
                  f"{Sampler.INTERVAL * 1e3:g} ms of each thread's innermost frame of Python, "
                  "a call into native code included in its caller's):")
            print(sampler.text())
    tmp.cleanup()
    return 1 if (args.strict and misses) else 0


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/env python3
"""velkor-replay at scale: the whole job against the engine alone, side by side in one run.

Run from the repository root with the project's interpreter (``./run bench`` does):

    .venv/bin/python bench/replay_bench.py            # the full history (a few minutes)
    .venv/bin/python bench/replay_bench.py --quick    # a smaller history (under a minute)
    .venv/bin/python bench/replay_bench.py --profile  # also where the time of a run goes

The history comes from scripts/generate_sample.py (seeded): 2,000 members, three
years of weekly dates and one date on which one reviewer wrote 2,000 reviews
(``--quick``: 400 members, one year, 400). Figures, each a ratio of medians of
alternating samples:

  1. end to end, CSV in and SQLite store out, without exploded rows, against the
     same ``process_date`` calls alone (the Review lists made beforehand);
  2. peak resident memory of that run (in a fresh process) per input review, over
     what the largest date costs alone (its Review objects and results);
  3. with exploded rows: rows written per second to SQLite, and to Parquet with
     one row group per date, and the Parquet run's peak memory over the largest date.

No figure is an assertion: a missed target prints MISS (``--strict`` exits 1).
"""

from __future__ import annotations

import argparse
import cProfile
import datetime as dt
import gc
import io
import json
import os
import pathlib
import pstats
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

import pyarrow as pa  # noqa: E402
import pyarrow.csv as pacsv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import velkor  # noqa: E402
import importlib  # noqa: E402

core = importlib.import_module("velkor_replay.replay")  # (the package also exports a function named replay)

BOUNDS = {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
          for m, v in (("min", 0.0), ("max", 100.0))}
FULL = dict(members=2000, years=3, weekly=True, big_reviewer=2000)
QUICK = dict(members=400, years=1, weekly=True, big_reviewer=400)

TARGET_RATIO = 5.0
TARGET_BYTES = 200.0
TARGET_ROWS_PER_S = 300_000.0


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


# ---------------------------------------------------------------------------- sinks


class StoreSink:
    """Each date's batches straight into the store's tables, in one transaction."""

    def __init__(self, backend: Any, exploded: bool) -> None:
        self.backend = backend
        self.exploded = exploded
        self.rows = 0

    def date(self, organisation_id: str, date: dt.date, scores: pa.RecordBatch,
             changes: pa.RecordBatch, bounds_after: dict[str, float],
             exploded: pa.RecordBatch | None, *, reviews: int, rows: int) -> None:
        b = self.backend
        b.append("velkor_scores", scores)
        b.append("velkor_changes", changes)
        b.append("velkor_dates", pa.RecordBatch.from_pylist(
            [{"organisation_id": organisation_id, "date": date, **bounds_after,
              "reviews": reviews, "rows": rows}], schema=core.DATE_SCHEMA))
        if exploded is not None:
            b.append("velkor_exploded_rows", exploded)
            self.rows += exploded.num_rows


class ParquetSink:
    """Exploded rows into one Parquet file, one row group per date."""

    def __init__(self, path: pathlib.Path) -> None:
        self.writer = pq.ParquetWriter(path, core.EXPLODED_SCHEMA)
        self.rows = 0

    def date(self, organisation_id: str, date: dt.date, scores: pa.RecordBatch,
             changes: pa.RecordBatch, bounds_after: dict[str, float],
             exploded: pa.RecordBatch | None, *, reviews: int, rows: int) -> None:
        if exploded is not None and exploded.num_rows:
            self.writer.write_batch(exploded, row_group_size=max(1, exploded.num_rows))
            self.rows += exploded.num_rows

    def close(self) -> None:
        self.writer.close()


def run_pipeline(csv_path: pathlib.Path, initial_path: pathlib.Path, out: pathlib.Path,
                 *, exploded: bool = False, fmt: str = "sqlite") -> int:
    """The whole job: read the CSV, replay, write; returns the exploded rows written."""
    reviews = read_reviews(csv_path)
    initial = read_initial(initial_path)
    settings = core.Settings(bounds=dict(BOUNDS))
    state = core.OrgState.start("", settings, initial)
    if fmt == "parquet":
        psink = ParquetSink(out)
        core.replay_organisation(reviews, state, settings, psink, exploded=exploded)
        psink.close()
        return psink.rows
    from velkor_replay.store import open_store

    backend = open_store(str(out))
    with backend.session():
        with backend.transaction():
            backend.create_tables()
            sink = StoreSink(backend, exploded)
            summary = core.replay_organisation(reviews, state, settings, sink,
                                               exploded=exploded)
            backend.append("velkor_members", summary.members)
    return sink.rows


# ---------------------------------------------------------------------------- engine alone


def prepare(csv_path: pathlib.Path, initial_path: pathlib.Path
            ) -> tuple[dict[int, velkor.PeerRankScoreData], list[tuple[dt.date, list[Any]]]]:
    """The Review lists of every date, in the order the tool passes them, made beforehand."""
    table = core._ordered(read_reviews(csv_path), keep_file_order=False)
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


def sqlite_floor(csv_path: pathlib.Path, initial_path: pathlib.Path,
                 db: pathlib.Path) -> tuple[float, Any]:
    """The physical floor of the writes: the same score and change rows, already Python
    tuples, inserted with executemany into a fresh store's tables, in one transaction."""
    import sqlite3

    from velkor_replay.store import open_store

    settings = core.Settings(bounds=dict(BOUNDS))
    sink = core.CollectingSink()
    core.replay_organisation(read_reviews(csv_path), core.OrgState.start(
        "", settings, read_initial(initial_path)), settings, sink)
    tables = sink.tables()
    rows = {}
    for name in ("scores", "changes"):
        t = tables[name]
        cols = [c.cast(pa.string()).to_pylist() if pa.types.is_date32(c.type) else c.to_pylist()
                for c in t.columns]
        rows[name] = list(zip(*cols))
    if db.exists():
        db.unlink()
    backend = open_store(str(db))
    with backend.session():
        with backend.transaction():
            backend.create_tables()
    con = sqlite3.connect(db, isolation_level=None)
    t0 = time.perf_counter()
    con.execute("BEGIN IMMEDIATE")
    for name, data in rows.items():
        marks = ", ".join("?" for _ in data[0])
        con.executemany(f"INSERT INTO velkor_{name} VALUES ({marks})", data)
    con.execute("COMMIT")
    con.close()
    return time.perf_counter() - t0, sum(len(v) for v in rows.values())


def fresh(path: pathlib.Path) -> pathlib.Path:
    """``path`` with no file left from an earlier sample (removed outside the timings)."""
    if path.exists():
        path.unlink()
    return path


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
    """Run one measured job in this fresh process; print its peak RSS (bytes) as JSON."""
    mode, csv_path, initial_path, out = argv[0], *map(pathlib.Path, argv[1:4])
    if mode in ("largest", "largest-exploded"):
        # Only the largest date's reviews, its engine call and (exploded) its batch.
        table = core._ordered(read_reviews(csv_path), keep_file_order=False)
        day, part = max(core.iter_dates(table), key=lambda x: x[1].num_rows)
        cols = [part.column(n).to_pylist() for n in core.REVIEW_FIELDS]
        reviews = list(map(velkor.Review, *cols))
        keys = [core._days(part, "cycle")] + [part.column(n).to_numpy() for n in (
            "content_type_id", "from_member_id", "to_member_id", "id")]
        del table, cols
        gc.collect()
        base = current_rss()
        engine = velkor.PeerRank({}, **BOUNDS)
        new, rows = engine.process_date(reviews, day)
        if mode == "largest-exploded":
            core._exploded_batch(pa.array([""], pa.string()), rows, day, keys)
        print(json.dumps({"date_cost": peak_rss() - base, "rows": len(rows)}))
        return 0
    if mode == "baseline":
        from velkor_replay.store import open_store  # noqa: F401  (the imports of a run)
        print(json.dumps({"peak": peak_rss()}))
        return 0
    run_pipeline(csv_path, initial_path, out, exploded=mode != "sqlite",
                 fmt="parquet" if mode == "parquet" else "sqlite")
    print(json.dumps({"peak": peak_rss()}))
    return 0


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
                  repeat: int) -> bool:
    """Appending one week to a store against building the store from the whole history.

    Both through the Python API in this process (``velkor_replay.build`` and
    ``velkor_replay.append``, each reading its CSV), on SQLite and, when a
    throwaway PostgreSQL server can be started, on PostgreSQL. An append reads
    the store's state (bounds, the members table, the score series of the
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
    except pg_server.ServerUnavailable as exc:
        print(f"   PostgreSQL: not measured (no server: {exc})")
    print("   An append's cost grows with the new week's reviews and the members they "
          "review (their score series are read for the trend labels), not with the number "
          "of stored dates of everyone.")
    return ok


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
    print(f"history: {reviews:,} reviews, {csv_path.stat().st_size / 1e6:.1f} MB of CSV; "
          f"{repeat} samples per figure")

    start, lists = prepare(csv_path, initial_path)
    largest = max(len(r) for _, r in lists)
    engine_t: list[float] = []
    job_t: list[float] = []
    for _ in range(repeat):
        engine_t.append(engine_alone(start, lists))
        job_t.append(timed(run_pipeline, csv_path, initial_path, fresh(db)))
    del lists
    e, j = statistics.median(engine_t), statistics.median(job_t)
    ratio = j / e
    misses = 0
    ok = ratio <= TARGET_RATIO
    misses += not ok
    print(f"1. CSV -> SQLite, no exploded rows: {ratio:5.2f}x the engine alone "
          f"(target <= {TARGET_RATIO:g}x) {verdict(ok)}   [{j:.2f} s against {e:.2f} s]")
    floor, n_rows = sqlite_floor(csv_path, initial_path, db)
    print(f"   floor: engine + inserting the same {n_rows:,} rows with executemany alone = "
          f"{(e + floor) / e:5.2f}x the engine; the job is {j / (e + floor):4.2f}x that floor")

    base = measure("baseline", csv_path, initial_path, db)
    big = measure("largest", csv_path, initial_path, db)
    run = measure("sqlite", csv_path, initial_path, fresh(db))
    per_review = (run["peak"] - base["peak"] - big["date_cost"]) / reviews
    ok = per_review <= TARGET_BYTES
    misses += not ok
    print(f"2. peak memory: {per_review:6.1f} bytes per review over the largest date's "
          f"{big['date_cost'] / 1e6:.0f} MB ({big['rows']:,} rows; target <= {TARGET_BYTES:g}) "
          f"{verdict(ok)}   [peak {run['peak'] / 1e6:.0f} MB, interpreter and imports "
          f"{base['peak'] / 1e6:.0f} MB]")

    ex_t: list[float] = []
    pq_t: list[float] = []
    rows = 0
    for _ in range(repeat):
        fresh(db)
        t0 = time.perf_counter()
        rows = run_pipeline(csv_path, initial_path, db, exploded=True)
        ex_t.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        run_pipeline(csv_path, initial_path, work / "exploded.parquet", exploded=True,
                     fmt="parquet")
        pq_t.append(time.perf_counter() - t0)
    rate = rows / statistics.median(ex_t)
    prate = rows / statistics.median(pq_t)
    ok = rate >= TARGET_ROWS_PER_S
    misses += not ok
    print(f"3. with exploded rows ({rows:,}): {rate:,.0f} rows/s to SQLite "
          f"(target >= {TARGET_ROWS_PER_S:,.0f}) {verdict(ok)};  {prate:,.0f} rows/s to Parquet")
    groups = pq.ParquetFile(work / "exploded.parquet").metadata
    biggest_group = max(groups.row_group(k).num_rows for k in range(groups.num_row_groups))
    prun = measure("parquet", csv_path, initial_path, work / "exploded.parquet")
    big_x = measure("largest-exploded", csv_path, initial_path, db)
    over = (prun["peak"] - base["peak"] - big_x["date_cost"]) / reviews
    ok = over <= TARGET_BYTES and biggest_group <= largest * (largest - 1) // 2
    misses += not ok
    print(f"   Parquet: {groups.num_row_groups} row groups, the largest {biggest_group:,} rows; "
          f"peak {over:6.1f} bytes per review over the largest date {verdict(ok)}")

    ok = weekly_append(csv_path, initial_path, work, repeat)
    misses += not ok

    if args.profile:
        prof = cProfile.Profile()
        prof.enable()
        run_pipeline(csv_path, initial_path, fresh(db))
        prof.disable()
        out = io.StringIO()
        pstats.Stats(prof, stream=out).sort_stats("tottime").print_stats(18)
        print("\nwhere a CSV -> SQLite run's time goes (cProfile, by own time):")
        print("\n".join(out.getvalue().splitlines()[6:32]))
    tmp.cleanup()
    return 1 if (args.strict and misses) else 0


if __name__ == "__main__":
    raise SystemExit(main())

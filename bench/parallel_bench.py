#!/usr/bin/env python3
"""Parallel runs: the in-process replay against Dask workers on this machine.

    .venv/bin/python bench/parallel_bench.py            # 64 organisations of 300 members, a year
    .venv/bin/python bench/parallel_bench.py --quick    # 16 organisations of 150 members

The history is generated (scripts/generate_sample.py, seeded) and read once;
every run builds a fresh SQLite store from it through the Python API in this
process, on the same terms: in-process (sequential), then on a LocalCluster of
1 worker, of 4 workers and, on a machine with fewer than 4 cores, of as many
workers as there are cores. The clusters are started before the runs: their
start-up is printed apart and never counted. The samples of the contenders
alternate; each figure is a ratio of medians.

Figures:
  1. speedup of 4 workers (and of N = cores when fewer) over the in-process run,
     goal >= 3x with 4 free cores;
  2. overhead of the Dask path with 1 worker over the in-process run, goal <= 15%;
  3. what limits the speedup: the part of the run that stays on the client
     (matching, the store's writes, the members table), the size of the
     results sent back (serialisation), and the largest organisation's share.
  4. into PostgreSQL (a throwaway server of the tests' own, or the one of
     VELKOR_TEST_POSTGRES_URL), 64 organisations of 300 members over two years
     (``--quick``: 16 of 150, one year): the in-process run against 4 and 8
     workers that write their organisations' rows themselves into staging
     tables of the run, goals >= 3x and >= 4x (on fewer cores than workers, the
     speedup per core used); each store checked bit for bit against the
     in-process one; and where the parallel run's time goes: the moment the
     first and the last organisation's rows come back, the end of the writes
     and the commit.
No figure is an assertion: a miss prints MISS and the exit status stays 0
(``--strict``: exit 1 on a miss).
"""

from __future__ import annotations

import argparse
import importlib
import os
import pathlib
import pickle
import resource
import shutil
import statistics
import sys
import tempfile
import time
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
for extra in (ROOT / "python", ROOT / "scripts"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

BOUNDS = {"min_skill": 0.0, "max_skill": 100.0, "min_teamwork": 0.0, "max_teamwork": 100.0,
          "min_aggregate": 0.0, "max_aggregate": 100.0}
SEED = 20240612


def verdict(ok: bool) -> str:
    return "ok" if ok else "MISS"


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        return os.cpu_count() or 1


def worker_peak_rss(executor: Any) -> int:
    """The largest peak resident memory of the executor's workers, in bytes."""
    peaks = executor.client.run(resource.getrusage, resource.RUSAGE_SELF)
    return max(r.ru_maxrss for r in peaks.values()) * 1024


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    p.add_argument("--quick", action="store_true", help="a smaller history (about a minute)")
    p.add_argument("--repeat", type=int, default=None,
                   help="samples per contender (default: 3, --quick 2)")
    p.add_argument("--strict", action="store_true", help="exit 1 when a goal is missed")
    p.add_argument("--keep", type=pathlib.Path, help="generate the history here and keep it")
    p.add_argument("--no-postgres", action="store_true", help="leave out the PostgreSQL figure")
    args = p.parse_args(argv)
    organisations, members = (16, 150) if args.quick else (64, 300)
    repeat = args.repeat or (2 if args.quick else 3)

    import generate_sample
    from velkor_replay import inputs

    replay = importlib.import_module("velkor_replay.replay")
    parallel = importlib.import_module("velkor_replay.parallel")
    _sync = importlib.import_module("velkor_replay.runs")

    work = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="velkor-parallel-bench-"))
    try:
        history = work / generate_sample.REVIEWS_FILE
        if not history.exists():
            generate_sample.write(work, seed=SEED, members=members,
                                  organisations=organisations)
        reviews = inputs.read_reviews(history)
        n_reviews = reviews.table.num_rows
        print(f"parallel runs: {organisations} organisations of {members} members, one year "
              f"(Tuesdays and Thursdays), {n_reviews:,} reviews; {cores()} cores here; "
              f"{repeat} samples per contender")

        counts = sorted(int(n) for n in {1, 4, min(4, cores())})
        executors = {}
        for n in counts:
            t0 = time.perf_counter()
            executors[n] = parallel.make_executor(workers=n)
            print(f"  start-up of a LocalCluster of {n} worker(s): "
                  f"{time.perf_counter() - t0:.2f} s (not counted)")
        # Warm the workers (imports, first allocations) outside the timings.
        warm = replay.Task(reviews.table.slice(0, 200), replay.OrgState.start(
            reviews.table.column("organisation_id")[0].as_py(), replay.Settings(bounds=BOUNDS)),
            replay.Settings(bounds=BOUNDS))
        for ex in executors.values():
            for _ in range(ex.workers):
                list(ex.run([warm]))

        def build(executor: Any) -> float:
            target = work / "scores.sqlite"
            for leftover in work.glob("scores.sqlite*"):
                leftover.unlink()
            t0 = time.perf_counter()
            _sync.run(target, reviews, bounds=BOUNDS, executor=executor)
            return time.perf_counter() - t0

        samples: dict[str, list[float]] = {"in-process": []}
        samples.update({f"{n} worker(s)": [] for n in counts})
        for _ in range(repeat):
            samples["in-process"].append(build(None))
            for n in counts:
                samples[f"{n} worker(s)"].append(build(executors[n]))
        med = {k: statistics.median(v) for k, v in samples.items()}
        print("\n  end to end (a new store, the Python API, this process):")
        for k, v in med.items():
            print(f"    {k:>12}: {v:8.2f} s   (samples: "
                  + ", ".join(f"{x:.2f}" for x in samples[k]) + ")")

        # What the workers do, alone: the organisations' replays, outputs as
        # Arrow tables, without the store (the same tasks as a new store's).
        settings = replay.Settings(bounds=BOUNDS)
        tasks = []
        import pyarrow.compute as pc
        org_col = reviews.table.column("organisation_id")
        for org in sorted(set(org_col.to_pylist())):
            rows = reviews.table.filter(pc.equal(org_col, org))
            tasks.append(replay.Task(rows, replay.OrgState.start(org, settings), settings,
                                     False, reviews.source))
        per_task = []
        sizes = 0
        t_pickle = 0.0
        for task in tasks:
            t0 = time.perf_counter()
            out = replay.run_task(task)
            per_task.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            out = parallel._compact(out)   # as a worker sends it
            blob = pickle.dumps(out, protocol=5)
            pickle.loads(blob)
            t_pickle += time.perf_counter() - t0
            sizes += len(blob)
        replay_alone = sum(per_task)
        replay_on = {}
        for n in counts:
            t0 = time.perf_counter()
            for _ in executors[n].run(tasks):
                pass
            replay_on[n] = time.perf_counter() - t0
        peak = max(worker_peak_rss(ex) for ex in executors.values())

        seq = med["in-process"]
        client_part = max(seq - replay_alone, 0.0)
        print("\n  what limits the speedup:")
        print(f"    the replays alone, in this process: {replay_alone:.2f} s; on the client "
              f"besides (matching, store writes, members): {client_part:.2f} s "
              f"({client_part / seq:.0%} of the in-process run)")
        for n in counts:
            print(f"    the replays alone on {n} worker(s): {replay_on[n]:.2f} s "
                  f"({replay_alone / replay_on[n]:.2f}x)")
        largest = max(per_task)
        print(f"    results sent back: {sizes / 1e6:.1f} MB as Arrow tables, "
              f"{t_pickle:.2f} s to serialise and read back in one process")
        print(f"    the largest organisation: {largest:.2f} s of {replay_alone:.2f} s "
              f"({largest / replay_alone:.1%}: the run cannot be shorter than that)")
        print(f"    peak resident memory of a worker: {peak / 2**20:.0f} MiB")
        for n in counts:
            bound = seq / (client_part + replay_alone / n)
            print(f"    bound for {n} worker(s) with the client's part kept serial: "
                  f"{bound:.2f}x")

        ok = True
        print("\n  figures:")
        for n in counts:
            if n == 1:
                continue
            speedup = seq / med[f"{n} worker(s)"]
            goal = 3.0 * n / 4 if n < 4 else 3.0
            hit = speedup >= goal
            if n == 4 and cores() >= 4:
                ok &= hit
            print(f"    speedup, {n} workers over in-process: {speedup:5.2f}x  "
                  f"(goal >= {goal:.2f}x)  {verdict(hit)}")
        for n in counts:
            if n > 1:
                print(f"    (the replays alone, without the client's part: {n} workers "
                      f"{replay_alone / replay_on[n]:5.2f}x)")
        overhead = med["1 worker(s)"] / seq - 1.0
        ok &= overhead <= 0.15
        print(f"    overhead, 1 worker over in-process: {overhead:+6.1%}  (goal <= +15%)  "
              f"{verdict(overhead <= 0.15)}")
        for ex in executors.values():
            ex.close()
        if not args.no_postgres:
            ok &= postgres_figures(work, args.quick, repeat)
        return 1 if (args.strict and not ok) else 0
    finally:
        if args.keep is None:
            shutil.rmtree(work, ignore_errors=True)


def _pg_snapshot(url: str) -> dict[str, Any]:
    """Every table of the store at ``url``, floats as their 8 bytes (bit for bit)."""
    from velkor_replay.store import TABLES, open_store

    backend = open_store(url, read_only=True)
    out = {}
    with backend.session(), backend.reading():
        for name in TABLES:
            table = backend.read(name)
            out[name] = [tuple(v.hex() if isinstance(v, float) else v for v in row)
                         for row in zip(*(c.to_pylist() for c in table.columns))]
    return out


def postgres_figures(work: pathlib.Path, quick: bool, repeat: int) -> bool:
    """Figure 4: in-process against 4 and 8 workers, into one PostgreSQL server."""
    organisations, members, years = (16, 150, 1) if quick else (64, 300, 2)
    try:
        sys.path.insert(0, str(ROOT / "tests" / "tool"))
        import pg_server
        import psycopg
    except ImportError as exc:
        print(f"\n  PostgreSQL: not measured ({exc})")
        return True
    import generate_sample
    from velkor_replay import inputs

    parallel = importlib.import_module("velkor_replay.parallel")
    _sync = importlib.import_module("velkor_replay.runs")
    store_run = importlib.import_module("velkor_replay.runs.store_run")
    folder = work / "postgres"
    history = folder / generate_sample.REVIEWS_FILE
    if not history.exists():
        generate_sample.write(folder, seed=SEED, members=members, organisations=organisations,
                              years=years)
    reviews = inputs.read_reviews(history)
    counts = [4, 8]
    print(f"\n  into PostgreSQL: {organisations} organisations of {members} members, "
          f"{years} year(s), {reviews.table.num_rows:,} reviews; {repeat} sample(s) each")

    marks: dict[str, float] = {}
    write_output = store_run._write_output

    def marked(backend: Any, output: Any, exploded: bool) -> None:
        marks.setdefault("first", time.perf_counter())
        write_output(backend, output, exploded)
        marks["last"] = time.perf_counter()

    store_run._write_output = marked

    def own_server() -> Any:
        given = os.environ.get("VELKOR_TEST_POSTGRES_URL")
        if given:
            import contextlib

            return contextlib.nullcontext(given)
        return _started(pg_server)

    ok = True
    try:
        with own_server() as url:
            executors = {n: parallel.make_executor(workers=n) for n in counts}
            samples: dict[int, list[float]] = {0: [], **{n: [] for n in counts}}
            timeline: dict[int, dict[str, float]] = {}
            snapshots: dict[int, Any] = {}
            for _ in range(repeat):
                for n in (0, *counts):
                    target = pg_server.create_database(url, prefix="velkor_bench")
                    marks.clear()
                    t0 = time.perf_counter()
                    _sync.run(target, reviews, bounds=BOUNDS, executor=executors.get(n))
                    end = time.perf_counter()
                    samples[n].append(end - t0)
                    timeline[n] = {k: v - t0 for k, v in marks.items()} | {"end": end - t0}
                    if n not in snapshots:
                        snapshots[n] = _pg_snapshot(target)
                    with psycopg.connect(url, autocommit=True) as con:
                        con.execute(f'DROP DATABASE "{target.rsplit("/", 1)[1]}"')
            for ex in executors.values():
                ex.close()
    except pg_server.ServerUnavailable as exc:
        print(f"  PostgreSQL: not measured (no server: {exc})")
        return True
    finally:
        store_run._write_output = write_output
    med = {n: statistics.median(v) for n, v in samples.items()}
    for n, v in med.items():
        name = "in-process" if n == 0 else f"{n} workers"
        extra = ""
        if n:
            t = timeline[n]
            extra = (f"; first rows back at {t.get('first', 0):.1f} s, last at "
                     f"{t.get('last', 0):.1f} s, committed at {t['end']:.1f} s")
        print(f"    {name:>12}: {v:8.2f} s   (samples: "
              + ", ".join(f"{x:.2f}" for x in samples[n]) + f"){extra}")
    same = all(snapshots[n] == snapshots[0] for n in counts)
    ok &= same
    print(f"    the stores of the workers' runs are the in-process store bit for bit: "
          f"{verdict(same)}")
    for n, goal in zip(counts, (3.0, 4.0)):
        speedup = med[0] / med[n]
        used = min(n, cores())
        if used < n:
            goal = goal * used / n
        hit = speedup >= goal
        ok &= hit
        print(f"    speedup, {n} workers into PostgreSQL over in-process: {speedup:5.2f}x  "
              f"(goal >= {goal:.2f}x; {speedup / used:.2f}x per core used)  {verdict(hit)}")
    t = timeline[counts[-1]]
    if "last" in t:
        print(f"    after the last organisation's rows came back, the server's serial part "
              f"(moving the staged rows in, building the keys, the commit): "
              f"{t['end'] - t['last']:.1f} s of {t['end']:.1f} s")
    return ok


def _started(pg_server: Any) -> Any:
    import contextlib

    @contextlib.contextmanager
    def started() -> Any:
        with pg_server.throwaway_server() as server:
            yield server.url()

    return started()


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/env python3
"""velkor benchmark suite: one command, one table of ratios.

Run from the repository root with the project's interpreter:

    .venv/bin/python bench/run_bench.py            # full run (a few minutes)
    .venv/bin/python bench/run_bench.py --quick    # shorter run (under a minute)
    .venv/bin/python bench/run_bench.py --repeat 9 # more samples per figure

Every figure is a ratio of medians over repeated samples, taken side by side
in this one run (the samples of the two contenders alternate, so both see the
same machine load).  Absolute times are printed only as context.

Compared:
  1. PeerRank.process_date against the pure-Python reference model
     (reference/engine.py) on the same reviews and scores;
  2. PeerRank.process_date against the native core alone (bench/core_bench.cpp,
     built here with CMake), which reads the very same workload from a file:
     the ratio is the cost of the Python boundary;
  3. get_trend_type_values against pandas computing the same labels;
  4. scaling of the time per row with the group size, and of the trend with n;
  5. peak resident memory added per returned row, in a fresh subprocess.

No timing here is an assertion: a missed target prints MISS and the exit
status stays 0 (use --strict to exit 1 on a miss).
"""

from __future__ import annotations

import argparse
import datetime as dt
import gc
import importlib.util
import json
import os
import pathlib
import random
import resource
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = ROOT / "build" / "bench"
HARNESS = BUILD_DIR / "velkor_core_bench"
SEED = 20240501

if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import velkor  # noqa: E402


# ---------------------------------------------------------------------------
# Workloads: generated once from a fixed seed, handed to every contender.
# ---------------------------------------------------------------------------

BOUNDS = dict(min_skill=0.0, max_skill=100.0, min_teamwork=0.0, max_teamwork=100.0,
              min_aggregate=0.0, max_aggregate=100.0)
CYCLE = dt.date(2024, 1, 1)
FIRST_DATE = dt.date(2024, 5, 1)


class Workload:
    """Scores of the members, bounds, and the reviews of one or more dates.

    A review is the tuple (date, cycle, content_type_id, from_member_id,
    to_member_id, id, skill, teamwork, aggregate); a score the tuple
    (to_member_id, date, skill, teamwork, aggregate), keyed by member id.
    """

    def __init__(self, name, scores, dates):
        self.name = name
        self.scores = scores          # {member id: score tuple}
        self.dates = dates            # [(date, [review tuple, ...]), ...]
        self.rows = sum(rows_of(reviews) for _, reviews in dates)

    def write(self, path):
        b = BOUNDS
        out = ["velkor-bench-workload 1",
               f"bounds {b['min_skill']!r} {b['max_skill']!r} {b['min_teamwork']!r} "
               f"{b['max_teamwork']!r} {b['min_aggregate']!r} {b['max_aggregate']!r}",
               f"scores {len(self.scores)}"]
        for key, (mid, d, s, t, a) in self.scores.items():
            out.append(f"{key} {mid} {d.year} {d.month} {d.day} {s!r} {t!r} {a!r}")
        out.append(f"dates {len(self.dates)}")
        for d, reviews in self.dates:
            out.append(f"date {d.year} {d.month} {d.day} {len(reviews)}")
            for (rd, cy, ct, fr, to, rid, s, t, a) in reviews:
                out.append(f"{rd.year} {rd.month} {rd.day} {cy.year} {cy.month} {cy.day} "
                           f"{ct} {fr} {to} {rid} {s!r} {t!r} {a!r}")
        pathlib.Path(path).write_text("\n".join(out) + "\n")


def rows_of(reviews):
    """Rows that the pairing yields: n(n-1)/2 per run of equal group keys."""
    total, run, prev = 0, 0, None
    for r in reviews:
        key = (r[1], r[2], r[3])
        if key == prev:
            run += 1
        else:
            total += run * (run - 1) // 2
            run, prev = 1, key
    return total + run * (run - 1) // 2


def _rating(rng):
    return round(rng.uniform(0.0, 100.0), 1)


def _scores(rng, members):
    return {m: (m, dt.date(2024, 4, 1), round(rng.uniform(10.0, 90.0), 3),
                round(rng.uniform(10.0, 90.0), 3), round(rng.uniform(10.0, 90.0), 3))
            for m in members}


def organisation_date(rng, day, next_id, members=500, reviewers=50, per_reviewer=20):
    """One date of a typical organisation: every reviewer gives `per_reviewer`
    reviews in one cycle, all for one content type of its own."""
    reviews = []
    for k in range(reviewers):
        reviewer = 1 + k
        content_type = 1 + k % 7
        for to in rng.sample(range(1, members + 1), per_reviewer):
            reviews.append((day, CYCLE, content_type, reviewer, to, next_id,
                            _rating(rng), _rating(rng), _rating(rng)))
            next_id += 1
    return reviews, next_id


def typical_workload(dates=1, seed=SEED):
    rng = random.Random(seed)
    scores = _scores(rng, range(1, 501))
    batches, next_id = [], 1
    for k in range(dates):
        day = FIRST_DATE + dt.timedelta(days=k)
        reviews, next_id = organisation_date(rng, day, next_id)
        batches.append((day, reviews))
    name = "typical date" if dates == 1 else f"replay of {dates} dates"
    return Workload(name, scores, batches)


def big_group_workload(n, seed=SEED):
    """One reviewer, one cycle, one content type: a single group of n reviews
    of n distinct members."""
    rng = random.Random(seed + n)
    members = list(range(1, n + 1))
    scores = _scores(rng, [0] + members)
    reviews = [(FIRST_DATE, CYCLE, 3, 0, to, 100000 + to, _rating(rng), _rating(rng), _rating(rng))
               for to in members]
    return Workload(f"one group of {n}", scores, [(FIRST_DATE, reviews)])


# ---------------------------------------------------------------------------
# Contenders.
# ---------------------------------------------------------------------------

class VelkorRunner:
    def __init__(self, w):
        self.w = w
        self.scores = {k: velkor.PeerRankScoreData(*v) for k, v in w.scores.items()}
        self.dates = [(d, [velkor.Review(*r) for r in reviews]) for d, reviews in w.dates]

    def setup(self):
        return velkor.PeerRank(self.scores, **BOUNDS)

    def run(self, engine):
        return [engine.process_date(reviews, d) for d, reviews in self.dates]


class DroppingRunner(VelkorRunner):
    """Replays the dates on one engine, dropping each date's result before
    the next date is processed."""

    def run(self, engine):
        rows = 0
        for d, reviews in self.dates:
            records, out = engine.process_date(reviews, d)
            rows += len(out)
            del records, out
        return rows


def load_reference():
    try:
        from reference import engine as ref  # noqa: F401
    except Exception as exc:  # not there yet, or broken
        return None, f"{type(exc).__name__}: {exc}"
    return ref, None


class ReferenceRunner:
    def __init__(self, ref, w):
        self.ref = ref
        self.w = w
        self.dates = [(d, [ref.RefReview(*r) for r in reviews]) for d, reviews in w.dates]

    def setup(self):
        # Fresh score objects for every engine: nothing is shared between samples.
        scores = {k: self.ref.RefScore(*v, []) for k, v in self.w.scores.items()}
        return self.ref.RefPeerRank(scores, **BOUNDS)

    def run(self, engine):
        return [engine.process_date(reviews, d) for d, reviews in self.dates]


def time_sample(runner, inner, stats=None):
    """Seconds per call of runner.run, averaged over `inner` calls; engines are
    built before the clock starts, results freed after it stops, the cyclic
    collector is off while the clock runs.  `stats`, if given, collects the
    kernel time and the page faults of the sample (fresh memory for the
    returned objects), per call."""
    states = [runner.setup() for _ in range(inner)]
    gc.collect()
    gc.disable()
    try:
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        results = [runner.run(s) for s in states]
        stop = time.perf_counter()
        after = resource.getrusage(resource.RUSAGE_SELF)
    finally:
        gc.enable()
    del results, states
    if stats is not None:
        stats.append(((after.ru_stime - before.ru_stime) / inner, (after.ru_minflt - before.ru_minflt) / inner))
    return (stop - start) / inner


class CoreHarness:
    """The native core timed by bench/core_bench.cpp on the same workload."""

    def __init__(self, w, tmpdir, inner, sink="compute"):
        self.path = pathlib.Path(tmpdir) / (w.name.replace(" ", "_") + ".txt")
        if not self.path.exists():
            w.write(self.path)
        self.inner = inner
        self.sink = sink
        self.expected_rows = w.rows
        self.kernel = []  # (kernel seconds, page faults) per call, one entry per harness run

    def samples(self, count):
        out = subprocess.run([str(HARNESS), str(self.path), str(count), str(self.inner), self.sink],
                             check=True, capture_output=True, text=True)
        data = json.loads(out.stdout)
        if data["rows"] != self.expected_rows:
            raise RuntimeError(f"core harness produced {data['rows']} rows, expected {self.expected_rows}")
        self.kernel.append((data["kernel_seconds_per_call"], data["faults_per_call"]))
        return data["seconds"]


def interleave(contenders, repeat, cold=()):
    """contenders: {name: callable returning a list of samples}.  Takes one
    batch of each in turn, `repeat` rounds, after one untimed warm-up round
    (skipped for the names in `cold`: the slow pure-Python runs)."""
    samples = {name: [] for name in contenders}
    for name, take in contenders.items():
        if name not in cold:
            take()  # warm-up: caches, allocator, lazy imports
    for _ in range(repeat):
        for name, take in contenders.items():
            samples[name].extend(take())
    return {name: statistics.median(v) for name, v in samples.items()}, samples


# ---------------------------------------------------------------------------
# Trend: velkor against pandas.
# ---------------------------------------------------------------------------

THRESHOLD = 0.05


def pandas_trend(values, threshold):
    import numpy as np
    import pandas as pd
    s = pd.Series(values, dtype="float64")
    fast = s.ewm(span=12, adjust=True).mean()
    slow = s.ewm(span=26, adjust=True).mean()
    signal = (fast - slow).ewm(span=9, adjust=True).mean().to_numpy()
    labels = np.where(signal > threshold, 1, np.where(signal < -threshold, -1, 0))
    return labels.tolist()


def trend_series(n, seed=SEED):
    rng = random.Random(seed ^ n)
    x, out = 50.0, []
    for _ in range(n):
        x += rng.gauss(0.0, 1.0)
        out.append(x)
    return out


def time_call(fn, inner):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(inner):
            fn()
        stop = time.perf_counter()
    finally:
        gc.enable()
    return (stop - start) / inner


def inner_for(fn, target_seconds):
    t = time_call(fn, 1)
    return max(1, min(100000, int(target_seconds / max(t, 1e-9))))


# ---------------------------------------------------------------------------
# Memory: fresh subprocess.
# ---------------------------------------------------------------------------

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def memory_probe(n):
    """Runs in a fresh interpreter: peak RSS added by process_date on one group of n."""
    import resource
    w = big_group_workload(n)
    runner = VelkorRunner(w)
    engine = runner.setup()
    d, reviews = runner.dates[0]
    gc.collect()
    before = _status_kib("VmRSS")
    reset = True
    try:  # restart the high-water mark at the current RSS
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        reset = False
    maxrss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = engine.process_date(reviews, d)
    hwm = _status_kib("VmHWM")
    maxrss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    after = _status_kib("VmRSS")
    rows = result[1]
    peak_kib = hwm if (reset and hwm is not None) else maxrss_after
    print(json.dumps({
        "rows": len(rows), "rss_before_kib": before, "peak_kib": peak_kib, "rss_after_kib": after,
        "hwm_reset": reset, "maxrss_before_kib": maxrss_before,
        "row_object_bytes": sys.getsizeof(rows[0]), "list_slot_bytes": 8,
        "records": len(result[0]),
    }))


def run_memory(n):
    out = subprocess.run([sys.executable, __file__, "--memory-probe", str(n)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


# ---------------------------------------------------------------------------
# Driver.
# ---------------------------------------------------------------------------

def build_floor():
    """The trend floor (bench/trend_floor.cpp) as a small extension module in
    the harness's build folder; None when it cannot be built."""
    target = BUILD_DIR / ("velkor_trend_floor" + (sysconfig.get_config_var("EXT_SUFFIX") or ".so"))
    source = ROOT / "bench" / "trend_floor.cpp"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        cxx = shutil.which("g++") or shutil.which("c++")
        if cxx is None:
            return None
        BUILD_DIR.mkdir(parents=True, exist_ok=True)
        subprocess.run([cxx, "-O2", "-std=c++20", "-ffp-contract=off", "-shared", "-fPIC",
                        "-I" + sysconfig.get_paths()["include"], str(source), "-o", str(target)], check=True)
    spec = importlib.util.spec_from_file_location("velkor_trend_floor", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_harness(skip):
    if skip and HARNESS.exists():
        return
    cmake = shutil.which("cmake")
    if cmake is None:
        if HARNESS.exists():
            return
        raise SystemExit("cmake not found: cannot build the native harness bench/core_bench.cpp")
    if not (BUILD_DIR / "CMakeCache.txt").exists():
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(BUILD_DIR), "-DVELKOR_BUILD_EXTENSION=OFF",
                        "-DVELKOR_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(BUILD_DIR), "-j", str(os.cpu_count() or 2),
                    "--target", "velkor_core_bench"], check=True, stdout=subprocess.DEVNULL)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, item, ratio, target, ok, note=""):
        self.rows.append((item, ratio, target, "n/a" if ok is None else ("PASS" if ok else "MISS"), note))

    def print(self):
        head = ("measure", "ratio", "target", "result", "note")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(5)]
        line = "  ".join("-" * w for w in widths)
        fmt = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
        print(fmt(head))
        print(line)
        for r in self.rows:
            print(fmt(r))


def fmt_ratio(x):
    if x is None:
        return "-"
    return f"{x:,.0f}x" if x >= 100 else f"{x:.2f}x"


def fmt_time(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="fewer samples and smaller reference inputs")
    p.add_argument("--repeat", type=int, default=None, help="samples per figure (default 7, --quick 3)")
    p.add_argument("--skip-build", action="store_true", help="use the existing native harness as is")
    p.add_argument("--json", metavar="PATH", help="also write every measured figure to PATH")
    p.add_argument("--strict", action="store_true", help="exit with status 1 when a target is missed")
    p.add_argument("--memory-probe", type=int, metavar="N", help=argparse.SUPPRESS)
    args = p.parse_args(argv)

    if args.memory_probe:
        memory_probe(args.memory_probe)
        return 0

    quick = args.quick
    repeat = args.repeat or (3 if quick else 7)
    log = lambda *a: print(*a, file=sys.stderr, flush=True)
    figures = {"cpu_count": os.cpu_count(), "repeat": repeat, "quick": quick}
    table = Table()
    t_begin = time.perf_counter()

    log(f"==> building the native harness in {BUILD_DIR.relative_to(ROOT)}")
    build_harness(args.skip_build)
    ref, ref_error = load_reference()
    if ref is None:
        log(f"==> reference model not importable ({ref_error}); its rows are skipped")

    tmp = tempfile.TemporaryDirectory(prefix="velkor-bench-")
    ref_subset = 150 if quick else 300
    ref_replay_dates = 10 if quick else 50

    typical = typical_workload(1)
    replay = typical_workload(50)
    big = big_group_workload(2000)
    group50 = big_group_workload(50)
    group500 = big_group_workload(500)

    # --- 1 and 2: process_date against the reference model and the core ---
    # (key, workload, calls per velkor/core sample, reference workload if the
    # reference runs a smaller input, scaled per row, and rounds)
    cases = [
        ("a", typical, 20, None, repeat),
        ("b", big, 1, big_group_workload(ref_subset), repeat),
        ("c", replay, 1, typical_workload(ref_replay_dates) if ref_replay_dates != 50 else None,
         1 if quick else 3),
    ]
    velkor_runners = {}
    for key, w, inner, ref_w, rounds in cases:
        log(f"==> process_date ({key}) {w.name}: {w.rows:,} rows")
        v = VelkorRunner(w)
        velkor_runners[key] = v
        core = CoreHarness(w, tmp.name, inner)
        core_kept = CoreHarness(w, tmp.name, inner, sink="vector")
        stats = []
        contenders = {
            "velkor": lambda v=v, k=inner, st=stats: [time_sample(v, k, st)],
            "core": lambda core=core: core.samples(3),
            "core_kept": lambda core=core_kept: core.samples(3),
        }
        if ref is not None:
            r_w = ref_w or w
            r_runner = ReferenceRunner(ref, r_w)
            contenders["reference"] = lambda r=r_runner: [time_sample(r, 1)]
            # Same answer on the same input (row count of every date).
            vr = VelkorRunner(r_w).run(VelkorRunner(r_w).setup())
            rr = r_runner.run(r_runner.setup())
            try:
                same = all(len(a[1]) == len(b[1]) for a, b in zip(vr, rr, strict=True))
            except Exception:
                same = None
            figures[f"{key}_reference_same_rows"] = same
            del vr, rr
        med, raw = interleave(contenders, rounds, cold=("reference",))
        figures[f"{key}_samples"] = raw
        per_row_v = med["velkor"] / w.rows
        sys_share = statistics.median(x[0] for x in stats) / med["velkor"]
        faults = statistics.median(x[1] for x in stats) / w.rows * 1000
        figures[f"{key}_velkor_kernel_share"] = sys_share
        figures[f"{key}_velkor_faults_per_1000_rows"] = faults
        core_share = statistics.median(x[0] for x in core.kernel) / med["core"]
        core_faults = statistics.median(x[1] for x in core.kernel) / w.rows * 1000
        figures[f"{key}_core_kernel_share"] = core_share
        figures[f"{key}_core_faults_per_1000_rows"] = core_faults
        boundary = med["velkor"] / med["core"]
        user_boundary = (med["velkor"] * (1 - sys_share)) / (med["core"] * (1 - core_share))
        figures[f"{key}_boundary_ratio_user_time"] = user_boundary
        item = f"process_date {w.name}"
        if "reference" in med:
            r_w = ref_w or w
            speedup = (med["reference"] / r_w.rows) / per_row_v
            target = ">= 200x" if key in ("a", "b") else "-"
            ok = speedup >= 200 if key in ("a", "b") else None
            if ref_w is None:
                note = f"velkor {fmt_time(med['velkor'])}, reference {fmt_time(med['reference'])}"
            else:
                note = (f"per row: reference timed on {r_w.name} ({r_w.rows:,} rows), "
                        f"{fmt_time(med['reference'] / r_w.rows)}/row; velkor {fmt_time(per_row_v)}/row")
            if rounds < repeat:
                note += f"; {rounds} sample(s)"
            table.add(f"1{key} {item}: reference / velkor", fmt_ratio(speedup), target, ok, note)
            figures[f"{key}_speedup_vs_reference"] = speedup
            figures[f"{key}_reference_seconds_per_row"] = med["reference"] / r_w.rows
        else:
            table.add(f"1{key} {item}: reference / velkor", "-", ">= 200x" if key != "c" else "-",
                      None, "reference model not found")
        limit = 1.5 if key in ("a", "b") else None
        table.add(f"2{key} {item}, results kept: velkor / native core, compute only", fmt_ratio(boundary),
                  "-" if limit is None else f"<= {limit}x", None if limit is None else boundary <= limit,
                  f"velkor {fmt_time(per_row_v)}/row ({sys_share:.0%} in the kernel, "
                  f"{faults:.0f} page faults/1000 rows), core {fmt_time(med['core'] / w.rows)}/row "
                  f"({core_share:.0%}, {core_faults:.0f}); core storing its rows "
                  f"{fmt_time(med['core_kept'] / w.rows)}/row")
        figures[f"{key}_core_kept_seconds"] = med["core_kept"]
        figures[f"{key}_boundary_ratio"] = boundary
        figures[f"{key}_velkor_seconds"] = med["velkor"]
        figures[f"{key}_core_seconds"] = med["core"]

    # --- 1d: a replay as users run it (and velkor-replay does): each date's
    # result is dropped before the next date, so freed rows are reused ---
    if "c_reference_seconds_per_row" in figures:
        log(f"==> process_date (d) {replay.name}, each date's result dropped before the next")
        dropping = DroppingRunner(replay)
        dropping.run(dropping.setup())  # warm-up
        per_row_d = statistics.median(time_sample(dropping, 1) for _ in range(repeat)) / replay.rows
        speedup_d = figures["c_reference_seconds_per_row"] / per_row_d
        figures["d_speedup_vs_reference"] = speedup_d
        table.add("1d process_date replay, each result dropped: reference / velkor", fmt_ratio(speedup_d), "-",
                  None, f"velkor {fmt_time(per_row_d)}/row; reference per row as in 1c")

    # --- 3: trend against pandas (and the trend half of 4) ---
    sizes = [100, 10_000, 100_000, 1_000_000]
    log("==> get_trend_type_values against pandas, n = " + ", ".join(f"{n:,}" for n in sizes)
        + "; the floor; per element up to n = 10,000,000")
    budget = 0.02 if quick else 0.05
    contenders, mismatches = {}, {}
    floor = build_floor()
    big_n = 10_000_000
    big_values = trend_series(big_n)
    contenders[("velkor", big_n)] = lambda: [time_call(lambda: velkor.get_trend_type_values(big_values, THRESHOLD), 1)]
    if floor is not None:
        floor_values = trend_series(1_000_000)
        ff = lambda: floor.floor_labels(floor_values, THRESHOLD)
        contenders[("floor", 1_000_000)] = lambda ff=ff, i=inner_for(ff, budget): [time_call(ff, i)]
    for n in sizes:
        values = trend_series(n)
        mine = velkor.get_trend_type_values(values, THRESHOLD)
        theirs = pandas_trend(values, THRESHOLD)
        mismatches[n] = sum(1 for a, b in zip(mine, theirs) if a != b) + abs(len(mine) - len(theirs))
        fv = lambda values=values: velkor.get_trend_type_values(values, THRESHOLD)
        fp = lambda values=values: pandas_trend(values, THRESHOLD)
        iv, ip = inner_for(fv, budget), inner_for(fp, budget)
        contenders[("velkor", n)] = lambda fv=fv, iv=iv: [time_call(fv, iv)]
        contenders[("pandas", n)] = lambda fp=fp, ip=ip: [time_call(fp, ip)]
    med, raw = interleave(contenders, repeat)
    for n in sizes:
        tv, tp = med[("velkor", n)], med[("pandas", n)]
        figures[f"trend_{n}"] = {"velkor": tv, "pandas": tp, "mismatches": mismatches[n]}
        if n == 100_000:
            continue  # only for the scaling figure
        speedup = tp / tv
        need = {100: 300.0, 10_000: 15.0, 1_000_000: 6.0}[n]
        target = f">= {need:g}x"
        ok = speedup >= need
        table.add(f"3 trend n={n:,}: pandas / velkor", fmt_ratio(speedup), target, ok,
                  f"velkor {fmt_time(tv)}, pandas {fmt_time(tp)}; labels differing: {mismatches[n]}")

    if floor is not None:
        tf = med[("floor", 1_000_000)]
        per_floor = med[("velkor", 1_000_000)] / tf
        figures["trend_floor_1000000"] = tf
        table.add("3 trend n=1,000,000 per element: velkor / floor", fmt_ratio(per_floor), "<= 1.5x",
                  per_floor <= 1.5, f"velkor {fmt_time(med[('velkor', 1_000_000)] / 1e6)}/element, floor "
                  f"{fmt_time(tf / 1e6)} (read the floats, three plain averages, fill the list)")
    per_element = {n: med[("velkor", n)] / n for n in (10_000, 1_000_000, big_n)}
    figures["trend_per_element"] = per_element

    # --- 4: scaling ---
    log("==> scaling: groups of 50, 500 and 2,000")
    scaling = {"g50": (VelkorRunner(group50), group50, 200 if not quick else 50),
               "g500": (VelkorRunner(group500), group500, 2),
               "g2000": (velkor_runners["b"], big, 1)}
    med, raw = interleave({k: (lambda v=v, i=i: [time_sample(v, i)]) for k, (v, w, i) in scaling.items()},
                          repeat)
    per_row = {k: med[k] / w.rows for k, (v, w, i) in scaling.items()}
    spread = max(per_row.values()) / min(per_row.values())
    table.add("4 process_date time per row, groups of 50 / 500 / 2,000: max / min", fmt_ratio(spread), "<= 1.3x",
              spread <= 1.3, " / ".join(fmt_time(per_row[k]) for k in ("g50", "g500", "g2000")) + " per row")
    growth = max(per_element.values()) / min(per_element.values())
    table.add("4 trend per element, n = 10^4 / 10^6 / 10^7: max / min", fmt_ratio(growth), "<= 2x", growth <= 2.0,
              " / ".join(fmt_time(per_element[n]) for n in (10_000, 1_000_000, big_n)) + " per element")
    figures["per_row"] = per_row
    figures["trend_per_element_spread"] = growth

    # --- 5: memory ---
    log("==> memory: fresh subprocess, one group of 2,000")
    mem = run_memory(2000)
    added = (mem["peak_kib"] - mem["rss_before_kib"]) * 1024
    per = added / mem["rows"]
    own = mem["row_object_bytes"]
    ratio = per / own
    table.add("5 peak RSS added per row of (b) / row object size", fmt_ratio(ratio), "<= 1.5x", ratio <= 1.5,
              f"{per:.1f} B/row added; getsizeof(row) {own} B + list slot {mem['list_slot_bytes']} B"
              + ("" if mem["hwm_reset"] else "; peak from ru_maxrss"))
    figures["memory"] = mem

    elapsed = time.perf_counter() - t_begin
    print()
    print(f"velkor benchmark: {os.cpu_count()} cores, Python {sys.version.split()[0]}, "
          f"{repeat} samples per figure (medians), {'quick' if quick else 'full'} run, {elapsed:.0f} s")
    if ref is not None:
        checks = [figures.get(f"{k}_reference_same_rows") for k in ("a", "b", "c")]
        print(f"reference model agreement on row counts: {checks}")
    print()
    table.print()
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(figures, indent=2, default=str))
    misses = sum(1 for r in table.rows if r[3] == "MISS")
    return 1 if (args.strict and misses) else 0


if __name__ == "__main__":
    sys.exit(main())

"""A replay's resident memory: at most 200 bytes per input review, plus the largest date.

Generated histories (scripts/generate_sample.py) of the same members over
twelve and over twenty-four years are replayed by the command line in fresh
interpreters, into a new SQLite store and into a Parquet export with the
exploded rows; each run's peak resident memory (VmHWM) is read twice: over the
reading of the input, and from the start of the run (the replay and its
writes, the input held) to its end. What the longer history adds over the
shorter one, per review it adds, must stay within the limit, in each part and
for the whole command: that is what the run holds for each review (the input,
the series, the store's and the export's buffers), without the interpreter, the
imports, a range of the input being read, SQLite's page cache and the writes in
flight, which every run pays once. A history with one reviewer writing many
reviews on one date must then cost no more than that date does on its own (its
reviews through the engine in a fresh interpreter, with the exploded rows'
batch for the export), plus the limit for its extra reviews.

Measured (ten repetitions, the lower of two runs of each history): into SQLite
134 to 137 bytes per review from the run's start (the input's columns, about 60
bytes, with the run's own: the order it passes them in, the members' updates
and score series), 95 to 102 while the input is read; into a Parquet export
with the exploded rows 160 to 168 from the run's start.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys
from typing import Any

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))

import generate_sample  # noqa: E402

# A soak of long histories: run by ./run test-long (and CI), not by ./run test.
pytestmark = [pytest.mark.skipif(not sys.platform.startswith("linux"),
                                 reason="reads the peak resident memory from /proc"),
              pytest.mark.long]

LIMIT = 200          # bytes per input review
MEMBERS = 500
BIG_REVIEWER = 1000  # reviews one reviewer writes on the middle date: 499,500 pairs
SLACK = 16 << 20     # what the peak of one run varies by, from run to run

# The command in a fresh interpreter, its peak taken twice: over the reading of
# the input (up to the run's start: "read"), and from there to the end ("run":
# the replay and the writes, with the input held). The peak of the whole
# command is the larger of the two. Each part is compared with the same part of
# the other history: what one part pays once (a range of the input being read,
# the imports of the run) would otherwise count against the other's growth
# whenever the two histories peak in different parts.
_RUN = """\
import json, sys
from velkor_replay import runs
from velkor_replay.cli import main

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key))

peaks = {}
def measured(name):
    inner = getattr(runs, name)
    def call(*args, **kwargs):
        peaks["read"] = status("VmHWM:")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")    # the peak from the current resident memory on
        return inner(*args, **kwargs)
    setattr(runs, name, call)
measured("run")
measured("export")
sys.argv = ["velkor-replay", *sys.argv[1:]]
status_ = main()
peaks["run"] = status("VmHWM:")
print(json.dumps({"status": status_, **peaks}))
"""

# The largest date of a history on its own: its reviews passed to a new engine
# (and, exploded, made into the batch that the replay writes).
_DATE = """\
import gc, json, sys, importlib
import pyarrow as pa, velkor
from velkor_replay.inputs import read_reviews
core = importlib.import_module("velkor_replay.replay")
core_order = importlib.import_module("velkor_replay.replay.order")
core_exploded = importlib.import_module("velkor_replay.replay.exploded")
def rss(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key))
table = core.ordered(read_reviews(sys.argv[1]).table, keep_file_order=False)
day, part = max(core.iter_dates(table), key=lambda x: x[1].num_rows)
reviews = list(map(velkor.Review, *(part.column(n).to_pylist() for n in core.REVIEW_FIELDS)))
keys = [core_order._days(part, "cycle")] + [part.column(n).to_numpy() for n in (
    "content_type_id", "from_member_id", "to_member_id", "id")]
del table
gc.collect()
base = rss("VmRSS:")
bounds = {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
          for m, v in (("min", 0.0), ("max", 100.0))}
new, rows = velkor.PeerRank({}, **bounds).process_date(reviews, day)
if sys.argv[2] == "exploded":
    core_exploded._exploded_batch(pa.array([""], pa.string()), rows, day, keys)
print(json.dumps({"cost": rss("VmHWM:") - base, "rows": len(rows)}))
"""


def _python(code: str, *args: str) -> dict[str, Any]:
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    done = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, check=False)
    assert done.returncode == 0, done.stderr
    result: dict[str, Any] = json.loads(done.stdout.strip().splitlines()[-1])
    return result


@pytest.fixture(scope="module")
def histories(tmp_path_factory: pytest.TempPathFactory) -> dict[str, tuple[pathlib.Path, int]]:
    """The folder and review count of each history: twelve years, twenty-four
    years, and eight years without and with one large date. The shorter one is
    long enough for every cost a run pays once to be paid in full before its peak,
    as it is in the longer one: its input spans several of the ranges it is read
    in, SQLite's page cache fills while it is replayed (its tables' rows are
    copied into the store beside the replay), the writes in flight reach their
    bound, and the memory that all of these leave freed for reuse is taken up
    (of a shorter history, the input's columns and the series fit into what the
    reading left, and the difference counts less than what the longer one holds,
    or the peak comes before the store's cache is full, and it counts more;
    measured into SQLite: five against eight years 140 to 205 bytes per review,
    eight against twelve 70 to 80, twelve against twenty-four 134 to 137)."""
    out = {}
    for name, years, big in (("short", 12, 0), ("long", 24, 0), ("plain", 8, 0),
                             ("big", 8, BIG_REVIEWER)):
        folder = tmp_path_factory.mktemp(name)
        reviews, _ = generate_sample.write(folder, members=MEMBERS, years=years, weekly=True,
                                           big_reviewer=big)
        out[name] = folder, reviews
    return out


def _peaks(folder: pathlib.Path, output: str, extra: tuple[str, ...]) -> dict[str, int]:
    target = folder / output
    if target.is_dir():
        shutil.rmtree(target)
    elif target.exists():
        target.unlink()
    result = _python(_RUN, str(folder / generate_sample.REVIEWS_FILE), "--initial-scores",
                     str(folder / generate_sample.INITIAL_FILE), "--bounds", "0", "100",
                     "-o", str(target), "-q", *extra)
    assert result["status"] == 0
    return {k: int(result[k]) for k in ("read", "run")}


def _peak(folder: pathlib.Path, output: str, extra: tuple[str, ...]) -> int:
    return _part(_peaks(folder, output, extra), "whole")


def _part(peaks: dict[str, int], part: str) -> int:
    """The peak of one part of a run ("read", "run"), or of the whole command."""
    return max(peaks["read"], peaks["run"]) if part == "whole" else peaks[part]


OUTPUTS = pytest.mark.parametrize("output, extra, mode", [
    ("store.sqlite", (), "plain"),
    ("export.parquet", ("--exploded",), "exploded"),
], ids=["sqlite", "parquet-exploded"])


@OUTPUTS
def test_memory_per_review_stays_within_the_limit(
        histories: dict[str, tuple[pathlib.Path, int]], output: str, extra: tuple[str, ...],
        mode: str) -> None:
    (short, n_short), (long, n_long) = histories["short"], histories["long"]
    # The lower of two runs of each: what the writes in flight hold at the peak
    # depends on the threads' timing (by up to a few MiB, whatever the history's
    # length), and the difference of two single runs would carry both runs' share.
    runs = {name: [_peaks(folder, output, extra) for _ in range(2)]
            for name, folder in (("short", short), ("long", long))}
    for part in ("read", "run", "whole"):
        grown = (min(_part(p, part) for p in runs["long"])
                 - min(_part(p, part) for p in runs["short"]))
        per_review = grown / (n_long - n_short)
        assert per_review <= LIMIT, (
            f"{part}: {per_review:.0f} bytes per review ({grown >> 20} MiB more for "
            f"{n_long - n_short:,} more reviews)")


@OUTPUTS
def test_a_large_date_costs_what_it_costs_alone(
        histories: dict[str, tuple[pathlib.Path, int]], output: str, extra: tuple[str, ...],
        mode: str) -> None:
    (long, n_long), (big, n_big) = histories["plain"], histories["big"]
    alone = _python(_DATE, str(big / generate_sample.REVIEWS_FILE), mode)
    assert alone["rows"] >= BIG_REVIEWER * (BIG_REVIEWER - 1) // 2
    grown = _peak(big, output, extra) - _peak(long, output, extra)
    allowed = alone["cost"] + LIMIT * (n_big - n_long) + SLACK
    assert grown <= allowed, (
        f"the large date added {grown >> 20} MiB; alone it costs {alone['cost'] >> 20} MiB")

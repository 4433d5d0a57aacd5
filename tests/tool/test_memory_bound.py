"""A replay's resident memory: at most 200 bytes per input review, plus the largest date.

Generated histories (scripts/generate_sample.py) of the same members over five
and over eight years are replayed by the command line in fresh interpreters,
into a new SQLite store and into a Parquet export with the exploded rows; each
run's peak resident memory (VmHWM) is read at its end. What the longer
history adds over the shorter one, per review it adds, must stay within the
limit: that is what the run holds for each review (the input, the series, the
store's and the export's buffers), without the interpreter, the imports and
SQLite's page cache, which every run pays once. A history with one reviewer
writing many reviews on one date must then cost no more than that date does
on its own (its reviews through the engine in a fresh interpreter, with the
exploded rows' batch for the export), plus the limit for its extra reviews.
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

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="reads the peak resident memory from /proc")

LIMIT = 200          # bytes per input review
MEMBERS = 500
BIG_REVIEWER = 1000  # reviews one reviewer writes on the middle date: 499,500 pairs
SLACK = 16 << 20     # what the peak of one run varies by, from run to run

_RUN = """\
import json, sys
from velkor_replay.cli import main
sys.argv = ["velkor-replay", *sys.argv[1:]]
status = main()
with open("/proc/self/status") as f:
    peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
print(json.dumps({"status": status, "peak": peak}))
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
    """The folder and review count of each history: five years, eight years, and
    eight years with one large date. The shorter one is long enough for SQLite's
    page cache to be full by its end, as it is for the longer ones, and for its
    peak to come where theirs does, at the end of the replay (of a shorter one the
    peak may come while its first rows are written, which a store that writes
    beside the replay keeps lower: the difference would then count more than what
    the longer history holds)."""
    out = {}
    for name, years, big in (("short", 5, 0), ("long", 8, 0), ("big", 8, BIG_REVIEWER)):
        folder = tmp_path_factory.mktemp(name)
        reviews, _ = generate_sample.write(folder, members=MEMBERS, years=years, weekly=True,
                                           big_reviewer=big)
        out[name] = folder, reviews
    return out


def _peak(folder: pathlib.Path, output: str, extra: tuple[str, ...]) -> int:
    target = folder / output
    if target.is_dir():
        shutil.rmtree(target)
    elif target.exists():
        target.unlink()
    result = _python(_RUN, str(folder / generate_sample.REVIEWS_FILE), "--initial-scores",
                     str(folder / generate_sample.INITIAL_FILE), "--bounds", "0", "100",
                     "-o", str(target), "-q", *extra)
    assert result["status"] == 0
    return int(result["peak"])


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
    grown = (min(_peak(long, output, extra) for _ in range(2))
             - min(_peak(short, output, extra) for _ in range(2)))
    per_review = grown / (n_long - n_short)
    assert per_review <= LIMIT, (
        f"{per_review:.0f} bytes per review ({grown >> 20} MiB more for "
        f"{n_long - n_short:,} more reviews)")


@OUTPUTS
def test_a_large_date_costs_what_it_costs_alone(
        histories: dict[str, tuple[pathlib.Path, int]], output: str, extra: tuple[str, ...],
        mode: str) -> None:
    (long, n_long), (big, n_big) = histories["long"], histories["big"]
    alone = _python(_DATE, str(big / generate_sample.REVIEWS_FILE), mode)
    assert alone["rows"] >= BIG_REVIEWER * (BIG_REVIEWER - 1) // 2
    grown = _peak(big, output, extra) - _peak(long, output, extra)
    allowed = alone["cost"] + LIMIT * (n_big - n_long) + SLACK
    assert grown <= allowed, (
        f"the large date added {grown >> 20} MiB; alone it costs {alone['cost'] >> 20} MiB")

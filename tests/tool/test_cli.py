"""The command line end to end: the store it writes against direct calls of the module,
the order of the reviews, the input formats, bad input, exports, the plot, exit statuses."""

from __future__ import annotations

import csv
import datetime as dt
import gzip
import importlib.util
import io
import math
import os
import pathlib
import sqlite3
import struct
import subprocess
import sys
import tempfile
import textwrap
from collections.abc import Sequence
from typing import Any

import pytest

import velkor

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))

import velkor_replay  # noqa: E402
from velkor_replay import cli  # noqa: E402

SAMPLE = ROOT / "data" / "sample_reviews.csv"
SAMPLE_INITIAL = ROOT / "data" / "sample_initial_scores.csv"
BOUNDS = {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
          for m, v in (("min", 0.0), ("max", 100.0))}
THRESHOLD = 0.5
HEADER = "date,cycle,content_type_id,from_member_id,to_member_id,id,skill,teamwork,aggregate\n"


def bits(x: float) -> bytes:
    return struct.pack("<d", x)


def same_bits(a: Sequence[Any], b: Sequence[Any]) -> bool:
    """Equal element by element; floats equal bit for bit (so -0.0 differs from 0.0)."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if isinstance(x, float) or isinstance(y, float):
            if not (isinstance(x, float) and isinstance(y, float) and bits(x) == bits(y)):
                return False
        elif x != y:
            return False
    return True


def run(argv: list[str], capsys: pytest.CaptureFixture[str]) -> tuple[int, str, str]:
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


def table(db: pathlib.Path, name: str, order: str | None = None) -> list[tuple[Any, ...]]:
    """A store table without its organisation_id column, in key order (or ``order``)."""
    from velkor_replay.store import TABLES

    spec = TABLES[f"velkor_{name}"]
    cols = ", ".join(f'"{c}"' for c in spec.column_names[1:])
    key = order or ", ".join(f'"{c}"' for c in spec.primary_key)
    con = sqlite3.connect(db)
    try:
        return con.execute(f'SELECT {cols} FROM "velkor_{name}" ORDER BY {key}').fetchall()
    finally:
        con.close()


# --- A replay made directly with the module, from the CSV read by the csv module ---------

def direct_replay(reviews: pathlib.Path, initial: pathlib.Path | None, *, keep_file_order: bool = False
                  ) -> tuple[list[tuple[Any, ...]], list[tuple[Any, ...]], list[tuple[Any, ...]],
                             dict[int, list[float]]]:
    """Scores, changes and exploded rows as the store lays them out (in key order), and each
    member's aggregate series, all computed by calling velkor directly."""
    start: dict[int, velkor.PeerRankScoreData] = {}
    series: dict[int, list[float]] = {}
    if initial is not None:
        with initial.open(newline="") as f:
            for r in csv.DictReader(f):
                m = int(r["to_member_id"])
                start[m] = velkor.PeerRankScoreData(m, dt.date.fromisoformat(r["date"]),
                                                    float(r["skill"]), float(r["teamwork"]),
                                                    float(r["aggregate"]))
                series[m] = [start[m].aggregate]
    by_date: dict[dt.date, list[dict[str, str]]] = {}
    with reviews.open(newline="") as f:
        for r in csv.DictReader(f):
            by_date.setdefault(dt.date.fromisoformat(r["date"]), []).append(r)
    engine = velkor.PeerRank(start, **BOUNDS)
    previous = {m: (s.skill, s.teamwork, s.aggregate) for m, s in start.items()}
    scores, changes, exploded = [], [], []
    for day in sorted(by_date):
        rows = by_date[day]
        if not keep_file_order:
            rows = sorted(rows, key=lambda r: (r["cycle"], int(r["content_type_id"]),
                                               int(r["from_member_id"])))
        objs = [velkor.Review(dt.date.fromisoformat(r["date"]), dt.date.fromisoformat(r["cycle"]),
                              int(r["content_type_id"]), int(r["from_member_id"]),
                              int(r["to_member_id"]), int(r["id"]), float(r["skill"]),
                              float(r["teamwork"]), float(r["aggregate"])) for r in rows]
        records, pairs = engine.process_date(objs, day)
        for rec in records:
            m = rec.to_member_id
            old = previous.get(m, (0.0, 0.0, 0.0))
            new = (rec.skill, rec.teamwork, rec.aggregate)
            previous[m] = new
            deltas = rec.deltas
            scores.append((day.isoformat(), m, *new, *(n - o for n, o in zip(new, old)),
                           len(deltas)))
            changes += [(day.isoformat(), m, k, c.survey_request_id, c.skill, c.teamwork,
                         c.aggregate) for k, c in enumerate(deltas)]
            series.setdefault(m, []).append(rec.aggregate)
        for k, row in enumerate(pairs):
            flat = [v.isoformat() if isinstance(v, dt.date) else v for v in row.to_list()]
            exploded.append((k, *flat))
    scores.sort(key=lambda r: (r[0], r[1]))
    changes.sort(key=lambda r: (r[0], r[1], r[2]))
    exploded.sort(key=lambda r: (r[3], r[0]))
    return scores, changes, exploded, series


@pytest.fixture(scope="module")
def sample_run(tmp_path_factory: pytest.TempPathFactory) -> tuple[pathlib.Path, str]:
    out = tmp_path_factory.mktemp("sample") / "scores.sqlite"
    stdout = io.StringIO()
    real = sys.stdout
    sys.stdout = stdout
    try:
        status = cli.main([str(SAMPLE), "--initial-scores", str(SAMPLE_INITIAL), "--bounds", "0", "100",
                           "--threshold", str(THRESHOLD), "--exploded", "-o", str(out)])
    finally:
        sys.stdout = real
    assert status == 0
    return out, stdout.getvalue()


@pytest.fixture(scope="module")
def direct() -> tuple[list[tuple[Any, ...]], list[tuple[Any, ...]], list[tuple[Any, ...]],
                      dict[int, list[float]]]:
    return direct_replay(SAMPLE, SAMPLE_INITIAL)


def test_sample_is_a_few_thousand_reviews_over_a_year() -> None:
    with SAMPLE.open(newline="") as f:
        rows = list(csv.DictReader(f))
    assert 2000 <= len(rows) <= 10000
    dates = sorted({r["date"] for r in rows})
    assert dates[0].startswith("2024-01") and dates[-1].startswith("2024-12")
    assert SAMPLE.stat().st_size < 1_000_000


def test_store_matches_direct_engine_calls(sample_run: tuple[pathlib.Path, str], direct: Any) -> None:
    db, _ = sample_run
    scores, changes, exploded, _ = direct
    got_scores = [r[:9] for r in table(db, "scores")]
    got_changes = table(db, "changes")
    got_exploded = table(db, "exploded_rows")
    for got, want in ((got_scores, scores), (got_changes, changes), (got_exploded, exploded)):
        assert len(got) == len(want)
        bad = [(g, w) for g, w in zip(got, want) if not same_bits(g, w)]
        assert bad == []
    # The sample exercises the sign of zero, which the store must keep.
    assert any(isinstance(v, float) and v == 0.0 and math.copysign(1.0, v) < 0
               for row in got_exploded for v in row)


def test_trend_labels_match_the_module(sample_run: tuple[pathlib.Path, str], direct: Any) -> None:
    db, _ = sample_run
    *_, series = direct
    history: dict[int, list[int]] = {}
    for row in table(db, "scores"):
        history.setdefault(row[1], []).append(row[11])  # aggregate_trend, in date order
    members = {row[0]: row for row in table(db, "members")}
    assert set(members) == set(series)
    for m, values in series.items():
        labels = velkor.get_trend_type_values(values, THRESHOLD)
        assert history.get(m, []) == labels[1:]  # every member of the sample has an initial score
        assert members[m][10] == labels[-1]


def test_members_are_ranked_and_summarised(sample_run: tuple[pathlib.Path, str]) -> None:
    db, stdout = sample_run
    members = table(db, "members", order='"rank"')
    aggregates = [m[5] for m in members]
    assert aggregates == sorted(aggregates, reverse=True)
    assert [m[1] for m in members] == list(range(1, len(members) + 1))
    # The summary's tables, read row by row: (rank, member) in the order shown.
    def shown(title: str) -> list[tuple[int, int]]:
        lines = stdout.split(title)[1].splitlines()[2:]  # past the title's end and the header
        rows = []
        for line in lines:
            cells = line.split()
            if len(cells) < 2 or not (cells[0].isdigit() and cells[1].isdigit()):
                break
            rows.append((int(cells[0]), int(cells[1])))
        return rows

    assert shown("Top 5 members:") == [(m[1], m[0]) for m in members[:5]]
    assert shown("Bottom 5 members:") == [(m[1], m[0]) for m in reversed(members[-5:])]  # lowest first
    rising = [m[0] for m in members if m[10] == 1]  # best first
    falling = [m[0] for m in reversed(members) if m[10] == -1]  # worst first
    assert rising and falling
    for name, ids in (("Rising", rising), ("Falling", falling)):
        line = next(x for x in stdout.splitlines() if x.startswith(f"{name} ("))
        count, listed = line.split(":", 1)
        assert count == f"{name} ({len(ids)})"
        listed_ids = [int(x) for x in listed.split("...")[0].split(",") if x.strip()]
        assert listed_ids and listed_ids == ids[:len(listed_ids)], line
    settings = dict(table(db, "settings"))
    assert settings["threshold"] == repr(THRESHOLD) and settings["max_skill"] == "100.0"
    assert len(table(db, "reviews")) == 3628


def test_replay_is_repeatable(sample_run: tuple[pathlib.Path, str], tmp_path: pathlib.Path,
                              capsys: pytest.CaptureFixture[str]) -> None:
    db, _ = sample_run
    again = tmp_path / "again.sqlite"
    args = [str(SAMPLE), "--initial-scores", str(SAMPLE_INITIAL), "--bounds", "0", "100",
            "--threshold", str(THRESHOLD), "--exploded", "-o", str(again)]
    assert run(args, capsys)[0] == 0
    assert run(args + ["--replace"], capsys)[0] == 0   # built afresh, the same again
    for name in ("scores", "changes", "members", "exploded_rows", "dates", "reviews"):
        a, b = table(db, name), table(again, name)
        assert len(a) == len(b) and all(same_bits(x, y) for x, y in zip(a, b))


def test_module_command_line(tmp_path: pathlib.Path) -> None:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), env.get("PYTHONPATH")]))
    out = tmp_path / "cli.sqlite"
    done = subprocess.run(
        [sys.executable, "-m", "velkor_replay.cli", str(SAMPLE), "--initial-scores",
         str(SAMPLE_INITIAL), "--bounds", "0", "100", "-o", str(out)],
        env=env, capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert "Top 5 members:" in done.stdout and done.stderr == ""  # no progress off a terminal
    assert len(table(out, "scores")) > 0


@pytest.mark.parametrize("output", ["cli.sqlite", "cli.csv"])
def test_progress_lines_cover_reading_replaying_and_writing(tmp_path: pathlib.Path,
                                                            output: str) -> None:
    """--progress off a terminal: plain lines for every phase, writing included, in order."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), env.get("PYTHONPATH")]))
    out = tmp_path / output
    done = subprocess.run(
        [sys.executable, "-m", "velkor_replay", str(SAMPLE), "--bounds", "0", "100", "-q",
         "--progress", "-o", str(out)],
        env=env, capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    words = [line.split(" [")[0] for line in done.stderr.splitlines()]
    assert words[:3] == [f"velkor-replay: reading {SAMPLE} ...", "velkor-replay: reading: done",
                         "velkor-replay: replaying ..."], done.stderr
    # Each line says when it was written (a log of cron or systemd keeps the day too).
    import re
    for line in done.stderr.splitlines():
        assert re.search(r" \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}, \d+\.\d s\]$", line), line
    assert words[-3].startswith("velkor-replay: replayed 105 dates up to 2024-12-31, ")
    assert words[-2:] == [f"velkor-replay: writing {out} ...", "velkor-replay: writing: done"]


def test_keep_file_order_passes_reviews_as_given(tmp_path: pathlib.Path,
                                                 capsys: pytest.CaptureFixture[str]) -> None:
    out = tmp_path / "kept.sqlite"
    status, _, err = run([str(SAMPLE), "--initial-scores", str(SAMPLE_INITIAL), "--bounds", "0",
                          "100", "--keep-file-order", "--exploded", "-q", "-o", str(out)], capsys)
    assert status == 0, err
    _, _, exploded, _ = direct_replay(SAMPLE, SAMPLE_INITIAL, keep_file_order=True)
    got = table(out, "exploded_rows")
    assert len(got) == len(exploded) and all(same_bits(a, b) for a, b in zip(got, exploded))
    _, _, sorted_rows, _ = direct_replay(SAMPLE, SAMPLE_INITIAL)
    assert len(sorted_rows) > len(got)  # the sample interleaves reviewers


# Reviews of one date: two reviewers' runs interleaved in the file. Sorted, reviewer 1's
# reviews 11 and 13 form one run and reviewer 2's reviews 10, 12 and 14 another, each in
# file order; in file order every review is a run of its own.
INTERLEAVED = HEADER + "".join(
    f"2024-05-02,2024-04-01,1,{frm},{to},{rid},{sk},50,50\n"
    for frm, to, rid, sk in [(2, 30, 10, 90), (1, 31, 11, 20), (2, 32, 12, 40),
                             (1, 33, 13, 80), (2, 34, 14, 10)]
)


@pytest.mark.parametrize(("keep", "pairs"), [
    (False, [(11, 13), (10, 12), (10, 14), (12, 14)]),
    (True, []),
])
def test_reviews_are_ordered_by_cycle_content_type_and_reviewer(
        tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str], keep: bool,
        pairs: list[tuple[int, int]]) -> None:
    path = tmp_path / "interleaved.csv"
    path.write_text(INTERLEAVED)
    out = tmp_path / "o.sqlite"
    args = [str(path), "--bounds", "0", "100", "--exploded", "-q", "-o", str(out)]
    assert run(args + (["--keep-file-order"] if keep else []), capsys)[0] == 0
    assert [(r[5], r[6]) for r in table(out, "exploded_rows")] == pairs


def test_dates_are_processed_in_date_order(tmp_path: pathlib.Path,
                                           capsys: pytest.CaptureFixture[str]) -> None:
    # The sample's dates in reverse order in the file, each date's reviews kept in
    # their order: processed in ascending date order, every output is the same as
    # the sample's, bit for bit.
    lines = SAMPLE.read_text().splitlines(keepends=True)
    blocks: dict[str, list[str]] = {}
    for line in lines[1:]:
        blocks.setdefault(line.split(",", 1)[0], []).append(line)
    assert list(blocks) == sorted(blocks)
    shuffled = tmp_path / "late_first.csv"
    shuffled.write_text(lines[0] + "".join(line for day in reversed(blocks) for line in blocks[day]))
    a, b = tmp_path / "a.sqlite", tmp_path / "b.sqlite"
    for source, out in ((SAMPLE, a), (shuffled, b)):
        assert run([str(source), "--initial-scores", str(SAMPLE_INITIAL), "--bounds", "0", "100",
                    "-q", "-o", str(out)], capsys)[0] == 0
    assert [r[0] for r in table(b, "dates")] == sorted(blocks)
    for name in ("scores", "changes", "members", "dates"):
        x, y = table(a, name), table(b, name)
        assert len(x) == len(y) and all(same_bits(p, q) for p, q in zip(x, y)), name
    # the very scores of calling the engine date by date, in ascending order
    direct_scores, _, _, _ = direct_replay(SAMPLE, SAMPLE_INITIAL)
    assert same_bits([r[2] for r in table(a, "scores")], [r[2] for r in direct_scores])


# --- Bad input ----------------------------------------------------------------------------

GOOD = "2024-01-02,2024-01-01,1,7,8,100,60.0,50.0,40.0\n"
BAD_REVIEWS = [
    ("missing column", HEADER.replace(",teamwork", ""), ":1:", "teamwork"),
    ("rating not a number", HEADER + GOOD + "2024-01-02,2024-01-01,1,7,9,101,abc,50,40\n",
     ":3:", "skill"),
    ("empty rating", HEADER + GOOD + "2024-01-02,2024-01-01,1,7,9,101,1,,40\n", ":3:", "teamwork"),
    ("infinite rating", HEADER + GOOD + "2024-01-02,2024-01-01,1,7,9,101,1,2,inf\n",
     ":3:", "aggregate"),
    ("date not a date", HEADER + GOOD + "yesterday,2024-01-01,1,7,9,101,1,2,3\n", ":3:", "date"),
    ("impossible date", HEADER + GOOD + GOOD.replace(",100,", ",101,")
     + "2024-02-30,2024-01-01,1,7,9,102,1,2,3\n", ":4:", "2024-02-30"),
    ("cycle not a date", HEADER + "2024-01-02,7,1,7,9,101,1,2,3\n", ":2:", "cycle"),
    ("id above range", HEADER + "2024-01-02,2024-01-01,1,7,4294967296,101,1,2,3\n",
     ":2:", "to_member_id"),
    ("id below range", HEADER + "2024-01-02,2024-01-01,1,-1,9,101,1,2,3\n", ":2:",
     "from_member_id"),
    ("id not an integer", HEADER + "2024-01-02,2024-01-01,1.5,7,9,101,1,2,3\n", ":2:",
     "content_type_id"),
    ("too few fields", HEADER + "2024-01-02,2024-01-01,1,7,9,101,1,2\n", ":2:", "field"),
    ("empty file", "", "", "empty"),
    ("header only", HEADER, "", "no reviews"),
]


@pytest.mark.parametrize("form", ["file", "gzip"])
@pytest.mark.parametrize(("content", "where", "what"), [c[1:] for c in BAD_REVIEWS],
                         ids=[c[0] for c in BAD_REVIEWS])
def test_bad_reviews_are_reported_and_nothing_is_written(
        tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str],
        monkeypatch: pytest.MonkeyPatch, content: str, where: str, what: str, form: str) -> None:
    """One line, exit 2, the store as it was, and nothing left behind: not beside the
    outputs, not in the temporary folder (no decompressed copy of a gzip input)."""
    if form == "gzip":
        # An empty file compressed is a gzip stream of its own (of no bytes).
        source = tmp_path / "history.csv.gz"
        source.write_bytes(gzip.compress(content.encode()))
    else:
        source = tmp_path / "history.csv"
        source.write_text(content)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    store = out_dir / "scores.sqlite"
    good = tmp_path / "good.csv"
    good.write_text(HEADER + GOOD)
    assert run([str(good), "-q", "-o", str(store)], capsys)[0] == 0
    before = store.read_bytes()
    plot = ["--plot", str(out_dir / "plot.png")] if importlib.util.find_spec("matplotlib") else []
    for mode in ([], ["--append"], ["--replace"]):
        status, stdout, stderr = run([str(source), "-o", str(store), *mode, *plot], capsys)
        assert status == 2
        assert stderr.count("\n") == 1, stderr
        line = stderr.strip()
        assert line.startswith(f"velkor-replay: error: {source}{where}") and what in line
        assert stdout == ""
        assert store.read_bytes() == before
        assert sorted(p.name for p in out_dir.iterdir()) == ["scores.sqlite"]
        assert list(temporary.iterdir()) == []


def _cli_options(kwargs: dict[str, Any]) -> list[str]:
    """The command line's options for the readers' keyword arguments."""
    out: list[str] = []
    for key, value in kwargs.items():
        if key == "columns":
            out += [a for name, header in value.items() for a in ("--column", f"{name}={header}")]
        else:
            out += ["--" + key.replace("_", "-"), str(value)]
    return out


def _file_refusals() -> list[tuple[Any, ...]]:
    from test_inputs import REFUSALS
    return [c for c in REFUSALS if c[0] not in ("frame nan", "frame mixed", "arrow inf", "records",
                                                "arrow identical columns", "pandas skill and Skill")]


@pytest.mark.parametrize("case", _file_refusals(), ids=[c[0] for c in _file_refusals()])
def test_every_refused_input_is_one_line_and_exit_2(case: tuple[Any, ...], tmp_path: pathlib.Path,
                                                    capsys: pytest.CaptureFixture[str]) -> None:
    """Whatever the fault of an input file, the command prints the reader's own message, on
    one line, and exits with 2: never a traceback."""
    from velkor_replay.errors import ReplayInputError
    from velkor_replay.inputs import read_reviews

    _, build, kwargs, _ = case
    source = build(tmp_path)
    assert isinstance(source, str)
    with pytest.raises(ReplayInputError) as info:
        read_reviews(source, **kwargs)
    status, stdout, stderr = run([source, "-q", "-o", str(tmp_path / "out.sqlite"),
                                  *_cli_options(kwargs)], capsys)
    assert (status, stdout) == (2, "")
    assert stderr == "velkor-replay: error: " + " ".join(str(info.value).split()) + "\n"
    assert not (tmp_path / "out.sqlite").exists()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("content", ["parquet", "gzip csv"])
def test_a_run_killed_while_reading_a_stream_leaves_nothing_for_good(content: str,
                                                                     tmp_path: pathlib.Path) -> None:
    """SIGKILL while standard input is read: a gzip CSV stream is never copied to disk; the
    copy of a Parquet stream stays until the next run, which removes it (its run is gone)."""
    import re
    import time

    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    if content == "parquet":
        pq.write_table(pacsv.read_csv(SAMPLE), tmp_path / "history.parquet")
        payload = (tmp_path / "history.parquet").read_bytes()
    else:
        payload = gzip.compress(SAMPLE.read_bytes())
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {**os.environ, "TMPDIR": str(temporary),
           "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT / "python"), os.environ.get("PYTHONPATH")]))}
    command = [sys.executable, "-m", "velkor_replay", "-", "-q", "--bounds", "0", "100"]
    killed = subprocess.Popen([*command, "-o", str(tmp_path / "a.sqlite")], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    assert killed.stdin is not None
    killed.stdin.write(payload[:len(payload) // 2])
    killed.stdin.flush()
    deadline = time.monotonic() + 60
    if content == "parquet":      # until the copy has begun
        while not list(temporary.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.05)
    else:                         # until it has read what it was given
        while os.path.exists(f"/proc/{killed.pid}") and time.monotonic() < deadline:
            with open(f"/proc/{killed.pid}/io") as f:
                if int(next(line for line in f if line.startswith("rchar:")).split()[1]) >= \
                        len(payload) // 2:
                    break
            time.sleep(0.05)
        time.sleep(0.2)
    left = sorted(p.name for p in temporary.iterdir())
    killed.kill()
    killed.wait()
    killed.stdin.close()
    if content == "parquet":
        assert len(left) == 1 and re.fullmatch(rf"velkor-spool-{killed.pid}-[0-9a-f]{{8}}", left[0]), left
        assert sorted(p.name for p in temporary.iterdir()) == left   # the kill left it
    else:
        assert left == [] and list(temporary.iterdir()) == []
    done = subprocess.run([*command, "-o", str(tmp_path / "b.sqlite")], input=payload,
                          capture_output=True, env=env, check=False)
    assert done.returncode == 0, done.stderr
    assert list(temporary.iterdir()) == []
    assert len(table(tmp_path / "b.sqlite", "reviews")) == 3628


def test_delimiter_as_typed_in_a_shell(tmp_path: pathlib.Path,
                                       capsys: pytest.CaptureFixture[str]) -> None:
    """``--delimiter '\\t'`` (a backslash and a t, as a shell passes it) is a tab."""
    source = tmp_path / "history.txt"
    source.write_text(SAMPLE.read_text().replace(",", "\t"))
    for given in ("\\t", "tab", "\t"):
        out = tmp_path / f"{len(given)}.sqlite"
        status, _, stderr = run([str(source), "--delimiter", given, "-q", "-o", str(out)], capsys)
        assert status == 0 and "warning" in stderr, stderr
        assert len(table(out, "reviews")) == 3628


@pytest.mark.parametrize(("options", "message"), [
    (["--max-input-bytes", "lots"], "--max-input-bytes 'lots': expected a number of bytes, for example "
                                    "34359738368 or 32G"),
    (["--max-input-bytes", "0"], "--max-input-bytes '0': must be 1 or more"),
    (["--organisation", " "], "--organisation ' ': an organisation id is a non-empty text or an integer"),
    (["-o", ""], "-o needs a path or a URL, not an empty name"),
    (["--plot", " "], "--plot needs a path or a URL, not an empty name"),
])
def test_input_options_are_checked(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str],
                                   options: list[str], message: str) -> None:
    status, _, stderr = run([str(SAMPLE), "-o", str(tmp_path / "x.sqlite"), *options], capsys)
    assert (status, stderr) == (2, f"velkor-replay: error: {message}\n")
    assert list(tmp_path.iterdir()) == []


def test_a_full_temporary_folder_is_not_the_input_s_fault(tmp_path: pathlib.Path,
                                                         capsys: pytest.CaptureFixture[str],
                                                         monkeypatch: pytest.MonkeyPatch) -> None:
    """A Parquet file on standard input is copied into the temporary folder; when that is
    full, the run says so and exits with 1 (the store's or the disk's trouble, as any
    write that fails), leaving nothing behind. A gzip input needs no room there at all."""
    import errno

    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq
    from velkor_replay.inputs import _source

    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    parquet = tmp_path / "history.parquet"
    pq.write_table(pacsv.read_csv(SAMPLE), parquet)

    class Full(io.RawIOBase):
        """A file in a folder with no room left: every write fails."""

        def writable(self) -> bool:
            return True

        def write(self, data: object) -> int:
            raise OSError(errno.ENOSPC, "No space left on device")

    def open_in_full_folder(file: Any, mode: str = "r", *args: Any, **kwargs: Any) -> Any:
        if isinstance(file, int) and "w" in mode:   # a file made in the temporary folder
            return Full()
        return open(file, mode, *args, **kwargs)

    monkeypatch.setattr(_source, "open", open_in_full_folder, raising=False)
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(parquet.read_bytes())))
    status, stdout, stderr = run(["-", "-q", "-o", str(tmp_path / "s.sqlite")], capsys)
    assert (status, stdout) == (1, "")
    assert stderr == (f"velkor-replay: error: the temporary folder {temporary} is full (No space left "
                      "on device): <stdin> is a stream and must be copied there to be read as a "
                      "database or a Parquet file; free some space there or point TMPDIR at a folder "
                      "with room, and run again\n")
    assert list(temporary.iterdir()) == [] and not (tmp_path / "s.sqlite").exists()
    source = tmp_path / "history.csv.gz"
    source.write_bytes(gzip.compress(SAMPLE.read_bytes()))
    assert run([str(source), "-q", "--bounds", "0", "100", "-o", str(tmp_path / "s.sqlite")],
               capsys)[0] == 0
    assert list(temporary.iterdir()) == []


def test_missing_input_file(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    status, _, stderr = run([str(tmp_path / "nowhere.csv"), "-o", str(tmp_path / "x.sqlite")], capsys)
    assert status == 2 and "nowhere.csv" in stderr
    assert list(tmp_path.iterdir()) == []


# --- Targets and refusals -------------------------------------------------------------------

@pytest.mark.parametrize("target", ["mysql://hr:secret@db/x", "pg://hr:secret@db/x",
                                    "http://example.com/x"])
def test_unknown_url_scheme_is_refused(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str],
                                       monkeypatch: pytest.MonkeyPatch, target: str) -> None:
    monkeypatch.chdir(tmp_path)
    status, _, stderr = run([str(SAMPLE), "-o", target], capsys)
    assert status == 2 and "unknown kind of target" in stderr
    assert "secret" not in stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kind", ["sqlite", "duckdb"])
def test_sqlite_url_is_a_file(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str],
                              monkeypatch: pytest.MonkeyPatch, kind: str) -> None:
    # sqlite:/// and duckdb:/// name a file, relative or absolute; a path ending in
    # .duckdb is a DuckDB store.
    monkeypatch.chdir(tmp_path)
    assert run([str(SAMPLE), "-q", "-o", f"{kind}:///rel.{kind}"], capsys)[0] == 0
    assert run([str(SAMPLE), "-q", "-o", f"{kind}:///{tmp_path}/abs.{kind}"], capsys)[0] == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"abs.{kind}", f"rel.{kind}"]
    with open(tmp_path / f"rel.{kind}", "rb") as f:
        head = f.read(16)
    assert head.startswith(b"SQLite format 3") if kind == "sqlite" else head[8:12] == b"DUCK"
    status, stdout, _ = run([str(SAMPLE), "--append", "-o", f"rel.{kind}"], capsys)
    assert status == 0 and "Nothing new" in stdout
    status, _, stderr = run([str(SAMPLE), "-o", f"{kind}://rel.{kind}"], capsys)
    assert status == 2 and f"{kind}:///relative/path" in stderr


@pytest.mark.parametrize("content", [b"", b"name,value\n", b"SQLite format 3\x00" + bytes(84)],
                         ids=["empty", "text", "sqlite"])
def test_a_file_that_is_not_a_duckdb_database_is_refused(
        tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str], content: bytes) -> None:
    # Never written over, and never handed to DuckDB (which would try to load an
    # extension to read a file of another kind).
    target = tmp_path / "scores.duckdb"
    target.write_bytes(content)
    for mode in ([], ["--append"], ["--replace"]):
        status, _, stderr = run([str(SAMPLE), "-o", str(target), *mode], capsys)
        assert status == 2 and "is not a DuckDB database" in stderr, stderr
        assert target.read_bytes() == content
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scores.duckdb"]


def test_existing_store_needs_append_or_replace(tmp_path: pathlib.Path,
                                                capsys: pytest.CaptureFixture[str]) -> None:
    store = tmp_path / "s.sqlite"
    assert run([str(SAMPLE), "-q", "-o", str(store)], capsys)[0] == 0
    before = store.read_bytes()
    status, _, stderr = run([str(SAMPLE), "-o", str(store)], capsys)
    assert status == 2 and "use --append" not in stderr and "--append" in stderr
    assert store.read_bytes() == before
    status, stdout, _ = run([str(SAMPLE), "--append", "-o", str(store)], capsys)
    assert status == 0 and "Nothing new" in stdout
    assert store.read_bytes() == before


def test_input_database_as_the_store_is_refused(tmp_path: pathlib.Path,
                                                capsys: pytest.CaptureFixture[str]) -> None:
    source = tmp_path / "history.db"
    sample_as_sqlite(source, name="reviews")
    link = tmp_path / "link.db"
    link.symlink_to(source)
    before = source.read_bytes()
    for target in (source, link, f"sqlite:///{source}"):
        for mode in ([], ["--append"], ["--replace"]):
            status, _, stderr = run([str(source), "-o", str(target), *mode], capsys)
            assert status == 2, stderr
            assert source.read_bytes() == before


BAD_SETTINGS = [
    # (case, options, words of the message)
    ("NaN bound", ["--bounds", "0", "nan"], "bound max_skill is NaN"),
    ("infinite bound", ["--max-skill", "inf"], "bound max_skill is inf; give a finite number"),
    ("infinite minimum", ["--min-teamwork=-inf"], "bound min_teamwork is -inf; give a finite"),
    ("NaN threshold", ["--threshold", "nan"], "threshold must be 0 or more"),
    ("negative threshold", ["--threshold", "-1"], "threshold must be 0 or more"),
    ("swapped bounds", ["--bounds", "100", "0"], "min_skill (100.0) is above max_skill"),
    ("swapped single bounds", ["--min-teamwork", "5", "--max-teamwork", "1"],
     "min_teamwork (5.0) is above max_teamwork"),
]


@pytest.mark.parametrize(("options", "words"), [c[1:] for c in BAD_SETTINGS],
                         ids=[c[0] for c in BAD_SETTINGS])
@pytest.mark.parametrize("output", ["new.sqlite", "export.csv"])
def test_bad_settings_are_refused_as_usage(tmp_path: pathlib.Path,
                                           capsys: pytest.CaptureFixture[str], options: list[str],
                                           words: str, output: str) -> None:
    """A wrong setting is the caller's error (exit 2, one line), never a damaged store."""
    status, _, stderr = run([str(SAMPLE), "-q", *options, "-o", str(tmp_path / output)], capsys)
    assert status == 2, stderr
    line = stderr.strip().splitlines()[-1]
    assert line.startswith("velkor-replay: error: ") and words in line
    assert "store" not in line
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(("options", "existing", "warns", "status"), [
    ([], False, True, 0),                         # a new store with the all-zero default
    (["--append"], False, False, 2),              # --append makes no store: refused
    (["--append"], True, False, 0),               # the store's own bounds
    (["--replace"], True, True, 0),
    (["--append", "--bounds", "0", "100"], False, False, 2),
    (["--min-skill", "0"], False, False, 0),
])
def test_one_warning_when_a_new_store_gets_no_bounds(tmp_path: pathlib.Path,
                                                     capsys: pytest.CaptureFixture[str],
                                                     options: list[str], existing: bool,
                                                     warns: bool, status: int) -> None:
    store = tmp_path / "s.sqlite"
    if existing:
        assert run([str(SAMPLE), "-q", "--bounds", "0", "100", "-o", str(store)], capsys)[0] == 0
    got, _, stderr = run([str(SAMPLE), "-q", *options, "-o", str(store)], capsys)
    assert got == status, stderr
    warning = "velkor-replay: warning: no bounds given, so all six are 0.0"
    assert stderr.count(warning) == int(warns), stderr
    assert stderr.count("\n") == int(warns or status != 0), stderr
    assert store.exists() == (existing or status == 0)


NARROW = ("the {dims} ratings span 5 or less, the engine's dead zone (a rating gap of 5 or "
          "less gives a pair no weight): {share} of the 3 compared pairs carried no weight; "
          "give their scale with --rating-scale LOW HIGH to map them onto 0 to 100")


@pytest.mark.parametrize(("skill", "others", "warning"), [
    ((1, 3, 5), (0, 4, 5), NARROW.format(dims="skill, teamwork and aggregate", share="100%")),
    ((10, 50, 90), (1, 4, 5), NARROW.format(dims="teamwork and aggregate", share="0%")),
    ((10, 12, 90), (1, 4, 5), NARROW.format(dims="teamwork and aggregate", share="33.3%")),
    ((1, 3, 6.5), (1, 4, 5), NARROW.format(dims="teamwork and aggregate", share="66.7%")),
    ((10, 50, 90), (20, 40, 90), None),
    ((1,), (1,), None),                           # no pair compared: nothing to warn of
])
@pytest.mark.parametrize("output", ["s.sqlite", "x.csv"])
def test_ratings_within_the_dead_zone_are_warned_of(tmp_path: pathlib.Path,
                                                    capsys: pytest.CaptureFixture[str],
                                                    skill: tuple[float, ...],
                                                    others: tuple[float, ...],
                                                    warning: str | None, output: str) -> None:
    """One reviewer rates three members: three compared pairs, which carry no weight in a
    dimension whose ratings span 5.0 or less (and none at all where every gap is 5.0 or
    less); said in one line on standard error, also under -q, beside the outcome line."""
    source = tmp_path / "r.csv"
    source.write_text(HEADER + "".join(
        f"2026-01-05,2026-01-01,1,1,{m},{m},{a},{b},{b}\n"
        for m, a, b in zip((2, 3, 4), skill, others)))
    status, stdout, stderr = run([str(source), "-q", "--bounds", "0", "100",
                                  "--organisation", "42", "-o", str(tmp_path / output)], capsys)
    assert status == 0, stderr
    expected = [] if warning is None else [f"velkor-replay: warning: organisation 42: {warning}"]
    assert stderr.splitlines() == expected
    assert stdout.startswith("Built ") and stdout.count("\n") == 1   # -q: the outcome line


@pytest.mark.parametrize(("ratings", "status", "stderr"), [
    ("1,1,5\n5,2,1\n3,5,3", 0, ""),                  # rescaled onto 0 to 100: no warning
    ("1,1,5\n5,2,1\n3,5,-0.5", 2, "velkor-replay: error: r.csv:4: column 'aggregate': "
     "rating -0.5 is outside the rating scale, 1.0 to 5.0 (--rating-scale); give the "
     "ratings on that scale\n"),
    ("1,1,5\n6,2,1\n3,5,-0.5", 2, "velkor-replay: error: r.csv:3: column 'skill': "
     "rating 6.0 is outside the rating scale, 1.0 to 5.0 (--rating-scale); give the "
     "ratings on that scale\n"),
])
@pytest.mark.parametrize("output", ["s.sqlite", "x.csv"])
def test_a_rating_scale_is_mapped_onto_0_to_100(tmp_path: pathlib.Path,
                                                capsys: pytest.CaptureFixture[str],
                                                ratings: str, status: int, stderr: str,
                                                output: str) -> None:
    source = tmp_path / "r.csv"
    source.write_text(HEADER + "".join(f"2026-01-05,2026-01-01,1,1,{m},{m},{line}\n"
                                       for m, line in zip((2, 3, 4), ratings.split("\n"))))
    got = run([str(source), "-q", "--rating-scale", "1", "5", "-o", str(tmp_path / output)],
              capsys)
    assert got[0] == status and got[2] == stderr.replace("r.csv", str(source), 1)
    if status:
        assert sorted(p.name for p in tmp_path.iterdir()) == ["r.csv"]
        return
    # The same as the ratings mapped by hand, with the bounds 0 and 100 the scale brings.
    mapped = tmp_path / "m.csv"
    mapped.write_text(HEADER + "".join(
        f"2026-01-05,2026-01-01,1,1,{m},{m},"
        + ",".join(repr(((float(v) - 1.0) * 100.0) / 4.0) for v in line.split(",")) + "\n"
        for m, line in zip((2, 3, 4), ratings.split("\n"))))
    assert run([str(mapped), "-q", "--bounds", "0", "100", "-o",
                str(tmp_path / ("m" + output))], capsys)[0] == 0
    if output.endswith(".sqlite"):
        assert table(tmp_path / output, "members") == table(tmp_path / "ms.sqlite", "members")
        con = sqlite3.connect(tmp_path / output)
        assert con.execute("SELECT value FROM velkor_settings WHERE key = 'rating_scale'"
                           ).fetchall() == [("1.0 5.0",)]
        con.close()


def test_counts_of_one_are_singular(tmp_path: pathlib.Path,
                                    capsys: pytest.CaptureFixture[str]) -> None:
    # One reviewer rates one member twice: one member, one update, on one date.
    source = tmp_path / "r.csv"
    source.write_text(HEADER + "2026-01-05,2026-01-01,1,1,2,1,10,10,10\n"
                               "2026-01-05,2026-01-01,1,1,2,2,90,90,90\n")
    store = tmp_path / "s.sqlite"
    status, out, err = run([str(source), "--bounds", "0", "100", "-o", str(store)], capsys)
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0] == ("Replayed 2 reviews on 1 date (2026-01-05 to 2026-01-05): "
                        "1 score update of 1 member.")
    assert "Top 1 member:" in lines and "Bottom 1 member:" in lines
    assert lines[-1] == f"Built {store}: 2 new reviews."
    one = tmp_path / "one.csv"
    one.write_text(HEADER + "2026-01-12,2026-01-01,1,1,2,3,10,10,10\n")
    assert run([str(one), "--append", "-q", "-o", str(store)], capsys)[1] == (
        f"Updated {store}: 1 new review, replayed from 2026-01-12.\n")
    assert run([str(one), "--append", "-q", "-o", str(store)], capsys)[1] == (
        f"Nothing new: the 1 review is already in {store}; the store is unchanged.\n")
    report = tmp_path / "rep"
    assert cli.main(["report", str(store), "-o", str(report), "-q"]) == 0
    page = next(report.glob("m-*.html")).read_text(encoding="utf-8")
    # (the lone review of 2026-01-12 is compared with none: no update)
    assert " · 1 update, the last on 2026-01-05" in page and "<caption>1 update</caption>" in page
    overview = (report / "index.html").read_text(encoding="utf-8")
    assert "1 member · 2 dates from 2026-01-05 to 2026-01-12 · 3 reviews · 1 score update<" \
        in overview


def test_an_export_takes_no_append(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    status, _, stderr = run([str(SAMPLE), "--append", "-o", str(tmp_path / "x.csv")], capsys)
    assert status == 2 and "--append is for a database store" in stderr
    assert list(tmp_path.iterdir()) == []


def test_a_foreign_file_as_the_store_is_refused(tmp_path: pathlib.Path,
                                               capsys: pytest.CaptureFixture[str]) -> None:
    notes = tmp_path / "notes.sqlite"
    notes.write_text("my notes, not a database\n")
    for mode in ([], ["--append"], ["--replace"]):
        status, _, stderr = run([str(SAMPLE), "-o", str(notes), *mode], capsys)
        assert status == 2 and "is not an SQLite database" in stderr
    assert notes.read_text() == "my notes, not a database\n"


# --- SQLite input -------------------------------------------------------------------------

def sample_as_sqlite(path: pathlib.Path, name: str = "review_history",
                     skill_override: tuple[int, object] | None = None) -> None:
    with SAMPLE.open(newline="") as f:
        rows = list(csv.DictReader(f))
    con = sqlite3.connect(path)
    con.execute(f"CREATE TABLE {name} (id INTEGER, date TEXT, cycle TEXT, content_type_id INTEGER, "
                "from_member_id INTEGER, to_member_id INTEGER, skill REAL, teamwork REAL, aggregate REAL)")
    values = [(int(r["id"]), r["date"], r["cycle"], int(r["content_type_id"]), int(r["from_member_id"]),
               int(r["to_member_id"]), float(r["skill"]), float(r["teamwork"]), float(r["aggregate"]))
              for r in rows]
    if skill_override is not None:
        k, v = skill_override
        values[k] = (*values[k][:6], v, *values[k][7:])  # type: ignore[assignment]
    con.executemany(f"INSERT INTO {name} VALUES (?,?,?,?,?,?,?,?,?)", values)
    con.commit()
    con.close()


def test_sqlite_table_gives_the_same_result_as_csv(sample_run: tuple[pathlib.Path, str],
                                                   tmp_path: pathlib.Path,
                                                   capsys: pytest.CaptureFixture[str]) -> None:
    db, _ = sample_run
    source = tmp_path / "history.db"
    sample_as_sqlite(source)
    out = tmp_path / "from_sqlite.sqlite"
    status, _, err = run([str(source), "--table", "review_history", "--initial-scores",
                          str(SAMPLE_INITIAL), "--bounds", "0", "100", "--threshold", str(THRESHOLD),
                          "-o", str(out)], capsys)
    assert status == 0, err
    for name in ("scores", "changes", "members"):
        a, b = table(db, name), table(out, name)
        assert len(a) == len(b) and all(same_bits(x, y) for x, y in zip(a, b))


def test_bad_value_in_sqlite_table(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    source = tmp_path / "history.db"
    sample_as_sqlite(source, skill_override=(41, "high"))
    status, _, stderr = run([str(source), "--table", "review_history", "-o", str(tmp_path / "o.db")],
                            capsys)
    assert status == 2
    assert f"{source}: table 'review_history', row 42" in stderr and "skill" in stderr
    assert not (tmp_path / "o.db").exists()


@pytest.mark.parametrize("name", [
    "reviews; DROP TABLE review_history", 'review_history" --', "review_history --", "1reviews",
    "", "rev iews", "reviews)",
])
def test_table_name_cannot_change_the_query(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str],
                                            name: str) -> None:
    source = tmp_path / "history.db"
    sample_as_sqlite(source)
    before = source.read_bytes()
    status, _, stderr = run([str(source), "--table", name, "-o", str(tmp_path / "o.sqlite")], capsys)
    assert status == 2 and "is not a plain identifier" in stderr
    assert source.read_bytes() == before
    assert not (tmp_path / "o.sqlite").exists()


# --- Exports, plot ---------------------------------------------------------------------------

def test_csv_export_reads_back_to_the_same_values(sample_run: tuple[pathlib.Path, str],
                                                  tmp_path: pathlib.Path,
                                                  capsys: pytest.CaptureFixture[str]) -> None:
    from velkor_replay.store import TABLES

    db, _ = sample_run
    out = tmp_path / "history.csv"
    status, stdout, _ = run([str(SAMPLE), "--initial-scores", str(SAMPLE_INITIAL), "--bounds", "0",
                             "100", "--threshold", str(THRESHOLD), "-o", str(out)], capsys)
    assert status == 0
    kinds = dict(TABLES["velkor_scores"].columns)
    with (out / "scores.csv").open(newline="") as f:
        got = [tuple(float(v) if kinds[k] == "float" else int(v) if kinds[k] == "int" else v
                     for k, v in row.items()) for row in csv.DictReader(f)]
    want = table(db, "scores")
    got.sort(key=lambda r: (r[0], r[1]))
    assert len(got) == len(want) and all(same_bits(a, b) for a, b in zip(got, want))
    assert str(out) in stdout


def test_parquet_input_and_export(sample_run: tuple[pathlib.Path, str], tmp_path: pathlib.Path,
                                  capsys: pytest.CaptureFixture[str]) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    db, _ = sample_run
    with SAMPLE.open(newline="") as f:
        rows = list(csv.DictReader(f))
    source = tmp_path / "history.parquet"
    pq.write_table(pa.table({
        "date": pa.array([dt.date.fromisoformat(r["date"]) for r in rows], pa.date32()),
        "cycle": [r["cycle"] for r in rows],
        **{c: pa.array([int(r[c]) for r in rows], pa.uint32())
           for c in ("content_type_id", "from_member_id", "to_member_id", "id")},
        **{c: pa.array([float(r[c]) for r in rows], pa.float64())
           for c in ("skill", "teamwork", "aggregate")},
    }), source)
    out = tmp_path / "out" / "history.parquet"
    status, _, err = run([str(source), "--initial-scores", str(SAMPLE_INITIAL), "--bounds", "0", "100",
                          "--threshold", str(THRESHOLD), "-o", str(out)], capsys)
    assert status == 0, err
    got = [tuple(v.isoformat() if isinstance(v, dt.date) else v for v in r.values())
           for r in pq.read_table(out / "scores.parquet").to_pylist()]
    got.sort(key=lambda r: (r[0], r[1]))
    want = table(db, "scores")
    assert len(got) == len(want) and all(same_bits(a, b) for a, b in zip(got, want))
    assert (out / "members.parquet").exists()


def _drawn(monkeypatch: pytest.MonkeyPatch) -> list[tuple[str, list[str]]]:
    """Each picture saved: its panels' titles and their legends' member ids, as drawn."""
    from matplotlib.figure import Figure

    drawn: list[tuple[str, list[str]]] = []
    save = Figure.savefig

    def savefig(fig: Figure, *args: object, **kwargs: object) -> None:
        for ax in fig.axes:
            drawn.append((ax.get_title(), [t.get_text().split(" ")[0]
                                           for t in ax.get_legend().get_texts()]))
        save(fig, *args, **kwargs)
    monkeypatch.setattr(Figure, "savefig", savefig)
    return drawn


def test_plot_is_a_png(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str],
                       monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("matplotlib")
    plot = tmp_path / "top.png"
    store = tmp_path / "s.sqlite"
    args = [str(SAMPLE), "--initial-scores", str(SAMPLE_INITIAL), "--bounds", "0", "100",
            "-o", str(store), "--plot", str(plot), "--plot-top", "3"]
    from velkor_replay import report

    drawn: list[Any] = []
    real = report.draw_panels
    monkeypatch.setattr(report, "draw_panels", lambda path, panels, dim, **kw:
                        drawn.append((panels, kw)) or real(path, panels, dim, **kw))
    pictures = _drawn(monkeypatch)
    status, out, err = run(args, capsys)
    assert status == 0, err
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    ((panels, kw),) = drawn   # one organisation: one panel, each member's trend in the legend
    assert kw == {"several": False} and len(panels) == 1
    assert [label.split(" (")[1] in ("rising)", "falling)", "flat)")
            for label, _, _ in panels[0][1]] == [True] * 3
    assert out.splitlines()[-2:] == [f"Built {tmp_path / 's.sqlite'}: 3628 new reviews.",
                                     f"Wrote {plot}"]
    # A run that adds nothing still draws the store's members.
    plot.unlink()
    assert run([str(SAMPLE), "--append", "-q", "-o", str(tmp_path / "s.sqlite"), "--plot",
                str(plot)], capsys)[0] == 0
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.sqlite", "top.png"]
    # Both pictures: the highest ranked members, under a title that says so.
    con = sqlite3.connect(store)
    top = [str(m) for (m,) in con.execute(
        "SELECT to_member_id FROM velkor_members ORDER BY rank LIMIT 8")]
    con.close()
    assert pictures == [("aggregate of the top 3 members", top[:3]),
                        ("aggregate of the top 8 members", top)]


def test_several_organisations_summarised_and_drawn_each_on_its_own(
        tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str],
        monkeypatch: pytest.MonkeyPatch) -> None:
    # Two organisations on the same 14 dates: the counts say 14 dates (not 28), and
    # the plot has one panel per organisation, titled with it, each member's trend in
    # its legend, the top members by the store's ranking.
    pytest.importorskip("matplotlib")
    sys.path.insert(0, str(ROOT / "tests" / "tool"))
    from conftest import history

    from velkor_replay import report

    rows = history(7, organisations=("acme", "7"))
    source = tmp_path / "two.csv"
    source.write_text("organisation_id," + HEADER + "".join(
        ",".join(map(str, r)) + "\n" for r in rows))
    drawn: list[tuple[Any, ...]] = []
    real = report.draw_panels
    monkeypatch.setattr(report, "draw_panels",
                        lambda path, panels, dim, **kw: drawn.append((panels, dim, kw))
                        or real(path, panels, dim, **kw))
    store, plot = tmp_path / "s.sqlite", tmp_path / "p.png"
    capsys.readouterr()
    status, out, err = run([str(source), "--bounds", "0", "100", "--progress", "--top", "2",
                            "-o", str(store), "--plot", str(plot), "--plot-top", "3"], capsys)
    assert status == 0, err
    assert out.startswith(f"Replayed {len(rows)} reviews on 14 dates (2024-01-01 to "
                          "2024-04-01) in 2 organisations: "), out
    assert "velkor-replay: replayed 14 dates up to 2024-04-01, " in err, err
    assert out.count("Top 2 members:") == 2 and out.count("Bottom 2 members:") == 2
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    ((panels, dim, kw),) = drawn
    assert dim == "aggregate" and kw == {"several": True}
    assert [org for org, _ in panels] == ["7", "acme"]
    con = sqlite3.connect(store)
    for org, lines in panels:
        top = con.execute('SELECT to_member_id, aggregate_trend FROM velkor_members WHERE '
                          'organisation_id = ? ORDER BY "rank" LIMIT 3', (org,)).fetchall()
        names = {1: "rising", -1: "falling", 0: "flat"}
        assert [label for label, _, _ in lines] == [f"{m} ({names[t]})" for m, t in top]
        for (label, xs, ys), (m, _) in zip(lines, top):
            want = con.execute("SELECT date, aggregate FROM velkor_scores WHERE "
                               "organisation_id = ? AND to_member_id = ? ORDER BY date",
                               (org, m)).fetchall()
            assert [(d.isoformat(), v) for d, v in zip(xs, ys)] == want
    con.close()


def test_the_summary_names_an_organisation_s_own_threshold(
        tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    sys.path.insert(0, str(ROOT / "tests" / "tool"))
    from conftest import history

    rows = history(7, organisations=("acme", "7"), dates=4)

    def csv_of(name: str, keep: Any) -> str:
        path = tmp_path / name
        path.write_text("organisation_id," + HEADER + "".join(
            ",".join(map(str, r)) + "\n" for r in rows if keep(r)))
        return str(path)

    store = str(tmp_path / "s.sqlite")
    early = dt.date(2024, 1, 15)
    assert run([csv_of("a.csv", lambda r: r[0] == "acme" and r[1] <= early), "-q",
                "--bounds", "0", "100", "-o", store], capsys)[0] == 0
    assert run([csv_of("b.csv", lambda r: r[0] == "7" and r[1] <= early), "-q", "--append",
                "--organisation", "7", "--threshold", "0.05", "-o", store], capsys)[0] == 0
    status, out, err = run([csv_of("c.csv", lambda r: r[1] > early), "--append", "-o", store],
                           capsys)
    assert status == 0, err
    assert "\nRanking by aggregate; trend threshold 0.5 (organisation 7: 0.05).\n" in out, out


def test_a_failing_plot_rolls_the_store_back(tmp_path: pathlib.Path,
                                            capsys: pytest.CaptureFixture[str],
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("matplotlib")
    store = tmp_path / "s.sqlite"
    assert run([str(SAMPLE), "--bounds", "0", "100", "-q", "-o", str(store)], capsys)[0] == 0
    before = table(store, "reviews")

    def broken(*args: object, **kwargs: object) -> None:
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(cli, "_draw", broken)
    more = tmp_path / "more.csv"
    more.write_text(HEADER + "2025-01-07,2025-01-01,1,7,8,90001,60.0,50.0,40.0\n"
                    "2025-01-07,2025-01-01,1,7,9,90002,20.0,50.0,40.0\n")
    status, _, stderr = run([str(more), "--append", "-o", str(store), "--plot",
                             str(tmp_path / "p.png")], capsys)
    assert status == 1 and "No space left" in stderr and stderr.count("\n") == 1
    assert table(store, "reviews") == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["more.csv", "s.sqlite"]


def test_sample_generator_reproduces_the_committed_files(tmp_path: pathlib.Path) -> None:
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "generate_sample.py"), "--out",
                           str(tmp_path)], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "sample_reviews.csv").read_bytes() == SAMPLE.read_bytes()
    assert (tmp_path / "sample_initial_scores.csv").read_bytes() == SAMPLE_INITIAL.read_bytes()
    assert (tmp_path / "sample_names.csv").read_bytes() == (ROOT / "data" / "sample_names.csv").read_bytes()


def test_the_package_loads_its_names_when_first_used():
    # Importing the package (the command's first step) loads nothing heavy, and each
    # public name is then its home module's own object -- `replay` the function, even
    # once the subpackage of that name has been imported.
    code = textwrap.dedent("""\
        import importlib, sys
        import velkor_replay
        assert "pyarrow" not in sys.modules and "velkor" not in sys.modules, "eager"
        import velkor_replay.replay.loop
        for name in velkor_replay.__all__:
            home = importlib.import_module(velkor_replay._HOMES[name], "velkor_replay")
            assert getattr(velkor_replay, name) is getattr(home, name), name
        from velkor_replay import replay
        assert callable(replay) and replay.__module__ == "velkor_replay.api"
        assert sorted(velkor_replay.__all__) == sorted(velkor_replay._HOMES)
        assert set(velkor_replay.__all__) <= set(dir(velkor_replay))
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(ROOT / "python")))
    assert done.stdout == "ok\n", done.stderr


def test_the_command_keeps_unused_thread_pools_to_one_thread() -> None:
    # numpy's BLAS pool is one thread unless the user set its size; the command's
    # environment (which workers inherit) says so.
    code = textwrap.dedent("""\
        import os, sys
        from velkor_replay.__main__ import main
        sys.argv = ["velkor-replay", "--version"]
        assert main() == 0
        import numpy
        print(os.environ["OPENBLAS_NUM_THREADS"], len(os.listdir("/proc/self/task")))
    """)
    seen = {}
    for given in (None, "1", "3"):
        env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
        env.pop("OPENBLAS_NUM_THREADS", None)
        if given is not None:
            env["OPENBLAS_NUM_THREADS"] = given
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=env)
        assert done.returncode == 0, done.stderr
        value, threads = done.stdout.split()[-2:]
        seen[given] = value, int(threads)
    # Unset, the pool is the one of a user's OPENBLAS_NUM_THREADS=1; set, the user's.
    assert seen[None] == seen["1"] and seen["3"][0] == "3"

"""Output paths and exports: nothing an input or another output is ever overwritten,
special files and foreign folders are refused, links and modes are kept, and an
export is entirely old or entirely new after any failure or kill."""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import signal
import stat
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest
from conftest import BOUNDS, ROOT, history, reviews_table

from velkor_replay import exports, files
from velkor_replay.errors import StoreError, UsageError
from velkor_replay.exports import MARKER, Export, write_export
from velkor_replay.files import Pending, atomic_file, clean_leftovers
from velkor_replay.runs.paths import check_paths
from velkor_replay.replay import CollectingSink, OrgState, Settings, replay_organisation

# --------------------------------------------------------------------------- helpers


def stray(folder: pathlib.Path) -> list[str]:
    """The tool's temporary names anywhere under ``folder``."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*")
                  if files.is_temp_name(p.name) or ".velkor-" in p.name)


def replayed(seed: int = 3, organisations: tuple[str, ...] = ("",)) -> dict[str, pa.Table]:
    """The tables of a small replay, as a CollectingSink gathers them, plus members."""
    settings = Settings(bounds=dict(BOUNDS))
    table = reviews_table(history(seed, organisations=organisations, dates=8))
    sink = CollectingSink()
    members = []
    for org in organisations:
        part = table.filter(pa.compute.equal(table.column("organisation_id"), org))
        summary = replay_organisation(part, OrgState.start(org, settings), settings, sink,
                                      exploded=True)
        members.append(summary.members)
    out = sink.tables()
    out["members"] = pa.concat_tables(members)
    return out


def float_bits(table: pa.Table) -> dict[str, list[int]]:
    """Every float column of ``table`` as the 64 bits of each value (signed zeros, NaNs)."""
    return {f.name: table.column(f.name).to_numpy().view(np.int64).tolist()
            for f in table.schema if pa.types.is_floating(f.type)}


def export_state(folder: pathlib.Path) -> dict[str, bytes] | None:
    """Every file of an export folder and its bytes (None when absent)."""
    if not folder.exists():
        return None
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


@pytest.fixture
def tables() -> dict[str, pa.Table]:
    return replayed()


# --------------------------------------------------------------------------- check_paths


def _setup(tmp: pathlib.Path, spec: str) -> None:
    """Make the files of a case: ``name`` a file, ``name/`` a folder, ``name->target`` a
    symlink, ``name=>target`` a hard link, ``name|`` a FIFO, ``name%`` a char device,
    ``name/!`` an export folder of the tool, ``name/!x`` one with a foreign file x,
    ``name/!scores.csv/x`` one whose scores.csv is a folder holding x, ``name/~`` one
    whose scores.csv has changed since, ``name/?x`` a folder holding a file x and a
    marker that lists x (with its SHA-256) as a table of the export."""
    for item in spec.split():
        if "->" in item:
            name, target = item.split("->")
            (tmp / name).symlink_to(target)
        elif "=>" in item:
            name, target = item.split("=>")
            os.link(tmp / target, tmp / name)
        elif item.endswith("|"):
            os.mkfifo(tmp / item[:-1])
        elif item.endswith("%"):
            os.mknod(tmp / item[:-1], 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        elif "/?" in item:
            name, planted = item.split("/?")
            (tmp / name).mkdir()
            (tmp / name / planted).write_text("mine\n")
            digest = hashlib.sha256(b"mine\n").hexdigest()
            (tmp / name / MARKER).write_text(json.dumps(
                {"velkor_export": 1, "format": "csv", "files": {"scores": planted},
                 "sha256": {planted: digest}}))
        elif "/~" in item:
            _setup(tmp, item.replace("/~", "/!"))
            (tmp / item.split("/~")[0] / "scores.csv").write_text("date\n2024-01-01\n")
        elif "/!" in item:
            name, foreign = item.split("/!")
            (tmp / name).mkdir()
            digest = hashlib.sha256(b"date\n").hexdigest()
            (tmp / name / MARKER).write_text(json.dumps(
                {"velkor_export": 1, "format": "csv", "files": {"scores": "scores.csv"},
                 "sha256": {"scores.csv": digest}}))
            if "/" in foreign:  # a folder under a listed name, holding a file
                (tmp / name / foreign).parent.mkdir(parents=True)
            else:
                (tmp / name / "scores.csv").write_text("date\n")
            if foreign:
                (tmp / name / foreign).write_text("mine\n")
        elif item.endswith("/"):
            (tmp / item).mkdir(parents=True, exist_ok=True)
        else:
            (tmp / item).parent.mkdir(parents=True, exist_ok=True)
            (tmp / item).write_text("x\n")


REFUSED = [
    # (case, files, inputs, outputs, words in the message)
    ("history as export", "in.csv", ["in.csv"], [("export", "in.csv")],
     ["export in.csv", "input in.csv"]),
    ("input db as store", "in.db", ["in.db"], [("store", "in.db")],
     ["store in.db", "input in.db"]),
    ("store as sqlite URL", "in.db", ["in.db"], [("store", "sqlite:///{tmp}/in.db")],
     ["input in.db"]),
    ("initial scores as export", "h.csv init.csv", [("reviews", "h.csv"),
     ("initial scores", "init.csv")], [("export", "init.csv")],
     ["export init.csv", "initial scores init.csv"]),
    ("plot over the history", "in.csv", ["in.csv"], [("store", "o.sqlite"), ("plot", "in.csv")],
     ["plot in.csv", "input in.csv"]),
    ("plot over the store", "", ["in.csv"], [("store", "same.sqlite"), ("plot", "same.sqlite")],
     ["plot same.sqlite", "store same.sqlite"]),
    ("plot over the existing store", "same.sqlite", [],
     [("store", "same.sqlite"), ("plot", "same.sqlite")], ["plot same.sqlite"]),
    ("symlink to the input", "in.csv ln.png->in.csv", ["in.csv"], [("plot", "ln.png")],
     ["plot ln.png", "input in.csv"]),
    ("hard link of the input", "in.db hard.db=>in.db", ["in.db"], [("store", "hard.db")],
     ["store hard.db", "input in.db"]),
    ("input through a folder link", "d/ d/in.db e->d", ["e/in.db"], [("store", "d/in.db")],
     ["input e/in.db"]),
    ("input inside the export", "out.csv/! ", ["out.csv/scores.csv"], [("export", "out.csv")],
     ["input out.csv/scores.csv", "inside", "export out.csv"]),
    ("plot inside the export", "", [], [("export", "out.csv"), ("plot", "out.csv/p.png")],
     ["plot out.csv/p.png", "inside"]),
    ("store is a folder", "existing_dir/", [], [("store", "existing_dir")], ["is a folder"]),
    ("store given as a folder", "existing_dir/", [], [("store", "existing_dir/")],
     ["names a folder"]),
    ("new folder as store", "", [], [("store", "new_dir/")], ["names a folder"]),
    ("plot is a folder", "p.png/", [], [("plot", "p.png")], ["is a folder"]),
    ("export over a foreign folder", "out.csv/", [], [("export", "out.csv")],
     ["not an export"]),
    ("export over a folder with a foreign file", "out.csv/!notes.txt", [],
     [("export", "out.csv")], ["notes.txt", "did not write"]),
    ("export over a folder under a listed name", "out.csv/!scores.csv/notes.txt", [],
     [("export", "out.csv")], ["folder 'scores.csv'", "did not write"]),
    # A marker is only a file: it shows nothing to be the tool's.
    ("export over a planted marker", "out.csv/?thesis.docx", [], [("export", "out.csv")],
     ["'thesis.docx'", "did not write"]),
    ("export over an export changed since", "out.csv/~", [], [("export", "out.csv")],
     ["'scores.csv'", "changed since velkor-replay wrote it"]),
    ("export over a file", "out.csv", [], [("export", "out.csv")], ["is a file"]),
    ("FIFO as store", "pipe|", [], [("store", "pipe")], ["FIFO"]),
    ("FIFO as plot", "pipe|", [], [("plot", "pipe")], ["FIFO"]),
    ("device as plot", "null%", [], [("plot", "null")], ["device"]),
    ("link to a device as store", "null% ln->null", [], [("store", "ln")], ["device"]),
    ("parent is a file", "f", [], [("plot", "f/p.png")], ["not a folder"]),
]


@pytest.mark.parametrize("case,spec,inputs,outputs,words", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_paths(tmp_path, monkeypatch, case, spec, inputs, outputs, words):
    if "%" in spec and os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    monkeypatch.chdir(tmp_path)
    _setup(tmp_path, spec)
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    outputs = [(r, p.format(tmp=tmp_path)) for r, p in outputs]
    with pytest.raises(UsageError) as info:
        check_paths(inputs, outputs)
    for word in words:
        assert word in str(info.value)
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


ACCEPTED = [
    # (case, files, inputs, outputs, {role: path written, relative to tmp})
    ("new store and plot", "in.csv", ["in.csv"], [("store", "o.sqlite"), ("plot", "o.png")],
     {"store": "o.sqlite", "plot": "o.png"}),
    ("an input named like an old export sibling", "hist.changes.csv", ["hist.changes.csv"],
     [("export", "hist.csv")], {"export": "hist.csv"}),
    ("export over the tool's export", "out.csv/!", [], [("export", "out.csv/")],
     {"export": "out.csv"}),
    ("symlink as output", "real.png ln.png->real.png", [], [("plot", "ln.png")],
     {"plot": "real.png"}),
    ("dangling symlink as output", "ln.png->sub/real.png", [], [("plot", "ln.png")],
     {"plot": "sub/real.png"}),
    ("stdin, frames and server URLs skipped", "", ["-", object(), "postgresql://h/db"],
     [("store", "postgresql://u:pw@h/db"), ("plot", "p.png")], {"plot": "p.png"}),
    ("sqlite URL", "", [], [("store", "sqlite:///s.sqlite")], {"store": "s.sqlite"}),
]


@pytest.mark.parametrize("case,spec,inputs,outputs,expected", ACCEPTED,
                         ids=[c[0] for c in ACCEPTED])
def test_accepted_paths(tmp_path, monkeypatch, case, spec, inputs, outputs, expected):
    monkeypatch.chdir(tmp_path)
    _setup(tmp_path, spec)
    got = check_paths(inputs, outputs)
    real = os.path.realpath(tmp_path)
    assert got == {role: os.path.join(real, p) for role, p in expected.items()}


# --------------------------------------------------------------------------- single files


def test_atomic_file_keeps_link_mode_and_owner(tmp_path):
    real = tmp_path / "real.png"
    real.write_bytes(b"old")
    os.chmod(real, 0o600)
    owner = (os.stat(real).st_uid, os.stat(real).st_gid)
    if os.geteuid() == 0:
        os.chown(real, 12345, 23456)
        owner = (12345, 23456)
    link = tmp_path / "ln.png"
    link.symlink_to("real.png")
    target = check_paths([], [("plot", link)])["plot"]
    with atomic_file(target) as tmp:
        assert tmp.endswith(".png") and os.path.dirname(tmp) == str(tmp_path)
        pathlib.Path(tmp).write_bytes(b"new")
        assert real.read_bytes() == b"old"
    assert link.is_symlink() and os.readlink(link) == "real.png"
    assert real.read_bytes() == b"new"
    st = os.stat(real)
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert (st.st_uid, st.st_gid) == owner
    assert stray(tmp_path) == []


def test_atomic_file_new_file_and_dangling_link(tmp_path):
    link = tmp_path / "ln.png"
    link.symlink_to("sub/real.png")
    old = os.umask(0o027)
    try:
        with atomic_file(check_paths([], [("plot", link)])["plot"]) as tmp:
            pathlib.Path(tmp).write_bytes(b"new")
    finally:
        os.umask(old)
    assert link.is_symlink() and (tmp_path / "sub" / "real.png").read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(tmp_path / "sub" / "real.png").st_mode) == 0o640


def test_failed_write_leaves_everything(tmp_path):
    (tmp_path / "p.png").write_bytes(b"old")
    with pytest.raises(RuntimeError), atomic_file(tmp_path / "p.png") as tmp:
        pathlib.Path(tmp).write_bytes(b"half")
        raise RuntimeError("drawing failed")
    assert (tmp_path / "p.png").read_bytes() == b"old"
    # a folder made for the output goes too
    with pytest.raises(RuntimeError), atomic_file(tmp_path / "a" / "b" / "p.png"):
        raise RuntimeError("drawing failed")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.png"]


def test_folder_in_the_way_of_the_rename(tmp_path):
    """A folder that appears at the target while the run writes: the rename fails,
    the folder and what is in it stay, nothing of the run is left."""
    target = tmp_path / "p.png"
    with pytest.raises(StoreError, match="folder"):
        with Pending() as pending:
            pathlib.Path(pending.file(target)).write_bytes(b"new")
            target.mkdir()
            (target / "keep.txt").write_text("mine")
    assert (target / "keep.txt").read_text() == "mine"
    assert stray(tmp_path) == []


def test_pending_commits_all_or_discards_all(tmp_path):
    a, b = tmp_path / "a.png", tmp_path / "b.png"
    a.write_bytes(b"old a")
    with pytest.raises(KeyboardInterrupt):
        with Pending() as pending:
            pathlib.Path(pending.file(a)).write_bytes(b"new a")
            pathlib.Path(pending.file(b)).write_bytes(b"new b")
            raise KeyboardInterrupt
    assert a.read_bytes() == b"old a" and not b.exists() and stray(tmp_path) == []
    with Pending() as pending:
        pathlib.Path(pending.file(a)).write_bytes(b"new a")
        pathlib.Path(pending.file(b)).write_bytes(b"new b")
    assert (a.read_bytes(), b.read_bytes()) == (b"new a", b"new b")


def test_leftovers_of_dead_runs_are_removed(tmp_path):
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    pid = int(dead.stdout)
    names = {
        f".p.png.velkor-tmp-{pid}-0123abcd.png": "dead",
        f".out.csv.velkor-tmp-{pid}-0123abcd": "dead folder",
        f".p.png.velkor-tmp-{os.getpid()}-0123abcd.png": "alive (this process)",
        f".p.png.velkor-tmp-{pid}-xyz.png": "not ours",
        "p.png.tmp": "not ours",
    }
    for name, what in names.items():
        if "folder" in what:
            (tmp_path / name).mkdir()
            (tmp_path / name / "scores.csv").write_text("x")
        else:
            (tmp_path / name).write_text(what)
    removed = clean_leftovers(tmp_path / "p.png")
    assert sorted(os.path.basename(p) for p in removed) == sorted(
        n for n, w in names.items() if w.startswith("dead"))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        n for n, w in names.items() if not w.startswith("dead"))


# --------------------------------------------------------------------------- exports


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_export_layout_and_contents(tmp_path, tables, fmt):
    target = tmp_path / f"out.{fmt}"
    paths = write_export(target, tables, with_organisation=False)
    assert sorted(os.listdir(target)) == sorted(
        [MARKER] + [f"{t}.{fmt}" for t in ("scores", "changes", "members", "dates",
                                           "exploded")])
    assert paths == {t: str(target / f"{t}.{fmt}") for t in exports.TABLE_NAMES}
    marker = json.loads((target / MARKER).read_text())
    assert marker["format"] == fmt and marker["files"]["scores"] == f"scores.{fmt}"
    for name, table in tables.items():
        expected = table.drop_columns(["organisation_id"])
        if fmt == "parquet":
            got = pq.read_table(paths[name])
        else:
            got = pacsv.read_csv(paths[name], convert_options=pacsv.ConvertOptions(
                column_types=expected.schema))
        assert got.schema.names == expected.schema.names
        assert float_bits(got) == float_bits(expected), name
        assert got.drop_columns(list(float_bits(got))).equals(
            expected.drop_columns(list(float_bits(expected)))), name
    assert stray(tmp_path) == []


def test_csv_floats_are_repr_and_text_quoted_only_when_needed(tmp_path):
    values = [0.1, -0.0, 0.0, 1e-05, 1e-07, 1e16, 1e15, 2.0, 5e-324, 1.7976931348623157e308,
              float("nan"), float("inf"), -float("inf"), 123.456]
    n = len(values)
    orgs = ["", "a,b", 'say "hi"', "plain"] + ["x"] * (n - 4)
    members = pa.table({
        "organisation_id": orgs, "to_member_id": range(n), "rank": range(n),
        "date": pa.array([0] * n, pa.int32()).cast(pa.date32()),
        "skill": values, "teamwork": values, "aggregate": values,
        "updates": [0] * n, "initial": [0] * n,
        "skill_trend": [0] * n, "teamwork_trend": [0] * n, "aggregate_trend": [0] * n})
    write_export(tmp_path / "o.csv", {"members": members})
    lines = (tmp_path / "o.csv" / "members.csv").read_text().splitlines()
    assert lines[0].startswith("organisation_id,to_member_id,rank,date,skill,")
    # Rows without a text that needs quotes are written unquoted.
    assert lines[1] == ",0,0,1970-01-01,0.1,0.1,0.1,0,0,0,0,0"
    # A text that needs quotes is quoted alone: the floats' text of its row is not.
    assert lines[2] == '"a,b",1,1,1970-01-01,-0.0,-0.0,-0.0,0,0,0,0,0'
    assert lines[3] == '"say ""hi""",2,2,1970-01-01,0.0,0.0,0.0,0,0,0,0,0'
    assert lines[4] == "plain,3,3,1970-01-01,1e-05,1e-05,1e-05,0,0,0,0,0"
    assert lines[-1] == "x,13,13,1970-01-01,123.456,123.456,123.456,0,0,0,0,0"
    back = pacsv.read_csv(tmp_path / "o.csv" / "members.csv",
                          convert_options=pacsv.ConvertOptions(
                              column_types={"skill": pa.string(), "organisation_id": pa.string()},
                              strings_can_be_null=False))
    assert back.column("organisation_id").to_pylist() == orgs
    texts = back.column("skill").to_pylist()
    assert texts == [repr(v) for v in values]
    assert [struct.pack("<d", float(t)) for t in texts] == [struct.pack("<d", v)
                                                           for v in values]


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_streamed_export_equals_whole_tables(tmp_path, fmt):
    """The ExportSink fed date by date (two organisations) writes what write_export
    writes from the whole tables, byte for byte."""
    orgs = ("a", "b")
    settings = Settings(bounds=dict(BOUNDS))
    table = reviews_table(history(5, organisations=orgs, dates=8))
    collected = CollectingSink()
    with Export(tmp_path / f"s.{fmt}", exploded=True) as ex:
        sink = ex.sink()
        members = []
        for org in orgs:
            part = table.filter(pa.compute.equal(table.column("organisation_id"), org))
            for s in (sink, collected):
                summary = replay_organisation(part, OrgState.start(org, settings), settings,
                                              s, exploded=True)
            sink.members(summary.members)
            members.append(summary.members)
    whole = collected.tables()
    whole["members"] = pa.concat_tables(members)
    write_export(tmp_path / f"w.{fmt}", whole)
    streamed, written = export_state(tmp_path / f"s.{fmt}"), export_state(tmp_path / f"w.{fmt}")
    assert streamed is not None and written is not None
    if fmt == "parquet":  # compare the data (the files differ in row-group layout only)
        for name in streamed:
            if name != MARKER:
                assert pq.read_table(tmp_path / f"s.{fmt}" / name).equals(
                    pq.read_table(tmp_path / f"w.{fmt}" / name)), name
    else:
        assert streamed == written


def test_parquet_row_groups_hold_whole_dates(tmp_path, monkeypatch, tables):
    monkeypatch.setattr(exports, "ROW_GROUP_ROWS", 8)
    paths = write_export(tmp_path / "o.parquet", tables, with_organisation=False)
    scores = tables["scores"]
    per_date = pa.TableGroupBy(scores, "date").aggregate([("to_member_id", "count")])
    largest = max(per_date.column("to_member_id_count").to_pylist())
    f = pq.ParquetFile(paths["scores"])
    assert f.metadata.num_row_groups > 1
    last = None
    for g in range(f.metadata.num_row_groups):
        group = f.read_row_group(g)
        assert group.num_rows < 8 + largest
        days = group.column("date").to_pylist()
        assert last is None or days[0] > last  # no date split across groups
        last = days[-1]


def test_export_replaced_entirely_keeping_modes(tmp_path, tables):
    target = tmp_path / "out.csv"
    write_export(target, tables)
    os.chmod(target, 0o750)
    os.chmod(target / "scores.csv", 0o600)
    if os.geteuid() == 0:
        os.chown(target / "scores.csv", 12345, 23456)
    before = os.stat(target / "scores.csv")
    smaller = dict(tables, exploded=None)
    smaller["scores"] = tables["scores"].slice(0, 3)
    write_export(target, smaller)
    assert sorted(os.listdir(target)) == sorted(
        [MARKER, "scores.csv", "changes.csv", "members.csv", "dates.csv"])
    assert len((target / "scores.csv").read_text().splitlines()) == 4
    st = os.stat(target / "scores.csv")
    assert stat.S_IMODE(st.st_mode) == 0o600 and (st.st_uid, st.st_gid) == (
        before.st_uid, before.st_gid)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o750
    assert stray(tmp_path) == []


@pytest.mark.parametrize("swap", ["exchange", "two renames"])
def test_failed_export_keeps_the_old_one(tmp_path, monkeypatch, tables, swap):
    if swap == "two renames":
        monkeypatch.setattr(files, "exchange", lambda a, b: False)
    target = tmp_path / "out.parquet"
    write_export(target, tables)
    old = export_state(target)
    calls = {"n": 0}
    real_write = exports.Export.write

    def failing(self, *args, **kwargs):
        calls["n"] += 1
        if calls["n"] == 3:
            raise OSError(28, "No space left on device")
        return real_write(self, *args, **kwargs)

    monkeypatch.setattr(exports.Export, "write", failing)
    with pytest.raises(OSError):
        write_export(target, tables)
    assert export_state(target) == old and stray(tmp_path) == []
    monkeypatch.setattr(exports.Export, "write", real_write)
    # a folder that stopped being the tool's before the swap is not replaced
    with Export(target, exploded=True) as ex:
        (target / "notes.txt").write_text("mine")
        with pytest.raises(UsageError, match="notes.txt"):
            ex.commit()
    assert (target / "notes.txt").read_text() == "mine" and stray(tmp_path) == []
    (target / "notes.txt").unlink()
    write_export(target, dict(tables, exploded=None))
    assert "exploded.parquet" not in os.listdir(target) and stray(tmp_path) == []


# --------------------------------------------------------------------------- killed exports

_KILL_SCRIPT = textwrap.dedent("""
    import os, signal, sys
    sys.path[:0] = [{python!r}, {tests!r}]
    import pyarrow.parquet as pq
    from velkor_replay import exports, files
    point = sys.argv[2]

    def die():
        os.kill(os.getpid(), signal.SIGKILL)

    if point == "writing":
        n = [0]
        real = exports.Export.write
        def write(self, *a, **k):
            n[0] += 1
            if n[0] == 4:
                die()
            return real(self, *a, **k)
        exports.Export.write = write
    elif point == "before swap":
        files.exchange = lambda a, b: die()
    elif point == "after swap":
        real_remove = files._remove
        def remove(path):
            if ".velkor-" in path:
                die()
            return real_remove(path)
        files._remove = remove
    elif point == "between renames":
        files.exchange = lambda a, b: False
        real_rename = os.rename
        def rename(a, b):
            if ".velkor-old-" not in str(b):
                die()
            return real_rename(a, b)
        files.os.rename = rename
    from test_files import replayed
    exports.write_export(sys.argv[1], replayed(seed=11))
""")


@pytest.mark.parametrize("point,after", [("writing", "old"), ("before swap", "old"),
                                         ("after swap", "new"), ("between renames", "old")])
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_sigkill_during_export(tmp_path, fmt, point, after):
    target = tmp_path / f"out.{fmt}"
    write_export(tmp_path / f"new.{fmt}", replayed(seed=11))
    new = export_state(tmp_path / f"new.{fmt}")
    write_export(target, replayed(seed=3))
    old = export_state(target)
    script = tmp_path / "kill.py"
    script.write_text(_KILL_SCRIPT.format(python=str(ROOT / "python"),
                                          tests=str(ROOT / "tests" / "tool")))
    proc = subprocess.run([sys.executable, str(script), str(target), point],
                          capture_output=True, text=True)
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    state = export_state(target)
    assert state in (old, new, None)
    clean_leftovers(target)  # what the next run does first
    state = export_state(target)
    strip = {MARKER}
    pick = {"old": old, "new": new}[after]
    assert state is not None and {k: v for k, v in state.items() if k not in strip} == {
        k: v for k, v in pick.items() if k not in strip}
    assert stray(tmp_path) == []


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_export_of_a_replay_result(tmp_path, fmt):
    from velkor_replay.api import replay

    result = replay(str(ROOT / "data" / "sample_reviews.csv"),
                    str(ROOT / "data" / "sample_initial_scores.csv"), bounds=dict(BOUNDS))
    paths = exports.export_result(result, tmp_path / f"r.{fmt}")
    members = (pq.read_table(paths["members"]) if fmt == "parquet"
               else pacsv.read_csv(paths["members"]))
    assert "organisation_id" not in members.column_names  # the sample has no such column
    assert members.num_rows == result.members.num_rows
    assert float_bits(members.select(["skill", "teamwork", "aggregate"])) == float_bits(
        result.members.select(["skill", "teamwork", "aggregate"]))
    marker = json.loads((tmp_path / f"r.{fmt}" / MARKER).read_text())
    assert marker["settings"]["rank_by"] == "aggregate"


CLI_REFUSED = [
    # (case, files, arguments after the history, words)
    ("history as output", "", ["-o", "in.csv"], "history in.csv"),
    ("initial scores as output", "", ["--initial-scores", "init.csv", "-o", "init.csv"],
     "initial scores init.csv"),
    ("plot over the history", "", ["-o", "o.sqlite", "--plot", "in.csv"], "plot in.csv"),
    ("plot over the store", "", ["-o", "same.sqlite", "--plot", "same.sqlite"],
     "store same.sqlite"),
    ("existing folder", "existing_dir/", ["-o", "existing_dir"], "is a folder"),
    ("existing folder, slash", "existing_dir/", ["-o", "existing_dir/"], "names a folder"),
    ("FIFO", "pipe|", ["-o", "pipe"], "FIFO"),
    ("foreign folder as export", "out.csv/", ["-o", "out.csv"], "not an export"),
]


@pytest.mark.parametrize("case,spec,args,words", CLI_REFUSED, ids=[c[0] for c in CLI_REFUSED])
def test_cli_refuses_before_writing(tmp_path, case, spec, args, words):
    import shutil

    shutil.copy(ROOT / "data" / "sample_reviews.csv", tmp_path / "in.csv")
    shutil.copy(ROOT / "data" / "sample_initial_scores.csv", tmp_path / "init.csv")
    _setup(tmp_path, spec)
    before = {p.name: (p.read_bytes() if p.is_file() else None) for p in tmp_path.iterdir()}
    proc = subprocess.run([sys.executable, "-m", "velkor_replay", "in.csv", "--bounds", "0",
                           "100", *args], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(ROOT / "python")), timeout=120)
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.startswith("velkor-replay: error: ") and words in proc.stderr
    assert proc.stderr.count("\n") == 1
    assert {p.name: (p.read_bytes() if p.is_file() else None)
            for p in tmp_path.iterdir()} == before


def test_cli_export_replaced_and_old_sibling_kept(tmp_path):
    """``-o hist.csv`` writes the folder hist.csv/; an input named like an old-style
    sibling (hist.changes.csv) is read and left alone; a rerun replaces the export."""
    import shutil

    shutil.copy(ROOT / "data" / "sample_reviews.csv", tmp_path / "hist.changes.csv")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    run = [sys.executable, "-m", "velkor_replay", "hist.changes.csv", "--bounds", "0", "100",
           "-o", "hist.csv", "-q"]
    for extra in ([], ["--exploded"], []):
        proc = subprocess.run(run + extra, cwd=tmp_path, capture_output=True, text=True,
                              env=env, timeout=120)
        assert proc.returncode == 0, proc.stderr
        names = sorted(os.listdir(tmp_path / "hist.csv"))
        assert ("exploded.csv" in names) == bool(extra)
    assert (tmp_path / "hist.changes.csv").read_bytes() == (
        ROOT / "data" / "sample_reviews.csv").read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["hist.changes.csv", "hist.csv"]

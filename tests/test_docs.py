"""The examples of README.md and docs/replay.md run as written.

Every fenced block of these files is taken:

- ```python blocks run as a script in a fresh interpreter;
- ```sh blocks run line by line (a line ending in a backslash goes on), but
  only the lines that run the replay tool (`velkor-replay ...` or
  `python -m velkor_replay ...`, perhaps after VAR=value settings or in a
  pipe); setup commands such as ./run, pip install or sqlite3 are left alone;
- every other block (```text shows output) is not run.

Each block runs in a temporary folder holding a copy of data/, so that the
examples' relative paths (data/sample_reviews.csv, out/...) work, with the
working copy's python/ first on PYTHONPATH and a `velkor-replay` and a `python`
of this interpreter first on PATH.  A command must exit with 0.

A block that is not meant to run (a target on a server, a file of the
reader's own, a command shown failing) says so with the HTML comment
`<!-- not run -->` on the line before its opening fence.  A command line that
names a PostgreSQL URL or a Dask scheduler is not run either: there is no
server here.
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

# The examples run the replay tool (pyarrow, numpy, pandas), which the
# sanitizer run of the suite leaves to the plain run.
pytestmark = pytest.mark.skipif(os.environ.get("VELKOR_SANITIZER") == "1",
                                reason="the docs' examples run in the plain test run")

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = [ROOT / "README.md", ROOT / "docs" / "replay.md"]
OPT_OUT = "<!-- not run -->"
TOOL_COMMAND = re.compile(r"(^|[|;&]\s*|^(\w+=\S*\s+)+)(velkor-replay|python3? -m velkor_replay)(\s|$)")
NEEDS_A_SERVER = re.compile(r"postgres(ql)?://|--scheduler\b")
TIMEOUT = 240


def fenced_blocks(path: pathlib.Path):
    """(language, first line number of the body, body, opted out) of every fenced block."""
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        m = re.match(r"^(\s*)```\s*([\w+-]*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        indent, lang = m.group(1), m.group(2).lower()
        j = i - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        opted_out = j >= 0 and lines[j].strip() == OPT_OUT
        body = []
        k = i + 1
        while k < len(lines) and not re.match(r"^\s*```\s*$", lines[k]):
            body.append(lines[k][len(indent):] if lines[k].startswith(indent) else lines[k])
            k += 1
        blocks.append((lang, i + 2, "\n".join(body) + "\n", opted_out))
        i = k + 1
    return blocks


def shell_commands(body: str):
    """The logical lines of a shell block (continuations joined), without comments."""
    commands, current = [], ""
    for line in body.splitlines():
        if line.rstrip().endswith("\\"):
            current += line.rstrip()[:-1] + " "
            continue
        current += line
        text = current.strip()
        current = ""
        if text and not text.startswith("#"):
            commands.append(text)
    if current.strip():
        commands.append(current.strip())
    return commands


def runs_the_tool(command: str) -> bool:
    return bool(TOOL_COMMAND.search(command)) and not NEEDS_A_SERVER.search(command)


def _cases():
    cases = []
    for path in DOCS:
        if not path.exists():
            continue
        for lang, line, body, opted_out in fenced_blocks(path):
            if lang not in ("python", "py", "sh", "bash", "shell", "console") or opted_out:
                continue
            if lang in ("python", "py"):
                cases.append(pytest.param("python", body, id=f"{path.name}:{line}"))
            elif any(runs_the_tool(c) for c in shell_commands(body)):
                cases.append(pytest.param("sh", body, id=f"{path.name}:{line}"))
    return cases


@pytest.fixture
def workdir(tmp_path):
    """A folder with a copy of data/, a python and a velkor-replay of this interpreter on PATH."""
    shutil.copytree(ROOT / "data", tmp_path / "data")
    bin_dir = tmp_path / ".bin"
    bin_dir.mkdir()
    for name in ("python", "python3"):
        (bin_dir / name).symlink_to(sys.executable)
    tool = bin_dir / "velkor-replay"
    tool.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m velkor_replay "$@"\n')
    tool.chmod(0o755)
    env = dict(os.environ)
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), str(ROOT)] +
                                        ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env.pop("CI", None)  # the tool's progress display is judged elsewhere
    return tmp_path, env


def _run(args, cwd, env):
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=TIMEOUT)


def _explain(what, proc):
    return f"{what} exited with {proc.returncode}\n--- stdout\n{proc.stdout[-3000:]}\n--- stderr\n{proc.stderr[-3000:]}"


def test_the_docs_have_examples_to_run():
    # The extractor finds the examples: a change of fence style would
    # otherwise silently run nothing.
    ids = [c.id for c in _cases()]
    assert any(i.startswith("README.md") for i in ids), ids
    assert any(i.startswith("replay.md") for i in ids), ids


def test_extractor_honours_the_opt_out_and_continuations(tmp_path):
    doc = tmp_path / "doc.md"
    doc.write_text(textwrap.dedent("""\
        ```sh
        velkor-replay a.csv \\
            -o b.sqlite   # a comment
        pip install velkor
        ```

        <!-- not run -->
        ```python
        raise SystemExit(1)
        ```
        ```text
        velkor-replay output
        ```
        """))
    blocks = fenced_blocks(doc)
    assert [(b[0], b[1], b[3]) for b in blocks] == [("sh", 2, False), ("python", 9, True), ("text", 12, False)]
    commands = shell_commands(blocks[0][2])
    assert commands == ["velkor-replay a.csv      -o b.sqlite   # a comment", "pip install velkor"]
    assert [runs_the_tool(c) for c in commands] == [True, False]
    assert runs_the_tool("VELKOR_X=1 python -m velkor_replay x.csv")
    assert not runs_the_tool("velkor-replay x.csv -o postgresql://u@h/db")


@pytest.mark.parametrize(("lang", "body"), _cases())
def test_doc_example_runs(lang, body, workdir):
    cwd, env = workdir
    if lang == "python":
        script = cwd / "example.py"
        script.write_text(body, encoding="utf-8")
        proc = _run([sys.executable, str(script)], cwd, env)
        assert proc.returncode == 0, _explain("the example", proc)
        return
    for command in shell_commands(body):
        if not runs_the_tool(command):
            continue
        proc = _run(["bash", "-c", "set -o pipefail; " + command], cwd, env)
        assert proc.returncode == 0, _explain(repr(command), proc)


def test_module_help(workdir):
    cwd, env = workdir
    proc = _run([sys.executable, "-m", "velkor_replay", "--help"], cwd, env)
    assert proc.returncode == 0, _explain("--help", proc)
    assert proc.stdout.startswith("usage: "), proc.stdout
    for option in ("--initial-scores", "--bounds", "--append", "--organisation"):
        assert option in proc.stdout, option


def test_module_replays_the_sample_into_a_store(workdir):
    import sqlite3

    cwd, env = workdir
    proc = _run([sys.executable, "-m", "velkor_replay", "data/sample_reviews.csv",
                 "--initial-scores", "data/sample_initial_scores.csv", "--bounds", "0", "100",
                 "-o", "out.sqlite", "--no-progress"], cwd, env)
    assert proc.returncode == 0, _explain("the replay", proc)
    with open(cwd / "data" / "sample_reviews.csv", encoding="utf-8") as f:
        header = f.readline().strip().split(",")
        rows = [dict(zip(header, line.strip().split(","))) for line in f if line.strip()]
    with sqlite3.connect(cwd / "out.sqlite") as con:
        stored = con.execute("SELECT COUNT(*) FROM velkor_reviews").fetchone()[0]
        dates = [d for (d,) in con.execute("SELECT date FROM velkor_dates ORDER BY date")]
        members = con.execute("SELECT to_member_id, rank FROM velkor_members ORDER BY rank").fetchall()
    with open(cwd / "data" / "sample_initial_scores.csv", encoding="utf-8") as f:
        column = f.readline().strip().split(",").index("to_member_id")
        initial = {line.split(",")[column] for line in f if line.strip()}
    assert stored == len(rows)
    assert dates == sorted({r["date"] for r in rows})
    assert sorted(str(m) for m, _ in members) == sorted({r["to_member_id"] for r in rows} | initial)
    assert [rank for _, rank in members] == list(range(1, len(members) + 1))

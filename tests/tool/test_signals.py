"""SIGTERM is handled like Ctrl-C: one line, exit 143 (130 for Ctrl-C), no traceback,
nothing left behind, and what was in place before the run is as it was."""

from __future__ import annotations

import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Callable
from typing import Any

import pytest
from conftest import ROOT, wait_for_handlers

from velkor_replay import files
from velkor_replay.files import Pending
from velkor_replay.signals import (Interrupted, exit_status, hold, interrupt_message,
                                   interruptible, late_signal)

PYTHON = str(ROOT / "python")

# The handlers under test are set by each test itself, whatever the suite was started with.
pytestmark = pytest.mark.usefixtures("default_sigint")


def stray(folder: pathlib.Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*")
                  if ".velkor-" in p.name)


@pytest.mark.parametrize("exc,status,words", [
    (Interrupted(signal.SIGTERM), 143, "SIGTERM"),
    (KeyboardInterrupt(), 130, "Ctrl-C"),
])
def test_status_and_message(exc, status, words):
    assert exit_status(exc) == status
    message = interrupt_message(exc)
    assert words in message and "\n" not in message
    assert isinstance(exc, KeyboardInterrupt)


@pytest.mark.parametrize("signum,raised", [(signal.SIGTERM, Interrupted),
                                           (signal.SIGINT, KeyboardInterrupt)])
def test_signal_raises_and_temps_go(tmp_path, signum, raised):
    before = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
    target = tmp_path / "p.png"
    target.write_bytes(b"old")
    with pytest.raises(raised) as info:
        with interruptible():
            pending = Pending()
            pathlib.Path(pending.file(target)).write_bytes(b"half")
            os.kill(os.getpid(), signum)
            time.sleep(5)  # the handler raises before this ends
    assert exit_status(info.value) == 128 + signum
    assert target.read_bytes() == b"old" and stray(tmp_path) == []
    assert {s: signal.getsignal(s) for s in before} == before


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_after_hold_is_noted_not_raised(signum):
    before = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
    with interruptible():
        hold()
        os.kill(os.getpid(), signum)
        os.kill(os.getpid(), signal.SIGTERM)  # only the first is kept
        time.sleep(0.05)
        assert late_signal() == signum
    assert late_signal() is None
    assert {s: signal.getsignal(s) for s in before} == before


class _Collected:
    """An object whose end (a weak reference's callback, or its ``__del__``) is where the
    signal comes: the handler runs inside code whose exception Python cannot pass on."""

    def __del__(self):
        if getattr(self, "in_del", False):
            _signal_here(self.signum)


def _signal_here(signum):
    os.kill(os.getpid(), signum)
    for _ in range(100):   # the handler runs at the loop's next turn, in here
        pass


@pytest.mark.parametrize("signum,raised", [(signal.SIGTERM, Interrupted),
                                           (signal.SIGINT, KeyboardInterrupt)])
@pytest.mark.parametrize("where", ["weak reference callback", "__del__"])
def test_a_signal_where_its_exception_cannot_be_passed_on_still_stops(capfd, signum, raised,
                                                                     where):
    # Raised inside a weak reference's callback or a __del__ (which a garbage collection
    # runs anywhere), the exception would be printed ("Exception ignored in ...") and
    # lost, and the run would go on: it is raised again at the next point of the run.
    import weakref

    thing = _Collected()
    thing.signum, thing.in_del = signum, where == "__del__"
    ref = weakref.ref(thing, lambda r: _signal_here(signum)) if where != "__del__" else None
    with pytest.raises(raised):
        with interruptible():
            del thing
            for _ in range(200):
                time.sleep(0.005)
    assert ref is None or ref() is None
    assert capfd.readouterr().err == ""


def test_outside_the_main_thread_only_cleans_up(tmp_path):
    seen = []
    before = signal.getsignal(signal.SIGTERM)

    def work():
        try:
            with interruptible():
                pathlib.Path(Pending().file(tmp_path / "p.png")).write_bytes(b"x")
                raise RuntimeError("failed")
        except RuntimeError as exc:
            seen.append(exc)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert len(seen) == 1 and stray(tmp_path) == []
    assert signal.getsignal(signal.SIGTERM) is before


def test_a_signal_while_the_read_ahead_thread_starts(monkeypatch):
    # A signal raised while the reader's thread starts (inside Thread.start's wait for
    # it) leaves a thread not started: closing the reader then is no error of its own.
    import io

    from velkor_replay.inputs import csv as csv_input

    def start_cut_short(self):
        raise KeyboardInterrupt

    ahead = csv_input._ReadAhead(io.BytesIO(b"date\n"), 4)
    monkeypatch.setattr(threading.Thread, "start", start_cut_short)
    with pytest.raises(KeyboardInterrupt):
        ahead.piece()
    ahead.close()


_WAIT_SCRIPT = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, {python!r})
    from velkor_replay.files import Pending
    from velkor_replay.signals import exit_status, interrupt_message, interruptible
    try:
        with interruptible():
            with Pending() as pending:
                open(pending.file(sys.argv[1]), "w").write("half")
                print("ready", flush=True)
                time.sleep(60)
    except KeyboardInterrupt as exc:
        print("velkor-replay: error: " + interrupt_message(exc), file=sys.stderr)
        sys.exit(exit_status(exc))
""")


@pytest.mark.parametrize("signum,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_process_stopped_by_signal(tmp_path, signum, status):
    script = tmp_path / "wait.py"
    script.write_text(_WAIT_SCRIPT.format(python=PYTHON))
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen([sys.executable, str(script), str(out / "p.png")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout is not None and proc.stdout.readline() == "ready\n"
    assert stray(out)  # the temporary is there while it waits
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == status
    assert err.count("\n") == 1 and "Traceback" not in err
    assert list(out.iterdir()) == []


# --------------------------------------------------------------------------- the command line


@pytest.fixture(scope="module")
def big_history(tmp_path_factory) -> pathlib.Path:
    """A history whose export with --exploded takes a few seconds (one big reviewer)."""
    folder = tmp_path_factory.mktemp("big")
    subprocess.run([sys.executable, str(ROOT / "scripts" / "generate_sample.py"),
                    "--out", str(folder), "--members", "80", "--years", "1", "--weekly",
                    "--big-reviewer", "1200", "--seed", "7"],
                   check=True, capture_output=True)
    return folder / "sample_reviews.csv"


def _cli(*args: str) -> list[str]:
    return [sys.executable, "-m", "velkor_replay", *args]


@pytest.mark.parametrize("signum,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_cli_stopped_mid_export(tmp_path, big_history, signum, status):
    env = dict(os.environ, PYTHONPATH=PYTHON)
    small = ROOT / "data" / "sample_reviews.csv"
    done = subprocess.run(_cli(str(small), "--bounds", "0", "100", "-o", "out.csv", "-q"),
                          cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    old = {p.name: p.read_bytes() for p in (tmp_path / "out.csv").iterdir()}
    proc = subprocess.Popen(_cli(str(big_history), "--bounds", "0", "100", "-o", "out.csv",
                                 "--exploded", "-q", "--plot", "p.png"),
                            cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None:
        temps = [p for p in tmp_path.iterdir() if p.name.startswith(".out.csv.velkor-tmp-")]
        if temps and (temps[0] / "scores.csv").exists() \
                and (temps[0] / "scores.csv").stat().st_size > 10_000:
            break
        time.sleep(0.02)
    assert proc.poll() is None, "the run ended before it could be stopped"
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status, err
    assert err.startswith("velkor-replay: error: interrupted by ")
    assert err.count("\n") == 1 and "Traceback" not in err
    assert {p.name: p.read_bytes() for p in (tmp_path / "out.csv").iterdir()} == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.csv"]


# --------------------------------------------------------------------------- a signal while saving

class _SignalAfter:
    """A connection whose commit (or COMMIT statement) sends this process SIGTERM
    once it is done: the signal's handler runs as soon as the call returns."""

    def __init__(self, con, fired):
        self._con, self._fired = con, fired

    def __getattr__(self, name):
        return getattr(self._con, name)

    def _signal(self):
        if not self._fired:
            self._fired.append(True)
            os.kill(os.getpid(), signal.SIGTERM)

    def commit(self):
        self._con.commit()
        self._signal()

    def execute(self, query, *args, **kwargs):
        result = self._con.execute(query, *args, **kwargs)
        if query == "COMMIT":
            self._signal()
        return result


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_a_signal_during_the_commit_lets_the_run_finish(request, monkeypatch, tmp_path,
                                                       capsys, kind):
    from conftest import dump

    from velkor_replay import cli
    from velkor_replay.store import postgres, sqlite

    fired: list[bool] = []
    if kind == "sqlite":
        target = str(tmp_path / "store.sqlite")
        module, name = sqlite.sqlite3, "connect"
    else:
        target = request.getfixturevalue("pg_url")
        module, name = postgres.psycopg, "connect"
    real = getattr(module, name)
    monkeypatch.setattr(module, name, lambda *a, **k: _SignalAfter(real(*a, **k), fired))
    sample = ROOT / "data" / "sample_reviews.csv"
    status = cli.main([str(sample), "--bounds", "0", "100", "-q", "-o", target])
    err = capsys.readouterr().err
    monkeypatch.undo()
    assert fired and status == 0, err
    assert err == ("velkor-replay: warning: SIGTERM came while the run was saving its "
                   "results, so it was not stopped: the run is complete\n")
    assert len(dump(target)["velkor_reviews"]) == 3628


def test_a_signal_between_two_renames_lets_both_outputs_land(monkeypatch, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    from velkor_replay import cli

    real = files._move_over
    moved: list[str] = []

    def move_then_signal(tmp, target, *, folder):
        real(tmp, target, folder=folder)
        moved.append(target)
        if len(moved) == 1:
            os.kill(os.getpid(), signal.SIGTERM)

    monkeypatch.setattr(files, "_move_over", move_then_signal)
    sample = ROOT / "data" / "sample_reviews.csv"
    status = cli.main([str(sample), "--bounds", "0", "100", "-q", "-o", str(tmp_path / "out.csv"),
                       "--plot", str(tmp_path / "p.png")])
    err = capsys.readouterr().err
    assert status == 0 and len(moved) == 2 and "warning: SIGTERM came" in err, err
    assert (tmp_path / "out.csv" / "scores.csv").exists() and (tmp_path / "p.png").exists()
    assert stray(tmp_path) == []


# --------------------------------------------------------------------------- a signal after the commit

_COMMITTED_SCRIPT = textwrap.dedent("""
    import contextlib, os, sys
    sys.path.insert(0, {python!r})
    from velkor_replay.store import sqlite
    from velkor_replay.__main__ import main

    real = sqlite.SQLiteBackend.transaction

    @contextlib.contextmanager
    def transaction(self):
        with real(self):
            yield
        os.write({fd}, b"committed\\n")   # the commit is through

    sqlite.SQLiteBackend.transaction = transaction
    sys.argv = ["velkor-replay", *sys.argv[1:]]
    sys.exit(main())
""")


@pytest.mark.parametrize("delay", [0.0, 0.01, 0.03, 0.08])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("command", ["build", "remove"])
def test_a_signal_after_the_commit_never_ends_the_command(tmp_path, signum, delay, command):
    # While the command prints, closes and exits, a late signal is said in the
    # warning (or, once the interpreter tears itself down, ignored): the status
    # is 0 and the store holds the run, never a process killed with its work done,
    # nor an "interrupted" for a run that has committed.
    from conftest import dump

    read_end, write_end = os.pipe()
    script = tmp_path / "committed.py"
    script.write_text(_COMMITTED_SCRIPT.format(python=PYTHON, fd=write_end))
    store = tmp_path / "store.sqlite"
    sample = ROOT / "data" / "sample_reviews.csv"
    args = [str(sample), "--bounds", "0", "100", "-o", str(store)]
    reviews = 3628
    if command == "remove":
        subprocess.run(_cli(*args, "-q"), env=dict(os.environ, PYTHONPATH=PYTHON), check=True)
        args, reviews = ["remove", str(store), "--first", "2024-12-02"], 3292
    proc = subprocess.Popen([sys.executable, str(script), *args], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    os.close(write_end)
    with os.fdopen(read_end) as marks:
        assert marks.readline() == "committed\n"
        time.sleep(delay)
        proc.send_signal(signum)
    _, err = proc.communicate(timeout=60)
    name = "SIGTERM" if signum == signal.SIGTERM else "Ctrl-C (SIGINT)"
    warning = (f"velkor-replay: warning: {name} came while the run was saving its results, "
               "so it was not stopped: the run is complete\n")
    assert proc.returncode == 0, err
    assert err in ("", warning)
    assert len(dump(str(store))["velkor_reviews"]) == reviews


# --------------------------------------------------------------------------- a signal at the start

# The command as installed (velkor_replay.__main__), with a signal sent to itself
# right after its first step, while everything else is still to be imported.
_EARLY_SCRIPT = textwrap.dedent("""\
    import os, sys
    sys.path.insert(0, {python!r})
    import velkor_replay.signals as signals
    first_step = signals.note_from_now
    def first_step_then_signal():
        first_step()
        os.kill(os.getpid(), {signum})
    signals.note_from_now = first_step_then_signal
    from velkor_replay.__main__ import main
    sys.argv = ["velkor-replay", *sys.argv[1:]]
    sys.exit(main())
""")


@pytest.mark.parametrize("signum,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
@pytest.mark.parametrize("args,unchanged", [
    (("SAMPLE", "--bounds", "0", "100", "-o", "store.sqlite"), "; the store and the outputs"),
    (("show", "store.sqlite", "ranking"), ""),
    (("--version",), ""),
], ids=["build", "show", "version"])
def test_a_signal_while_the_command_starts_ends_it_with_one_line(tmp_path, signum, status,
                                                                 args, unchanged):
    # Noted from the first step on, the signal stops the run as soon as one begins
    # (or, where none does, ends the command once it has done): one line, 143 or
    # 130, no traceback, no store made; never a process killed on the spot.
    script = tmp_path / "early.py"
    script.write_text(_EARLY_SCRIPT.format(python=PYTHON, signum=int(signum)))
    words = [str(ROOT / "data" / "sample_reviews.csv") if a == "SAMPLE" else a for a in args]
    done = subprocess.run([sys.executable, str(script), *words], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    name = "SIGTERM" if signum == signal.SIGTERM else "Ctrl-C (SIGINT)"
    assert done.returncode == status, done.stderr
    assert done.stderr.startswith(f"velkor-replay: error: interrupted by {name}{unchanged}")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert not (tmp_path / "store.sqlite").exists()
    assert stray(tmp_path) == []


# The command as ``python -m`` runs it, with a Ctrl-C that meets code run by a string's
# exec (as the definition of a dataclass or a named tuple does, during an import) while it
# reads its input; and, last of all its exit functions, how SIGTERM and SIGINT are handled.
_MODULE_SCRIPT = textwrap.dedent("""\
    import atexit, os, signal, sys

    def last_of_all():   # registered first: the last exit function to run
        ignored = all(signal.getsignal(s) == signal.SIG_IGN for s in (signal.SIGTERM, signal.SIGINT))
        open("AT-EXIT", "w").write("ignored" if ignored else "handled")

    atexit.register(last_of_all)
    sys.path.insert(0, {python!r})
    import velkor_replay.inputs as inputs
    read_history = inputs.read_history

    def read_after_a_ctrl_c(*args, **kwargs):
        if {in_exec!r}:
            exec("import os, signal\\nos.kill(os.getpid(), signal.SIGINT)\\n"
                 "for _ in range(100): pass", {{}})
        return read_history(*args, **kwargs)

    inputs.read_history = read_after_a_ctrl_c
    import velkor_replay.__main__ as command
    forget = command.forget_unhandled_interrupt

    def signal_then_forget():   # the command has returned its status
        if {at_end!r}:
            os.kill(os.getpid(), signal.SIGTERM)
        forget()

    command.forget_unhandled_interrupt = signal_then_forget
    sys.argv = ["velkor-replay", *sys.argv[1:]]
    sys.exit(command.main())
""")


_LATE = ("velkor-replay: warning: SIGTERM came while the run was saving its results, so it "
         "was not stopped: the run is complete")

#: (command, where a signal comes: in a string's exec or once the command has its status,
#:  exit status, standard error)
MODULE_CASES = [
    ("build", "exec", 130, "velkor-replay: error: interrupted by Ctrl-C (SIGINT); the store "
                           "and the outputs are as they were before the run"),
    ("show", None, 0, ""),
    ("verify", None, 0, ""),
    ("remove", None, 0, ""),
    ("remove", "end", 0, _LATE),
    ("show", "end", 143, "velkor-replay: error: interrupted by SIGTERM"),
]


@pytest.mark.parametrize(("command", "moment", "status", "err"), MODULE_CASES)
def test_python_m_ends_with_the_command_s_status(tmp_path, command, moment, status, err):
    # A KeyboardInterrupt that ended a string's exec is taken by CPython for one that
    # nobody caught, and ``python -m`` would then end by SIGINT (-2) after the run's one
    # line; a signal once a run has committed is the warning (never "interrupted"); and
    # once the command has its status, a signal while the interpreter tears itself down
    # would kill it (its handlers back to the defaults): never any of these.
    env = dict(os.environ, PYTHONPATH=PYTHON)
    sample = str(ROOT / "data" / "sample_reviews.csv")
    store = str(tmp_path / "store.sqlite")
    (tmp_path / "vk_module.py").write_text(
        _MODULE_SCRIPT.format(python=PYTHON, in_exec=moment == "exec", at_end=moment == "end"))
    if command != "build":
        subprocess.run(_cli(sample, "--bounds", "0", "100", "-q", "-o", store), env=env,
                       check=True)
    args = {"build": [sample, "--bounds", "0", "100", "-q", "-o", store],
            "show": ["show", store, "ranking"], "verify": ["verify", store],
            "remove": ["remove", store, "--first", "2024-12-02", "-q"]}[command]
    done = subprocess.run([sys.executable, "-m", "vk_module", *args], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (status, err + "\n" if err else ""), done.stderr
    assert os.path.exists(store) == (command != "build")
    assert (tmp_path / "AT-EXIT").read_text() == "ignored"


# --------------------------------------------------------------------------- inside DuckDB

# The command, with the signal sent at one moment inside DuckDB's code: while DuckDB is
# imported (any code of the import raising it writes RAISED: it must wait for the import's
# end), or from another thread while the first read of the store runs a long query.
_DUCKDB_SCRIPT = textwrap.dedent("""\
    import os, sys, threading, time
    sys.path.insert(0, {python!r})
    from velkor_replay.store import duckdb as store_duckdb
    moment, signum = {moment!r}, {signum}
    sent = []

    class Importing:
        def find_spec(self, name, path=None, target=None):
            if name == "duckdb" and moment == "import" and not sent:
                sent.append(1)
                try:
                    os.kill(os.getpid(), signum)
                    time.sleep(0.05)
                except BaseException:
                    open("RAISED", "w").write(name)
                    raise
            return None

    sys.meta_path.insert(0, Importing())
    read = store_duckdb.DuckDBBackend.read

    def read_slowly(self, *args, **kwargs):
        if moment == "query" and not sent:
            sent.append(1)
            threading.Timer(0.3, os.kill, (os.getpid(), signum)).start()
            with self._errors("cannot read the store"):   # seconds, unless interrupted
                self.con.execute("SELECT sum(hash(range)) FROM range(20000000000)").fetchall()
        return read(self, *args, **kwargs)

    store_duckdb.DuckDBBackend.read = read_slowly
    module = store_duckdb._module

    class Connecting:   # DuckDB whose connect() gets the signal while it makes the file
        def __init__(self, duckdb):
            self.duckdb = duckdb

        def __getattr__(self, name):
            return getattr(self.duckdb, name)

        def connect(self, *args, **kwargs):
            if moment == "connect" and not sent:
                sent.append(1)
                os.kill(os.getpid(), signum)
                time.sleep(0.05)
            return self.duckdb.connect(*args, **kwargs)

    store_duckdb._module = lambda: Connecting(module())
    from velkor_replay.__main__ import main
    sys.argv = ["velkor-replay", *sys.argv[1:]]
    sys.exit(main())
""")


@pytest.fixture(scope="module")
def duckdb_store(tmp_path_factory) -> pathlib.Path:
    pytest.importorskip("duckdb")
    store = tmp_path_factory.mktemp("duckdb") / "store.duckdb"
    subprocess.run(_cli(str(ROOT / "data" / "sample_reviews.csv"), "--bounds", "0", "100", "-q",
                        "-o", str(store)), check=True, capture_output=True)
    return store


@pytest.mark.parametrize("signum,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
@pytest.mark.parametrize(("moment", "command"), [
    ("import", "show"), ("query", "show"), ("import", "append"), ("query", "append"),
    ("connect", "build")])
def test_a_signal_inside_duckdb_ends_the_command_with_one_line(tmp_path, duckdb_store, signum,
                                                                status, moment, command):
    # Never DuckDB's "Query interrupted" traceback, nor an abort of the interpreter or
    # "needs DuckDB" from a signal raised inside the extension's initialisation: the
    # signal comes when DuckDB has returned, the run's one line, the store unchanged.
    store = tmp_path / "store.duckdb"
    store.write_bytes(duckdb_store.read_bytes())
    before = store.read_bytes()
    script = tmp_path / "inside.py"
    script.write_text(_DUCKDB_SCRIPT.format(python=PYTHON, moment=moment, signum=int(signum)))
    sample = str(ROOT / "data" / "sample_reviews.csv")
    args = {"show": ["show", str(store), "ranking"],
            "append": [sample, "--append", "-q", "-o", str(store)],
            # a first build: the file its connection made goes again, never left empty
            "build": [sample, "--bounds", "0", "100", "-q", "-o", str(tmp_path / "new.duckdb")],
            }[command]
    done = subprocess.run([sys.executable, str(script), *args], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    name = "SIGTERM" if signum == signal.SIGTERM else "Ctrl-C (SIGINT)"
    assert (done.returncode, done.stdout) == (status, ""), done.stderr
    assert done.stderr.startswith(f"velkor-replay: error: interrupted by {name}")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert not (tmp_path / "RAISED").exists()
    assert store.read_bytes() == before and stray(tmp_path) == []
    assert not (tmp_path / "new.duckdb").exists() and not (tmp_path / "new.duckdb.wal").exists()


# --------------------------------------------------------------------------- at random moments

#: Runs of the trial per backend: a few in the regular tier, many in the long one (or as
#: many as VELKOR_TEST_SIGNAL_RUNS says).
RANDOM_RUNS = int(os.environ.get("VELKOR_TEST_SIGNAL_RUNS") or 0) or (
    60 if os.environ.get("VELKOR_TEST_LONG") == "1" else 2)
TRIAL_COMMANDS = ("build", "append", "show", "verify", "report", "remove", "rebuild")
#: What a command run to its end writes or prints.
_QUIET = {"build": True, "append": True, "report": True, "remove": True, "rebuild": True}


def _started(argv: list[str], cwd: pathlib.Path) -> subprocess.Popen[str]:
    """The command, once it has taken over SIGTERM and Ctrl-C (before that, as for any
    program, the interpreter's own start-up is what a signal meets)."""
    env = dict(os.environ, PYTHONPATH=PYTHON)
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    wait_for_handlers(proc)
    return proc


def _named(text: str) -> str:
    """``text`` with the names of a trial's stores made the same for every run."""
    return re.sub(r"(vkstore|vknew|run)\d+x?", r"\1", text)


class _Trial:
    """One backend's stores for the trial: a base store (the sample up to September), the
    command lines of each command on a copy of it, and what each leaves when it runs to
    its end."""

    def __init__(self, kind: str, folder: pathlib.Path, pg: Any = None) -> None:
        self.kind, self.folder, self.pg = kind, folder, pg
        sample = ROOT / "data" / "sample_reviews.csv"
        lines = sample.read_text().splitlines(keepends=True)
        self.first = folder / "first.csv"
        self.first.write_text("".join([lines[0]] + [ln for ln in lines[1:] if ln < "2024-10"]))
        self.sample = sample
        self.database = pg.new_database() if pg is not None else None
        self.count = 0
        self.base = self._fresh("base")
        self.expected: dict[str, tuple[Any, Any, str, float]] = {}

    # -- where each run's stores are
    def target(self, name: str) -> tuple[str, list[str]]:
        """A store of this backend named ``name``: its target and the options that pick it."""
        if self.kind == "postgres":
            return self.database, ["--schema", name]
        return str(self.folder / f"{name}{'.duckdb' if self.kind == 'duckdb' else '.sqlite'}"), []

    def _fresh(self, name: str) -> Any:
        target, options = self.target(name)
        if self.kind != "postgres" and hasattr(self, "base"):
            shutil.copyfile(self.target("base")[0], target)
            return target
        done = subprocess.run(_cli(str(self.first), "--bounds", "0", "100", "-q", "-o", target,
                                   *options), env=dict(os.environ, PYTHONPATH=PYTHON),
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return target

    def state(self, name: str) -> Any:
        """The store's exact contents, or None where it holds none."""
        from conftest import dump

        target, options = self.target(name)
        if self.kind == "postgres":
            import psycopg

            with psycopg.connect(target) as con:
                tables = {r[0] for r in con.execute(
                    "SELECT table_name FROM information_schema.tables WHERE table_schema = %s",
                    (name,))}
            assert not {t for t in tables if t.startswith("velkor_stage_")}, tables
            return dump(target, schema=name) if tables else None
        return dump(target) if os.path.exists(target) else None

    def setup(self, command: str) -> tuple[list[str], pathlib.Path, list[str]]:
        """A fresh copy of the base store and the command line of ``command`` on it; the
        folder it runs in and the stores it may change (the copy first)."""
        self.count += 1
        store, new = f"vkstore{self.count}x", f"vknew{self.count}x"
        run = self.folder / f"run{self.count}"
        run.mkdir()
        (target, options), (new_target, new_options) = self.target(store), self.target(new)
        if command != "build":
            self._fresh(store)
        argv = {
            "build": [str(self.sample), "--bounds", "0", "100", "-q", "-o", new_target,
                      *new_options],
            "append": [str(self.sample), "--append", "-q", "-o", target, *options],
            "show": ["show", target, "ranking", *options],
            "verify": ["verify", target, *options],
            "report": ["report", target, "-q", "-o", str(run / "report"), *options],
            "remove": ["remove", target, "--first", "2024-07-01", "-q", *options],
            "rebuild": ["rebuild", target, "-q", "-o", new_target,
                        *(["--source-schema", store, "--schema", new] if options else [])],
        }[command]
        return _cli(*argv), run, [store, new]

    def outcome(self, run: pathlib.Path, names: list[str]) -> tuple[Any, Any, Any]:
        report = run / "report"
        files = sorted(p.name for p in report.iterdir()) if report.exists() else None
        return self.state(names[0]), self.state(names[1]), files

    def reference(self, command: str) -> tuple[Any, Any, str, float]:
        """What the command leaves and prints when no signal comes, and how long it takes."""
        if command not in self.expected:
            argv, run, names = self.setup(command)
            start = time.monotonic()
            proc = _started(argv, run)
            out, err = proc.communicate(timeout=120)
            took = time.monotonic() - start
            assert proc.returncode == 0 and err == "", err
            self.expected[command] = (self.outcome(run, names), None, _named(out), took)
        return self.expected[command]


@pytest.fixture(scope="module")
def trials(tmp_path_factory: pytest.TempPathFactory, request: pytest.FixtureRequest
           ) -> Callable[[str], _Trial]:
    made: dict[str, _Trial] = {}

    def trial(kind: str) -> _Trial:
        if kind not in made:
            if kind == "duckdb":
                pytest.importorskip("duckdb")
            pg = request.getfixturevalue("pg_server") if kind == "postgres" else None
            made[kind] = _Trial(kind, tmp_path_factory.mktemp(f"trial-{kind}"), pg)
        return made[kind]

    return trial


@pytest.mark.parametrize("run", [pytest.param(i, marks=[pytest.mark.long] if i >= 2 else [])
                                 for i in range(max(RANDOM_RUNS, 2))])
@pytest.mark.parametrize("kind", ["sqlite", "duckdb", "postgres"])
def test_a_signal_at_a_random_moment_of_any_command(trials: Callable[[str], _Trial], kind: str,
                                                     run: int) -> None:
    # As a fault trial does: a real command, a SIGTERM or Ctrl-C at a random moment from
    # its first step to a little after its end. Stopped, it says so in one line (130 or
    # 143) and leaves every store as it was; past its commit, it finishes (0, with the
    # warning or, once it was done, nothing). Never a traceback, another status or a
    # store that is neither the old one nor the new one, and nothing left behind.
    if run >= RANDOM_RUNS:
        pytest.skip("beyond VELKOR_TEST_SIGNAL_RUNS")
    rng = random.Random(f"{kind}-{run}")
    command = rng.choice(TRIAL_COMMANDS)
    signum = rng.choice([signal.SIGTERM, signal.SIGINT])
    trial = trials(kind)
    (new, _, new_out, took) = trial.reference(command)
    argv, folder, names = trial.setup(command)
    old = trial.outcome(folder, names)
    delay = rng.uniform(0, took * 1.15)
    print(f"{kind} run {run}: {command}, {signal.Signals(signum).name} after {delay:.3f} s "
          f"of {took:.3f} s")
    proc = _started(argv, folder)
    time.sleep(delay)
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=120)
    print(f"exit status {proc.returncode}, standard error:\n{err}")
    name = "SIGTERM" if signum == signal.SIGTERM else "Ctrl-C (SIGINT)"
    now = trial.outcome(folder, names)
    assert "Traceback" not in err, err
    if proc.returncode == 128 + signum:
        assert err.startswith(f"velkor-replay: error: interrupted by {name}") \
            and err.count("\n") == 1, err
        assert now == old, "an interrupted run changed a store or left a report"
    else:
        assert proc.returncode == 0, (proc.returncode, err)
        warning = (f"velkor-replay: warning: {name} came while the run was saving its "
                   "results, so it was not stopped: the run is complete\n")
        assert err in ("", warning), err
        assert now == new and _named(out) == new_out
    left = [p.name for p in folder.iterdir() if p.name != "report"]
    left += [p.name for p in trial.folder.iterdir() if ".velkor-" in p.name
             or p.name.endswith(("-wal", "-shm", "-journal", ".wal", ".tmp"))]
    assert left == [], left

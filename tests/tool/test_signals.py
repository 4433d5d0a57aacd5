"""SIGTERM is handled like Ctrl-C: one line, exit 143 (130 for Ctrl-C), no traceback,
nothing left behind, and what was in place before the run is as it was."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import ROOT

from velkor_replay import files
from velkor_replay.files import Pending
from velkor_replay.signals import Interrupted, exit_status, interrupt_message, interruptible

PYTHON = str(ROOT / "python")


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

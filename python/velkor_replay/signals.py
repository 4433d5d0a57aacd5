"""SIGTERM handled like Ctrl-C: the run unwinds, rolls back and cleans up.

A stop by ``timeout``, systemd or Kubernetes sends SIGTERM, whose default
action kills the process on the spot. Inside :func:`interruptible` it raises
:class:`Interrupted` (a ``KeyboardInterrupt``) in the main thread instead, as
Ctrl-C raises ``KeyboardInterrupt``: the run's transaction rolls back, the
temporary files go, and the command line prints one line and exits with
128 + the signal's number (130 for Ctrl-C, 143 for SIGTERM)::

    try:
        with interruptible():
            ...
    except KeyboardInterrupt as exc:
        print(f"velkor-replay: error: {interrupt_message(exc)}", file=sys.stderr)
        return exit_status(exc)

Once the first signal has come, later SIGINT and SIGTERM are ignored until
the block is left, so that pressing Ctrl-C again does not cut the clean-up
short (SIGKILL still stops everything; the next run removes what is left).
"""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator
from types import FrameType
from typing import Any

from .files import remove_live_temps

__all__ = ["Interrupted", "exit_status", "interrupt_message", "interruptible"]

_NAMES: dict[int, str] = {signal.SIGINT: "Ctrl-C (SIGINT)", signal.SIGTERM: "SIGTERM"}


class Interrupted(KeyboardInterrupt):
    """The run was stopped by a signal (SIGTERM); ``signum`` and ``exit_status`` tell which."""

    def __init__(self, signum: int = signal.SIGTERM) -> None:
        self.signum = int(signum)
        self.exit_status = 128 + self.signum
        super().__init__(f"stopped by {_NAMES.get(signum, f'signal {signum}')}")


def exit_status(exc: BaseException) -> int:
    """128 + the signal's number: 143 for SIGTERM, 130 for Ctrl-C (any other
    ``KeyboardInterrupt``)."""
    return getattr(exc, "exit_status", 128 + signal.SIGINT)


def interrupt_message(exc: BaseException) -> str:
    """The one line that says what stopped the run."""
    signum = getattr(exc, "signum", signal.SIGINT)
    return f"interrupted by {_NAMES.get(signum, f'signal {signum}')}"


@contextlib.contextmanager
def interruptible() -> Iterator[None]:
    """Within the block, SIGTERM (and Ctrl-C) raise :class:`Interrupted` /
    ``KeyboardInterrupt`` in the main thread; on the way out of the block by
    any exception, the temporary files the run made are removed. Outside the
    main thread it changes nothing but the clean-up."""
    if threading.current_thread() is not threading.main_thread():
        try:
            yield
        except BaseException:
            remove_live_temps()
            raise
        return

    state = {"fired": False}

    def handler(signum: int, frame: FrameType | None) -> None:
        if state["fired"]:
            return
        state["fired"] = True
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise Interrupted(signum)

    previous: dict[int, Any] = {}
    signum: int
    for signum in (signal.SIGTERM, signal.SIGINT):
        current = signal.getsignal(signum)
        # A SIGINT that was ignored when the program started (a background
        # job) stays ignored; a handler of the embedding program is kept.
        if signum == signal.SIGINT and current is not signal.default_int_handler:
            continue
        if signum == signal.SIGTERM and current not in (signal.SIG_DFL, None):
            continue
        previous[signum] = current
        signal.signal(signum, handler)
    try:
        yield
    except BaseException:
        state["fired"] = True  # a signal during the clean-up is ignored
        remove_live_temps()
        raise
    finally:
        for signum, old in previous.items():
            signal.signal(signum, old)

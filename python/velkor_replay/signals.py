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

A signal whose exception Python cannot pass on where the handler raises it (in
a weak reference's callback or a ``__del__``, which a garbage collection runs
at any moment) is delivered again a moment later, and stops the run there.

Once the first signal has come, later SIGINT and SIGTERM are ignored until
the block is left, so that pressing Ctrl-C again does not cut the clean-up
short (SIGKILL still stops everything; the next run removes what is left).

A run that has begun to commit is past the point where it can go back: from
:func:`hold` on, a signal no longer raises but is only noted (see
:func:`late_signal`), so that the commit finishes, the outputs are all put in
place and the command says what it did, never that nothing changed. For the
command itself (``interruptible(to_exit=True)``) that lasts to the end of the
process: once the run has committed, the process has only its exit left, and a
signal that comes while it prints, closes or exits is noted as well (and said
by :func:`when_late`'s callback) instead of killing it with its work done.

:func:`deferred` keeps a signal back while something that must not be cut
short in the middle runs (a Dask cluster starting up, the import of a foreign
extension) and delivers it as soon as that is over; :func:`foreign_call` does
the same, more lightly, around each call into a foreign extension's code.
"""

from __future__ import annotations

import _thread
import atexit
import contextlib
import signal
import sys
import threading
from collections.abc import Callable, Iterator
from types import FrameType
from typing import Any

__all__ = ["Interrupted", "deferred", "early_signal", "exit_status", "foreign_call",
           "forget_unhandled_interrupt", "hold", "interrupt_message", "interruptible",
           "is_command", "late_message", "late_signal", "note_from_now",
           "sigint_kept_from_new_threads", "when_late"]

# What the way out of an interrupted block runs (the temporary files of the run:
# :mod:`velkor_replay.files` adds its clean-up here when it is imported).
_CLEANUPS: list[Callable[[], None]] = []


def on_cleanup(function: Callable[[], None]) -> None:
    """Have ``function`` run whenever :func:`interruptible` is left by an exception."""
    if function not in _CLEANUPS:
        _CLEANUPS.append(function)


def _clean_up() -> None:
    for function in list(_CLEANUPS):
        with contextlib.suppress(Exception):
            function()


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


# A signal that came before the command's first interruptible block (while the
# interpreter imported what the command needs): noted by _note_early, raised by
# the next block as soon as it begins.
_early: list[int] = []
# Set by note_from_now: this process is the command.
_command: list[bool] = []


def _note_early(signum: int, frame: FrameType | None) -> None:
    if not _early:
        _early.append(signum)


def note_from_now() -> None:
    """For the command, first thing: until an :func:`interruptible` block begins, a
    SIGTERM or Ctrl-C is noted instead of killing the process or raising inside
    whatever is being imported (a foreign extension's initialisation among them);
    the next block raises it as soon as it begins, and :func:`early_signal` tells
    of one that no block took. Signals that the program was started with ignored,
    or that have a handler of their own, are left as they are."""
    if threading.current_thread() is not threading.main_thread():
        return
    _command[:] = [True]
    for signum in (signal.SIGTERM, signal.SIGINT):
        current = signal.getsignal(signum)
        if signum == signal.SIGINT and current is not signal.default_int_handler:
            continue
        if signum == signal.SIGTERM and current not in (signal.SIG_DFL, None):
            continue
        signal.signal(signum, _note_early)


def is_command() -> bool:
    """Whether this process is the command (:func:`note_from_now` was its first step): what
    it runs is what the process does, and it exits once that is done."""
    return bool(_command)


def forget_unhandled_interrupt() -> None:
    """For the command, once it has its exit status: CPython notes a ``KeyboardInterrupt``
    that ends a string's ``exec`` or ``eval`` (run by the definition of a dataclass or a
    named tuple, during an import, say) as unhandled even where a caller caught it, and
    ``python -m`` then ends the process by SIGINT whatever its status. The note is reset
    by the next such call, which this makes."""
    exec("", {})  # noqa: S102 - an empty string: only the interpreter's note changes


def early_signal() -> int | None:
    """A signal noted since :func:`note_from_now` that no block has raised, or None
    (each is told once)."""
    return _early.pop() if _early else None


class _State:
    """What the signal handler of the current :func:`interruptible` block does."""

    def __init__(self) -> None:
        self.fired = False          # a signal raised: later ones are ignored
        self.held = False           # past hold(): signals are noted, not raised
        self.late: int | None = None  # the first signal noted while held
        self.lasting = False        # held to the end of the process (to_exit)
        self.waiting: list[Callable[[int], None]] = []   # see when_late
        self.raised: BaseException | None = None   # what the handler raised, for _unraisable
        self.hook: Callable[[Any], None] | None = None   # the unraisablehook before the block


_current: list[_State] = []   # the innermost block of the main thread last
_last: list[_State] = []      # the block of the main thread that was left last


def _report_late(state: _State) -> None:
    # Each callback is taken off the list in one step (a signal handler runs
    # between two steps of the main thread, never inside one), so it is called once.
    try:
        function = state.waiting.pop()
    except IndexError:
        return
    if state.late is not None:
        function(state.late)


def hold() -> None:
    """From now until the end of the current :func:`interruptible` block, SIGTERM
    and Ctrl-C no longer interrupt; the first one is kept for :func:`late_signal`.
    Called just before a commit. Outside such a block it does nothing."""
    if _current and threading.current_thread() is threading.main_thread():
        _current[-1].held = True


def late_signal() -> int | None:
    """The signal that came after :func:`hold` in the current block, or None."""
    return _current[-1].late if _current else None


def when_late(function: Callable[[int], None]) -> None:
    """Call ``function(signum)`` once for a signal that came after :func:`hold`: now,
    if one has come in the current (or the last left) block, else -- after a block
    held to the end of the process -- when one comes. A signal that comes while the
    interpreter tears itself down, after the ``atexit`` functions, is ignored: the
    process then ends with the status it had."""
    state = _current[-1] if _current else (_last[-1] if _last else None)
    if state is None or not state.held:
        return
    if state.late is None and not state.lasting:
        return
    state.waiting.append(function)
    if state.late is not None:
        _report_late(state)


@atexit.register
def _ignore_for_good() -> None:
    # After a block held to the end of the process, and in the command whatever it
    # did (its status is decided once it returns): during its shutdown the interpreter
    # gives the signals back their default actions, which would kill a process whose
    # work is done. Registered when this module is first imported, so that it runs
    # after the exit functions of what is imported later (Dask's, multiprocessing's),
    # while the block's handler (or the command's first one) still notes a signal.
    if ((_last and _last[-1].lasting) or _command) \
            and threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGTERM, signal.SIGINT):
            with contextlib.suppress(Exception):
                signal.signal(signum, signal.SIG_IGN)


def late_message(signum: int) -> str:
    """The one line that says a signal came too late to stop the run."""
    return (f"{_NAMES.get(signum, f'signal {signum}')} came while the run was saving its "
            "results, so it was not stopped: the run is complete")


def _unraisable(unraisable: Any) -> None:
    """``sys.unraisablehook`` within :func:`interruptible`: the handler's exception, raised
    where Python cannot pass it on (a weak reference's callback, a ``__del__``, which a
    garbage collection runs anywhere), is not lost there with a traceback on standard
    error: the signal is delivered again, and raised at the next point where it can stop
    the run."""
    exc = unraisable.exc_value
    for state in reversed(_current):
        if state.raised is not None and exc is state.raised:
            state.raised = None
            state.fired = False
            _in_hook.append(True)
            try:
                _deliver_again(state, getattr(exc, "signum", signal.SIGINT))
            finally:
                _in_hook.pop()
            return
    before = next((state.hook for state in _current if state.hook is not None),
                  sys.__unraisablehook__)
    before(unraisable)


# Set while _unraisable runs: a signal handled then (the handler would raise inside the
# hook, where its exception is lost again) is delivered again a moment later.
_in_hook: list[bool] = []


def _deliver_again(state: _State, signum: int) -> None:
    """Have the handler of ``state``'s block take ``signum`` again in a few milliseconds,
    from a thread of its own (a signal marked from here would be handled at once, inside
    the code that is to return first); nothing if the block has ended by then."""
    def again() -> None:
        if state in _current:
            _thread.interrupt_main(signal.Signals(signum))

    timer = threading.Timer(0.005, again)
    timer.daemon = True
    timer.start()


@contextlib.contextmanager
def interruptible(*, to_exit: bool = False) -> Iterator[None]:
    """Within the block, SIGTERM (and Ctrl-C) raise :class:`Interrupted` /
    ``KeyboardInterrupt`` in the main thread; on the way out of the block by
    any exception, the temporary files the run made are removed. Outside the
    main thread it changes nothing but the clean-up.

    ``to_exit``: the block is what the process does, and it exits once the block
    is left (the command line). When the block has called :func:`hold`, leaving
    it then keeps the signals held until the process ends: a SIGTERM or Ctrl-C
    is noted (:func:`when_late`), never the end of a process whose run has
    committed. Otherwise the handlers in place before the block come back."""
    if threading.current_thread() is not threading.main_thread():
        try:
            yield
        except BaseException:
            _clean_up()
            raise
        return

    state = _State()

    def handler(signum: int, frame: FrameType | None) -> None:
        if state.held:
            if state.late is None:
                state.late = signum
            _report_late(state)
            return
        if state.fired:
            return
        if _keep_back(signum):   # inside a foreign call: raised once it returns
            return
        if _in_hook:   # (see _unraisable) raised once the hook has returned
            _deliver_again(state, signum)
            return
        state.fired = True
        state.raised = KeyboardInterrupt() if signum == signal.SIGINT else Interrupted(signum)
        raise state.raised

    previous: dict[int, Any] = {}
    signum: int
    for signum in (signal.SIGTERM, signal.SIGINT):
        current = signal.getsignal(signum)
        # A SIGINT that was ignored when the program started (a background
        # job) stays ignored; a handler of the embedding program is kept.
        if signum == signal.SIGINT and current not in (signal.default_int_handler, _note_early):
            continue
        if signum == signal.SIGTERM and current not in (signal.SIG_DFL, None, _note_early):
            continue
        previous[signum] = current
        signal.signal(signum, handler)
    _current.append(state)
    if sys.unraisablehook is not _unraisable:
        state.hook = sys.unraisablehook
        sys.unraisablehook = _unraisable
    try:
        if _early:   # a signal came before the block: it stops the run now
            state.fired = True
            first = _early.pop()
            if first == signal.SIGINT:
                raise KeyboardInterrupt
            raise Interrupted(first)
        yield
    except BaseException:
        state.fired = True  # a signal during the clean-up is ignored
        _clean_up()
        raise
    finally:
        if to_exit and state.held:
            # The run has committed: from here to the end of the process this
            # block's handler stays, noting any signal.
            state.lasting = True
        else:
            for signum, old in previous.items():
                signal.signal(signum, old)
        if state.hook is not None and sys.unraisablehook is _unraisable:
            sys.unraisablehook = state.hook
        state.raised = None   # (its traceback holds the frames of the run)
        _current.remove(state)
        _last[:] = [state]


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """Within the block (in the main thread), a SIGTERM or Ctrl-C is kept back and
    delivered, as it would have been, once the block ends; a second one is delivered
    at once. For work that a signal must not cut short in the middle, such as
    starting a cluster, whose half-made state nothing could then close. A signal
    that is ignored stays ignored."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    kept: list[int] = []
    previous: dict[int, Any] = {}

    def restore() -> None:
        for signum, old in previous.items():
            signal.signal(signum, old)
        previous.clear()

    def keep(signum: int, frame: FrameType | None) -> None:
        if kept:   # a second one: delivered now
            restore()
            signal.raise_signal(signum)
            return
        kept.append(signum)

    for signum in (signal.SIGTERM, signal.SIGINT):
        current = signal.getsignal(signum)
        if current in (signal.SIG_IGN, None):
            continue
        previous[signum] = current
        signal.signal(signum, keep)
    try:
        yield
    finally:
        was_kept = bool(previous)
        restore()
        if kept and was_kept:
            signal.raise_signal(kept[0])


# The foreign calls (of an extension such as DuckDB's) that the main thread is inside,
# innermost last, each with what stops it early; and the signal kept back meanwhile.
_in_foreign: list[Callable[[], None] | None] = []
_kept_back: list[int] = []


def _keep_back(signum: int) -> bool:
    """Inside :func:`foreign_call`: keep ``signum`` for the call's end (and ask the call
    to stop early); False outside one."""
    if not _in_foreign:
        return False
    if not _kept_back:
        _kept_back.append(signum)
        stop = _in_foreign[-1]
        if stop is not None:
            with contextlib.suppress(Exception):
                stop()
    return True


@contextlib.contextmanager
def foreign_call(stop: Callable[[], None] | None = None) -> Iterator[None]:
    """Around a call into a foreign extension (a DuckDB query) in an :func:`interruptible`
    block: a SIGTERM or Ctrl-C never raises inside the extension's code, where it would
    become the extension's own error (DuckDB's "Query interrupted") or worse. The
    block's handler keeps it back and calls ``stop()`` (which asks the call to end early,
    from another thread); the signal is raised as soon as the call has returned, by
    success or failure. Lighter than :func:`deferred`: no handler is swapped, so it can
    go around every query. Outside the main thread it changes nothing."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _in_foreign.append(stop)
    try:
        yield
    finally:
        _in_foreign.pop()
        if not _in_foreign and _kept_back:
            signal.raise_signal(_kept_back.pop())


@contextlib.contextmanager
def sigint_kept_from_new_threads() -> Iterator[None]:
    """The threads begun within the block (in the main thread), and every process
    they start, never receive Ctrl-C: it stays the main thread's to handle.

    A Ctrl-C at a terminal goes to every process of the job: the worker
    processes of a local cluster would each end with a traceback of their own,
    while the run, which stops them itself, says what happened in one line. The
    signal is blocked in the main thread while the threads are begun (a new
    thread, and a process it starts, inherit that) and unblocked at the end,
    when one that came meanwhile is handled.
    """
    if threading.current_thread() is not threading.main_thread() \
            or not hasattr(signal, "pthread_sigmask"):
        yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)

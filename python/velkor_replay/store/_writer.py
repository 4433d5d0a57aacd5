"""A thread of a run's own that makes its writes one after another, while the run goes on.

Every backend hands its bulk writes to a :class:`Writer`: the run computes the
next rows while the database takes the last ones. The thread is the only user
of whatever its jobs use (a connection) until :meth:`Writer.wait` returns, so
the two never use it at once.
"""

from __future__ import annotations

import contextlib
import queue
import threading
from collections.abc import Callable

from .._memory import release_freed_memory

__all__ = ["Writer"]

#: Writes waiting for the writer at most (bounds the memory they hold).
QUEUED = 6


class Writer:
    """Jobs made one after another on a thread of their own, in the order handed over.

    The main thread hands over a job and goes on; it uses what the jobs use
    again only after :meth:`wait`. At most ``queued`` jobs that hold rows are
    handed over and not yet made (a further one waits to be handed over),
    which bounds the rows held in memory; a job that holds none (``light``: a
    copy between tables, an index, a handful of rows) never waits, so a run is
    not held up behind a long statement. The first job that fails is raised by
    the next :meth:`submit` or :meth:`wait` (and again after, until
    :meth:`stop`); the jobs after it are not made.
    """

    def __init__(self, name: str, queued: int = QUEUED) -> None:
        self.name = name
        self._queued = queued
        self._jobs: queue.Queue[tuple[Callable[[], None], bool] | None] = queue.Queue()
        self._slots = threading.BoundedSemaphore(queued)
        self._thread: threading.Thread | None = None
        self._ended = threading.Event()   # set by the thread as its last step
        self._error: BaseException | None = None
        self._stopping = False      # told to end (once: a broken-off wait is not waited again)
        self._busy = False          # inside a job

    @property
    def busy(self) -> bool:
        """Whether a job is being made at this moment."""
        return self._busy

    @property
    def failed(self) -> BaseException | None:
        """The failure of a job, if one failed."""
        return self._error

    def submit(self, job: Callable[[], None], *, light: bool = False) -> None:
        self._raise()
        if self._thread is None:
            self._ended = threading.Event()
            self._thread = threading.Thread(target=self._work, args=(self._jobs, self._ended),
                                            name=self.name, daemon=True)
            self._thread.start()
        if not light:
            self._slots.acquire()
            if self._error is not None:    # the job in hand failed while this one waited
                self._slots.release()
                self._raise()
        self._jobs.put((job, light))

    def wait(self) -> None:
        """Return once every job handed over has been made; raise the first failure."""
        if self._thread is not None:
            self._jobs.join()
        self._raise()

    def stop(self) -> bool:
        """End the thread, the jobs not yet begun left unmade; forget any failure.

        False if the thread is still inside a job because the wait for it
        was broken off (a second Ctrl-C): it then ends by itself, and what
        the job uses must be left alone until then.
        """
        thread = self._thread
        if thread is not None:
            if not self._stopping:
                self._stopping = True
                self._error = self._error or _Stopped()
                with contextlib.suppress(queue.Empty):
                    while True:
                        dropped = self._jobs.get_nowait()
                        if dropped is not None and not dropped[1]:
                            self._slots.release()
                        self._jobs.task_done()
                self._jobs.put(None)
                # Waited for on an event of its own rather than by joining the thread:
                # a join that a second Ctrl-C breaks off can leave CPython 3.12
                # believing a running thread has ended.
                try:
                    self._ended.wait()
                except BaseException:  # noqa: BLE001 - only ever on the way out of a failed run
                    pass
            if not self._ended.is_set():
                return False
            thread.join()
            self._thread = None
            self._stopping = False
            self._jobs = queue.Queue()
            self._slots = threading.BoundedSemaphore(self._queued)
        self._error = None
        return True

    def _raise(self) -> None:
        if self._error is not None:
            raise self._error

    def _work(self, jobs: queue.Queue[tuple[Callable[[], None], bool] | None],
              ended: threading.Event) -> None:
        # The thread keeps to the queue it was started with: a writer stopped and
        # used again starts a new thread on a new queue.
        try:
            self._serve(jobs)
        finally:
            ended.set()

    def _serve(self, jobs: queue.Queue[tuple[Callable[[], None], bool] | None]) -> None:
        while True:
            item = jobs.get()
            try:
                if item is None:
                    return
                job, light = item
                item = None
                try:
                    if self._error is None:
                        self._busy = True
                        job()
                        # What the job held (its rows, the driver's buffers) is handed
                        # back at once: the run's memory is that of the rows in flight,
                        # not of every batch the writer has seen.
                        job = None   # type: ignore[assignment]
                        if not light:
                            release_freed_memory()
                finally:
                    if not light:
                        self._slots.release()
            except BaseException as exc:  # noqa: BLE001 - raised in the main thread
                self._error = exc
            finally:
                self._busy = False
                jobs.task_done()


class _Stopped(Exception):
    """The jobs left when the writer was stopped (never raised to a caller)."""

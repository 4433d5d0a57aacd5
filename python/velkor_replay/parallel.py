"""Running work on a Dask cluster: one task per organisation.

One organisation's replay runs from date to date in order, but organisations
are independent of one another: each one is a task of its own. The tasks run
on the workers of a ``dask.distributed`` cluster -- a :class:`LocalCluster` of
worker processes on this machine (``--workers N``), an existing cluster
(``--scheduler ADDRESS``) or the cluster of a ``dask.distributed.Client``
given to the Python API -- and send their results back to the client as Arrow
tables, which the client writes into the store in the run's one transaction
(a task may write its rows itself first, into a server's staging tables, and
send back only what it wrote: see :mod:`velkor_replay.runs.staged`).
An organisation's results arrive whole or not at all, so an organisation is
never half written, and a failed run leaves the store as it was.

Dask is an optional extra (``pip install 'velkor[dask]'``) and is imported
only here, only when a cluster is asked for. This module only runs what it is
given: a task knows how to run itself (``task.run()``), and :meth:`DaskExecutor.map`
calls a function on the workers (the input readers use it to read a folder
partitioned by organisation where the files are).

Connection settings, TLS and authentication are Dask's own: a ``tls://``
address and the ``distributed.comm.tls.*`` settings of Dask's configuration
(files in ``~/.config/dask/`` or ``DASK_DISTRIBUTED__COMM__TLS__...``
environment variables) apply to the client as they do to any Dask client.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import importlib
import logging
import math
import re
import sys
import uuid
from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any

from .errors import ReplayInputError, StoreError, UsageError
from .signals import deferred, sigint_kept_from_new_threads

if TYPE_CHECKING:  # pragma: no cover - types only
    from distributed import Client

__all__ = [
    "DEFAULT_CONNECT_TIMEOUT",
    "DEFAULT_RETRIES",
    "DaskExecutor",
    "configured_connect_timeout",
    "ThreadExecutor",
    "make_executor",
    "make_thread_executor",
    "organisation_progress",
    "quiet_dask_logging",
    "start_resource_tracker",
]

#: Seconds to wait for the scheduler of ``--scheduler`` to answer (and for at
#: least one of its workers to be there) before the run fails with exit 1,
#: unless Dask's own ``distributed.comm.timeouts.connect`` is set to another
#: value than the one Dask ships with (for example with the environment
#: variable ``DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT=30s``).
DEFAULT_CONNECT_TIMEOUT = 10.0

#: Further attempts of a task that raised an error that may be passing (a
#: file system or memory error on the worker). A task whose worker died is
#: rescheduled by Dask itself, up to ``distributed.scheduler.allowed-failures``
#: times; errors of the data (bad input) are never retried.
DEFAULT_RETRIES = 2

_DASK_MISSING = ("--workers and --scheduler need Dask's distributed scheduler: "
                 "pip install 'velkor[dask]'")

# Errors that the same task raises every time it runs: reported at once,
# never retried.
_DETERMINISTIC = (ValueError, TypeError, ArithmeticError, LookupError, AssertionError,
                  StoreError)


def configured_connect_timeout() -> float:
    """The connect timeout: Dask's configured one when set, else :data:`DEFAULT_CONNECT_TIMEOUT`."""
    import dask
    from dask.utils import parse_timedelta

    value = dask.config.get("distributed.comm.timeouts.connect", None)
    shipped = None
    for defaults in dask.config.defaults:
        timeouts = defaults.get("distributed", {}).get("comm", {}).get("timeouts") or {}
        shipped = timeouts.get("connect", shipped)
    if value is None or value == shipped:
        return DEFAULT_CONNECT_TIMEOUT
    seconds = parse_timedelta(value, default="seconds")
    if seconds is None or not seconds > 0:
        raise UsageError(f"Dask's distributed.comm.timeouts.connect must be more than 0 "
                         f"seconds, not {value!r}")
    return float(seconds)


def _import_distributed() -> Any:
    try:
        import distributed
    except ImportError as exc:
        raise UsageError(_DASK_MISSING) from exc
    return distributed


# ---------------------------------------------------------------------------
# What runs on a worker
# ---------------------------------------------------------------------------

def _pack_error(exc: BaseException) -> tuple[str, str, tuple[Any, ...], dict[str, Any], str]:
    """An exception as plain values, rebuilt on the client by :func:`_unpack_error`.

    The tool's own errors take keyword arguments and do not survive pickling
    as they are; this keeps their class, message and attributes.
    """
    cls = type(exc)
    attrs: dict[str, Any] = {}
    for name, value in getattr(exc, "__dict__", {}).items():
        if isinstance(value, (str, int, float, bool, type(None))):
            attrs[name] = value
    try:
        import pickle
        pickle.dumps(exc.args)
        args = exc.args
    except Exception:
        args = (str(exc),)
    return cls.__module__, cls.__qualname__, args, attrs, str(exc)


def _unpack_error(packed: tuple[str, str, tuple[Any, ...], dict[str, Any], str]) -> BaseException:
    module, qualname, args, attrs, message = packed
    try:
        cls: Any = importlib.import_module(module)
        for part in qualname.split("."):
            cls = getattr(cls, part)
        if not (isinstance(cls, type) and issubclass(cls, BaseException)):
            raise TypeError(qualname)
        exc: BaseException = cls.__new__(cls)
        exc.args = args
        exc.__dict__.update(attrs)
        return exc
    except Exception:
        return RuntimeError(f"{qualname}: {message}")


def _on_worker(function: Callable[..., Any], *arguments: Any) -> tuple[str, Any]:
    """``function(*arguments)`` on a worker; a failure of its data comes back as a value.

    Returning the data's failure (instead of raising it) keeps Dask from
    retrying work that would fail the same way every time; anything else
    (a worker's file system or memory) is raised and retried.
    """
    try:
        return "ok", function(*arguments)
    except _DETERMINISTIC as exc:
        return "failed", _pack_error(exc)


def _run_task(task: Any) -> Any:
    """A task's output (``task.run()``), its tables in one chunk per column."""
    return _compact(task.run())


def _compact(output: Any) -> Any:
    """The output's tables in one chunk per column.

    A replay collects one batch per date; sent as they are, every column of
    every date is a buffer of its own, and serialising them costs several
    times more than the same data in one piece (for the worker, the network
    and the client, which would join them anyway).
    """
    import pyarrow as pa

    for name, value in list(vars(output).items()):
        if isinstance(value, pa.Table):
            setattr(output, name, value.combine_chunks())
    return output


# ---------------------------------------------------------------------------
# The client's side
# ---------------------------------------------------------------------------

def _organisation(task: Any) -> str:
    org = getattr(task, "organisation_id", None)
    if org is None:
        state = getattr(task, "state", None)
        org = getattr(state, "organisation_id", "")
    return str(org)


def _weight(task: Any) -> int:
    """The size of a task's work, for running the largest organisations first."""
    for name in ("weight", "rows", "size"):
        value = getattr(task, name, None)
        if isinstance(value, int):
            return value
    reviews = getattr(task, "reviews", None)
    rows = getattr(reviews, "num_rows", None)
    return rows if isinstance(rows, int) else 0


def _org_label(org: str) -> str:
    return f"organisation '{org}'" if org else "the organisation"


def _name_organisation(exc: BaseException, org: str) -> BaseException:
    """``exc`` with the organisation named in its message (when it is not yet)."""
    label = _org_label(org)
    text = str(exc)
    if label in text:
        return exc
    if isinstance(exc, (ReplayInputError, UsageError, StoreError)):
        named: BaseException = type(exc).__new__(type(exc))
        named.__dict__.update(exc.__dict__)
        named.args = (f"{label}: {text}",)
        return named
    with contextlib.suppress(AttributeError):
        exc.add_note(f"while replaying {label}")
    return exc


_KEY_UNSAFE = re.compile(r"[^A-Za-z0-9_.-]+")


class DaskExecutor:
    """Runs replay tasks on the workers of a Dask cluster.

    Made by :func:`make_executor`. :meth:`run` submits one task per
    organisation, largest first, and yields each organisation's output as it
    finishes; :meth:`close` shuts down what the executor started (a
    ``LocalCluster`` and its client; a client given by the caller is left
    open). Also a context manager.
    """

    def __init__(self, client: Client, *, cluster: Any = None, owns_client: bool = False,
                 retries: int = DEFAULT_RETRIES, description: str = "") -> None:
        self.client = client
        self.cluster = cluster
        self.retries = retries
        self.description = description or f"the Dask scheduler at {getattr(client.scheduler, 'address', '?')}"
        self.progress: Callable[[int, int, str], None] | None = None
        self._owns_client = owns_client
        self._closed = False
        self._live: set[Any] = set()   # futures of runs not finished yet

    @property
    def workers(self) -> int:
        """The number of workers the cluster has now."""
        info = self.client.scheduler_info()
        return len(info.get("workers", {}))

    def run(self, tasks: Iterable[Any],
            progress: Callable[[int, int, str], None] | None = None, *,
            in_order: bool = False) -> Iterator[Any]:
        """Replay ``tasks`` on the cluster and yield their outputs as they finish.

        Every task is one organisation: an object with ``organisation_id`` and
        ``run()`` (a :class:`velkor_replay.replay.Task`), whose output is
        ``task.run()``, computed on a worker. The tasks
        are submitted largest first; with ``in_order`` they are submitted in
        the order given, each as soon as ``tasks`` yields it (so that the
        workers start on the first ones while the caller prepares the
        others; the caller puts the largest first). ``progress``
        (default: the executor's ``progress`` attribute), when set, is called
        as ``progress(done, total, organisation)`` after each organisation.
        A task that fails on its data raises the same error as the
        sequential run would, naming the organisation, and cancels the tasks
        that are left; a task whose workers kept dying, or a scheduler
        that goes away, raises :class:`StoreError`.
        """
        distributed = _import_distributed()
        if self._closed:
            raise StoreError(f"the executor for {self.description} is closed")
        if progress is None:
            progress = self.progress
        # The tasks are submitted now, so that the workers start while the
        # caller goes on (writing what it has); the results come as they are
        # read. Largest organisations first, so that the longest task does
        # not start last; equal sizes keep their order.
        if in_order:
            ordered: Iterable[tuple[int, Any]] = enumerate(tasks)
        else:
            items = list(tasks)
            ordered = sorted(enumerate(items), key=lambda it: (-_weight(it[1]), it[0]))
        token = uuid.uuid4().hex[:12]
        futures: list[Any] = []
        org_of: dict[str, str] = {}
        try:
            # Taking a task from ``tasks`` may run the caller's code (and fail):
            # what was submitted by then is cancelled.
            for rank, (i, task) in enumerate(ordered):
                org = _organisation(task)
                key = f"velkor-replay-{token}-{i}-{_KEY_UNSAFE.sub('_', org)[:40]}"
                fut = self.client.submit(_on_worker, _run_task, task, key=key, pure=False,
                                         retries=self.retries, priority=-rank)
                futures.append(fut)
                self._live.add(fut)
                org_of[str(fut.key)] = org
        except BaseException:
            self._cancel(futures)
            raise
        if progress is not None:
            progress(0, len(futures), "")
        results = self._results(futures, org_of, len(futures), progress, distributed)
        next(results)  # started: from now on, closing it cancels the tasks
        return results

    def map(self, function: Callable[..., Any], arguments: Iterable[tuple[Any, ...]],
            labels: Iterable[str]) -> list[Any]:
        """``function(*args)`` on the workers for each ``args`` of ``arguments``, the results
        in the same order; ``labels`` name the organisation of each, for messages.

        A failure of the data raises the same error as the call here would; the
        calls that are left are cancelled.
        """
        distributed = _import_distributed()
        if self._closed:
            raise StoreError(f"the executor for {self.description} is closed")
        work = list(zip(arguments, labels))
        futures = [self.client.submit(_on_worker, function, *args, pure=False,
                                      retries=self.retries) for args, _ in work]
        self._live.update(futures)
        try:
            results = []
            for (_, org), fut in zip(work, futures):
                status, value = self._result(fut, org, distributed)
                if status == "failed":
                    raise _unpack_error(value)
                results.append(value)
            return results
        finally:
            self._cancel(futures)

    def _results(self, futures: list[Any], org_of: dict[str, str], total: int,
                 progress: Callable[[int, int, str], None] | None,
                 distributed: Any) -> Iterator[Any]:
        try:
            yield None  # taken by run()
            done = 0
            if not futures:
                return
            for fut in distributed.as_completed(futures, loop=self.client.loop):
                org = org_of[str(fut.key)]
                status, value = self._result(fut, org, distributed)
                self._live.discard(fut)
                fut.release()
                if status == "failed":
                    raise _name_organisation(_unpack_error(value), org)
                done += 1
                if progress is not None:
                    progress(done, total, org)
                yield value
        finally:
            # Whatever ended the run (an error, Ctrl-C, the caller stopping
            # early), nothing of it keeps running on the cluster.
            self._cancel(futures)
            futures.clear()

    def _cancel(self, futures: Iterable[Any]) -> None:
        # Cancelling forgets finished tasks too: their results are freed on
        # the workers even while an error's traceback still refers to them.
        futures = list(futures)
        self._live.difference_update(futures)
        if futures:
            with contextlib.suppress(Exception):
                self.client.cancel(futures)  # type: ignore[no-untyped-call]
            for f in futures:
                with contextlib.suppress(Exception):
                    f.release()

    def _result(self, fut: Any, org: str, distributed: Any) -> tuple[str, Any]:
        try:
            return fut.result()  # type: ignore[no-any-return]
        except distributed.KilledWorker as exc:
            raise StoreError(
                f"{_org_label(org)}: its task was lost with every worker that ran it "
                f"(killed, or out of memory?) on {self.description}: {exc}") from None
        except distributed.comm.CommClosedError as exc:
            raise StoreError(f"lost the connection to {self.description}: "
                             f"{exc or type(exc).__name__}") from None
        except OSError as exc:
            if self.client.status not in ("running", "connecting"):
                raise StoreError(f"lost the connection to {self.description}: "
                                 f"{exc or type(exc).__name__}") from None
            # A worker's own file system or resources, after the retries.
            raise StoreError(f"{_org_label(org)}: failed on {self.description}: "
                             f"{type(exc).__name__}: {exc}") from None
        except Exception as exc:
            if type(exc).__name__ == "CancelledError":
                raise StoreError(f"{_org_label(org)}: its task was cancelled on "
                                 f"{self.description} (scheduler restarted or gone?)") from None
            raise _name_organisation(exc, org) from None

    def close(self) -> None:
        """Shut down the client and the cluster this executor started."""
        if self._closed:
            return
        self._closed = True
        # A run whose caller failed while writing may not have been closed
        # yet: its tasks stop here (a given client stays open).
        self._cancel(self._live)
        if self._owns_client:
            with contextlib.suppress(Exception):
                self.client.close()  # type: ignore[no-untyped-call]
        if self.cluster is not None:
            with contextlib.suppress(Exception):
                self.cluster.close()

    def __enter__(self) -> DaskExecutor:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class ThreadExecutor:
    """Runs replay tasks on a pool of threads of this process.

    The engine computes with the interpreter lock released (the columnar
    engine of :mod:`velkor_replay._columnar`), so organisations replay side by
    side on the cores of one machine without worker processes: nothing is
    started but threads, and nothing is sent anywhere. The same interface as
    :class:`DaskExecutor` (``run``, ``map``, ``close``, ``progress``); made by
    :func:`make_thread_executor`.
    """

    def __init__(self, threads: int) -> None:
        self.threads = threads
        self.description = f"{threads} threads of this process"
        self.progress: Callable[[int, int, str], None] | None = None
        self._pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=threads, thread_name_prefix="velkor-replay")
        self._closed = False

    @property
    def workers(self) -> int:
        return self.threads

    def run(self, tasks: Iterable[Any],
            progress: Callable[[int, int, str], None] | None = None, *,
            in_order: bool = False) -> Iterator[Any]:
        """Replay ``tasks`` on the threads and yield their outputs as they finish, as
        :meth:`DaskExecutor.run` does (largest first unless ``in_order``; a task that
        fails raises its error naming the organisation, and the tasks not yet started
        are cancelled)."""
        if self._closed:
            raise StoreError(f"the executor for {self.description} is closed")
        if progress is None:
            progress = self.progress
        if in_order:
            ordered: Iterable[tuple[int, Any]] = enumerate(tasks)
        else:
            items = list(tasks)
            ordered = sorted(enumerate(items), key=lambda it: (-_weight(it[1]), it[0]))
        futures: dict[concurrent.futures.Future[Any], str] = {}
        try:
            for _, task in ordered:
                futures[self._pool.submit(task.run)] = _organisation(task)
        except BaseException:
            self._cancel(futures)
            raise
        if progress is not None:
            progress(0, len(futures), "")
        results = self._results(futures, progress)
        next(results)
        return results

    def _results(self, futures: dict[concurrent.futures.Future[Any], str],
                 progress: Callable[[int, int, str], None] | None) -> Iterator[Any]:
        try:
            yield None  # taken by run()
            done = 0
            for fut in concurrent.futures.as_completed(futures):
                org = futures[fut]
                try:
                    value = fut.result()
                except Exception as exc:
                    raise _name_organisation(exc, org) from None
                done += 1
                if progress is not None:
                    progress(done, len(futures), org)
                yield value
        finally:
            self._cancel(futures)

    @staticmethod
    def _cancel(futures: Iterable[concurrent.futures.Future[Any]]) -> None:
        for fut in futures:
            fut.cancel()

    def map(self, function: Callable[..., Any], arguments: Iterable[tuple[Any, ...]],
            labels: Iterable[str]) -> list[Any]:
        """``function(*args)`` on the threads for each ``args``, the results in order."""
        if self._closed:
            raise StoreError(f"the executor for {self.description} is closed")
        work = [(self._pool.submit(function, *args), org) for args, org in zip(arguments, labels)]
        try:
            results = []
            for fut, org in work:
                try:
                    results.append(fut.result())
                except Exception as exc:
                    raise _name_organisation(exc, org) from None
            return results
        finally:
            self._cancel(f for f, _ in work)

    def close(self) -> None:
        """Cancel what has not started and wait for the threads that run."""
        if self._closed:
            return
        self._closed = True
        self._pool.shutdown(wait=True, cancel_futures=True)

    def __enter__(self) -> ThreadExecutor:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def make_thread_executor(threads: int) -> ThreadExecutor:
    """An executor of ``threads`` threads of this process (``--threads N``)."""
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise UsageError(f"--threads must be 1 or more, not {threads!r}")
    return ThreadExecutor(threads)


def organisation_progress(show: Any = None, *, stream: Any = None,
                          every: float = 2.0) -> Callable[[int, int, str], None] | None:
    """A progress callback over organisations, for :attr:`DaskExecutor.progress`.

    ``show`` is the run's :class:`velkor_replay.report.Progress` (the
    organisations then are a phase of it, on its bar or in its plain lines),
    or as ``--progress``/``--no-progress``: ``None`` shows a bar on a terminal
    and nothing elsewhere, ``True`` also plain lines off a terminal (at most
    one every ``every`` seconds, and one at the end), ``False`` nothing.
    The callback is called as ``progress(done, total, organisation)``, with
    ``done`` 0 when the tasks have been submitted.
    """
    import sys
    import time

    if hasattr(show, "phase"):
        return _phase_of(show)
    out = stream if stream is not None else sys.stderr
    tty = bool(getattr(out, "isatty", lambda: False)())
    if show is False or (show is None and not tty):
        return None
    start = time.monotonic()
    last = [-math.inf]

    def bar(done: int, total: int, organisation: str) -> None:
        width = 30
        filled = width * done // max(total, 1)
        out.write(f"\rorganisations [{'#' * filled}{'.' * (width - filled)}] "
                  f"{done}/{total} {time.monotonic() - start:6.1f} s")
        if done == total:
            out.write("\n")
        out.flush()

    def lines(done: int, total: int, organisation: str) -> None:
        now = time.monotonic()
        if done and (done == total or now - last[0] >= every):
            last[0] = now
            print(f"velkor-replay: replayed {done} of {total} organisations (last: "
                  f"{organisation or 'the only one'}); {now - start:.1f} s", file=out, flush=True)

    return bar if tty else lines


def _phase_of(prog: Any) -> Callable[[int, int, str], None] | None:
    """Organisations as a phase of a :class:`velkor_replay.report.Progress`."""
    import time

    if not getattr(prog, "enabled", False):
        return None
    last = [-math.inf]

    def step(done: int, total: int, organisation: str) -> None:
        if not prog.enabled:
            return
        if done == 0:
            prog.phase(f"replaying {total} organisations on Dask workers")
            return
        bar, task = getattr(prog, "bar", None), getattr(prog, "task", None)
        if bar is not None and task is not None:
            bar.update(task, total=total, completed=done, info=f"organisation {organisation}")
            return
        now = time.monotonic()
        if done == total or now - last[0] >= getattr(prog, "interval", 5.0):
            last[0] = now
            text = f"replaying: {done}/{total} organisations done (last: {organisation})"
            line = getattr(prog, "line", None)
            if line is not None:   # with the clock time, as the run's other lines
                line(text)
            else:
                print(f"velkor-replay: {text} [{now - prog.start:.1f} s]", file=prog.stream,
                      flush=True)

    return step


def _check_versions(client: Any, description: str) -> None:
    """Refuse workers whose velkor differs from the client's (or that have none).

    Bit-for-bit results need the same engine everywhere; a worker without
    velkor would fail every task.
    """
    import importlib.metadata as md

    try:
        mine = md.version("velkor")
    except md.PackageNotFoundError:  # a working copy that is not installed
        return
    try:
        theirs = client.run(md.version, "velkor", on_error="return")
    except Exception as exc:
        raise StoreError(f"cannot ask the workers of {description} for their velkor: "
                         f"{exc}") from None
    wrong = {w: v for w, v in theirs.items() if v != mine}
    if wrong:
        worker, version = sorted(wrong.items())[0]
        found = ("no velkor" if isinstance(version, BaseException)
                 else f"velkor {version}")
        raise StoreError(
            f"worker {worker} of {description} has {found}, this client velkor {mine}: "
            f"install the same velkor on every worker (pip install 'velkor[dask]=={mine}')")


#: The level of the log records that the processes of a cluster started here show:
#: none. The run reports every failure itself, as an error of its own; what Dask
#: would say besides (a worker restarted, keys gathered again, connections closed
#: while it shuts down) is part of what it recovers from.
_SILENT = logging.CRITICAL + 10

#: The loggers of Dask's own that write to standard error (its ``logging`` settings).
_DASK_LOGGERS = ("distributed", "tornado", "bokeh")


def quiet_dask_logging() -> None:
    """Show no log records of Dask's in this process, from now to its end.

    For the command line, whose standard error holds its own lines only: Dask's
    client and the scheduler and nannies of a local cluster (which run in this
    process) log what they recover from -- keys gathered again after a worker
    was lost, a connection closed while the cluster shuts down, a heartbeat that
    finds the scheduler gone -- and the run reports every failure itself.
    """
    # asyncio's: Dask's event loop reports there what its tasks left when a run is
    # interrupted ("Task exception was never retrieved").
    for name in (*_DASK_LOGGERS, "asyncio"):
        logging.getLogger(name).setLevel(_SILENT)


#: The warning filter of the resource tracker's process: its notice of the semaphores that
#: a process killed outright left to it, and that it removes ("resource_tracker: There
#: appear to be 12 leaked semaphore objects to clean up at shutdown").
_TRACKER_NOTICE = "ignore:resource_tracker:UserWarning:multiprocessing.resource_tracker"


def start_resource_tracker() -> None:
    """Start multiprocessing's resource tracker for this process (unless it runs already),
    without its notice of the semaphores left to it.

    The queues between the nannies of a local cluster (or the report's pool) and their
    worker processes hold named semaphores, as the "spawn" start method needs, which the
    process that made them removes as it ends. One killed outright (SIGKILL, the kernel's
    out-of-memory killer) cannot: the tracker, a process of its own, removes them once
    every process of the run has ended, and then warns of "leaked semaphore objects" on
    the standard error it shares with the command, seconds after the command has ended.
    They are removed, and nothing is left for the user to do, so the warning is filtered
    in the tracker's process (through the interpreter options it is started with) and
    nowhere else; its other messages stay."""
    try:
        from multiprocessing import resource_tracker
    except ImportError:   # pragma: no cover - a platform without it
        return
    before = list(sys.warnoptions)
    sys.warnoptions.append(_TRACKER_NOTICE)
    try:
        with contextlib.suppress(Exception):
            resource_tracker.ensure_running()
    finally:
        sys.warnoptions[:] = before


def _started_clusters(distributed: Any) -> set[int]:
    spec = getattr(getattr(distributed, "deploy", None), "spec", None)
    instances = getattr(getattr(spec, "SpecCluster", None), "_instances", ())
    return {id(c) for c in list(instances)}


def _forget_clusters(distributed: Any, known: set[int]) -> None:
    """Close the clusters made since ``known`` (a start-up that failed half-way),
    and drop them from Dask's list of clusters to close at exit, which would
    otherwise report the half-made one with a traceback."""
    spec = getattr(getattr(distributed, "deploy", None), "spec", None)
    instances = getattr(getattr(spec, "SpecCluster", None), "_instances", None)
    if instances is None:
        return
    for cluster in [c for c in list(instances) if id(c) not in known]:
        with contextlib.suppress(BaseException):
            cluster.close(timeout=10)
        instances.discard(cluster)


def _local_executor(distributed: Any, workers: int, retries: int,
                    memory_limit: str | float | None) -> DaskExecutor:
    """A LocalCluster of ``workers`` processes and a client of it.

    Its start-up is not cut short by SIGTERM or Ctrl-C (they are delivered
    once it is over, and the cluster is then closed as any other): a cluster
    stopped half-way could not be closed, and its workers would be left to
    Dask's exit handler. The cluster's threads, and the worker processes they
    start (now or to replace one that died), never get Ctrl-C: a Ctrl-C at a
    terminal, which goes to every process of the job, is this process's to
    handle, and it stops the workers itself.
    """
    known = _started_clusters(distributed)
    cluster = None
    # multiprocessing's resource tracker, started on first use, unblocks Ctrl-C in
    # the thread that starts it: started here, before the cluster's threads.
    start_resource_tracker()
    import dask

    # The worker processes are as silent as the rest of the cluster (silence_logs):
    # from their start, not only while each one's worker runs.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", None) or {})
    environ.update({f"DASK_LOGGING__{name.upper()}": "critical" for name in _DASK_LOGGERS})
    try:
        with deferred(), sigint_kept_from_new_threads(), \
                dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
            for attempt in (1, 2):
                try:
                    cluster = distributed.LocalCluster(
                        n_workers=workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", scheduler_port=0, dashboard_address="127.0.0.1:0",
                        memory_limit=memory_limit, silence_logs=_SILENT)
                    break
                except Exception as exc:
                    # A worker process that dies while it starts (killed, out of memory)
                    # fails the whole start ("Nanny failed to start"): the half-made
                    # cluster is closed and the start tried once more.
                    _forget_clusters(distributed, known)
                    if attempt == 2:
                        raise StoreError(f"cannot start {workers} local Dask worker "
                                         f"processes: {exc or type(exc).__name__}") from None
            try:
                local = distributed.Client(cluster, set_as_default=False)
            except Exception as exc:
                raise StoreError(f"cannot connect to the local Dask cluster: {exc}") from None
    except BaseException:
        if cluster is not None:
            with contextlib.suppress(BaseException):
                cluster.close()
        _forget_clusters(distributed, known)
        raise
    return DaskExecutor(local, cluster=cluster, owns_client=True, retries=retries,
                        description=f"the local Dask cluster of {workers} workers")


def make_executor(workers: int | None = None, scheduler: str | None = None,
                  client: Client | None = None, *,
                  connect_timeout: float | None = None,
                  retries: int = DEFAULT_RETRIES,
                  memory_limit: str | float | None = "auto") -> DaskExecutor:
    """An executor for one of: ``workers`` local processes, a ``scheduler`` address, a ``client``.

    - ``workers=N`` starts a ``LocalCluster`` of N worker processes (one
      thread each) on this machine, listening on 127.0.0.1 only;
      ``memory_limit`` is each worker's limit (Dask's "auto": the machine's
      memory shared out);
    - ``scheduler="tcp://host:8786"`` (or ``tls://``, with Dask's TLS
      settings) connects to an existing cluster, waiting at most
      ``connect_timeout`` seconds (default: :func:`configured_connect_timeout`) for the
      scheduler and for a first worker;
    - ``client`` uses a ``dask.distributed.Client`` the caller made (and
      closes it never).

    A cluster that cannot be started or reached is a :class:`StoreError`
    (exit status 1); Dask not installed, or not exactly one of the three
    given, a :class:`UsageError` (exit status 2).
    """
    given = sum(x is not None for x in (workers, scheduler, client))
    if given != 1:
        raise UsageError("give one of --workers and --scheduler (or a Dask client), not "
                         + ("both" if given > 1 else "neither"))
    if not isinstance(retries, int) or retries < 0:
        raise UsageError(f"retries must be 0 or more, not {retries!r}")
    distributed = _import_distributed()

    if client is not None:
        if not isinstance(client, distributed.Client):
            raise UsageError(f"expected a dask.distributed.Client, not {type(client).__name__}")
        description = f"the Dask scheduler at {client.scheduler.address}"
        _check_versions(client, description)
        return DaskExecutor(client, retries=retries, description=description)

    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise UsageError(f"--workers must be 1 or more, not {workers!r}")
        return _local_executor(distributed, workers, retries, memory_limit)

    assert scheduler is not None
    address = str(scheduler).strip()
    if not address:
        raise UsageError("--scheduler needs an address, for example tcp://10.0.0.5:8786")
    if connect_timeout is None:
        connect_timeout = configured_connect_timeout()
    if not connect_timeout > 0:
        raise UsageError(f"the connect timeout must be more than 0 seconds, not {connect_timeout!r}")
    description = f"the Dask scheduler at {address}"
    try:
        remote = distributed.Client(address, timeout=connect_timeout, set_as_default=False)
    except ValueError as exc:
        raise UsageError(f"--scheduler {address}: not a Dask scheduler address ({exc}); "
                         f"expected for example tcp://10.0.0.5:8786 or tls://host:8786") from None
    except (OSError, distributed.TimeoutError) as exc:
        # (a connect that gave up without a word, as distributed's retries can on
        # 3.12, is the same silence)
        if isinstance(exc, TimeoutError) or "Timed out" in str(exc) or not str(exc).strip():
            raise StoreError(f"cannot connect to {description}: no answer within "
                             f"{connect_timeout:g} s (is the scheduler running there, and "
                             f"reachable from here?)") from None
        raise StoreError(f"cannot connect to {description}: "
                         f"{str(exc) or type(exc).__name__}") from None
    except Exception as exc:
        raise StoreError(f"cannot connect to {description}: "
                         f"{str(exc) or type(exc).__name__}") from None
    try:
        try:
            remote.wait_for_workers(1, timeout=connect_timeout)
        except (distributed.TimeoutError, TimeoutError):
            raise StoreError(f"{description} has no workers (waited {connect_timeout:g} s): "
                             f"start some with 'dask worker {address}'") from None
        except OSError as exc:
            raise StoreError(f"lost the connection to {description}: {exc}") from None
        _check_versions(remote, description)
    except BaseException:
        with contextlib.suppress(Exception):
            remote.close()
        raise
    return DaskExecutor(remote, owns_client=True, retries=retries, description=description)

"""The SQLite backend of the score store (the embedded default).

A store uses SQLite's write-ahead log (``journal_mode=WAL``): readers (a
notebook, a BI tool holding a read transaction) never block a run, and a run
never blocks them; they go on seeing the store as it was until the run
commits. A new store is put in that mode once its first run has committed;
an existing store in the rollback journal of earlier versions is put in it
once a run has taken it and committed, finding no reader holding it then
(changing the mode needs the file for a moment to itself); a store that is
refused (a newer version, damaged) is left as it is.

One run is one transaction, begun with ``BEGIN IMMEDIATE``: the database's
write lock is taken at the start, so a second run waits for the first (at
most ``--wait`` seconds, SQLite's busy timeout, which bounds every other wait
of the run as well) instead of interleaving with it. A store still in the
rollback journal is locked whole (``BEGIN EXCLUSIVE``), so that readers can
hold the run up only at its start, never at its commit. A run that is killed
leaves the store as it was: its frames in the write-ahead log were never
committed and are ignored, or its hot journal is rolled back by the next
connection. When the wait runs out, the message names what holds the store:
another run of the tool (each run claims a lock of its own, named after the
file, while it holds the write lock), another program writing to it, or a
reader.

Score columns have no declared type: SQLite then keeps every double as its
exact 8 bytes, where a ``REAL`` column would store -0.0 as the integer 0.

Bulk writes. Binding values one by one (through any driver) costs several
times what SQLite itself spends on the rows, so a large append goes another
way: its Arrow rows are written by ``adbc_driver_sqlite`` (``adbc_ingest``,
no Python object per value, the interpreter lock released) into a staging
file of the run's own beside the store -- no keys, no journal -- on a thread
of its own per table while the run goes on computing; the staging file is
then attached to the run's connection and its rows copied into the store by
SQLite itself (``INSERT ... SELECT``), inside the run's one transaction. The
ADBC driver never opens the store: it has a copy of SQLite of its own, and two
copies of SQLite in one process do not see each other's locks. The copies
and every other use of the run's connection go through one writer thread
(the interpreter lock is released while SQLite steps), so the run computes
the next dates while the last ones are being written. A table's staging file
is copied as soon as the run reads that table, once the run has moved on
from it, when it has grown large (so that copies overlap the replay; a
connection attaches at most ten files, so the sizes grow) or at the end.
Small appends are bound directly. Staging files are removed when the run
ends, and one left by a killed run by the next run on the store.

Opened ``read_only``, the file is opened in SQLite's read-only mode (it is
never created, written or locked for writing) and read in plain read
transactions (:meth:`SQLiteBackend.reading`): one sees the last committed
state while another run writes. A store in the write-ahead log is readable
throughout a run (and read through a connection that refuses every write,
``query_only``, where the file may be written: SQLite's read-only mode would
leave the log's files beside it); one still in the rollback journal of
earlier versions is shut to readers while a run holds it (a read then waits
``wait`` seconds).
"""

from __future__ import annotations

import contextlib
import datetime as dt
import difflib
import errno
import os
import socket
import sqlite3
import stat
import sys
import threading
import urllib.parse
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ..errors import StoreError, UsageError
from ..files import _fsync_dir, _track, _untrack, clean_leftovers, fsync_path, temp_path
from ..signals import hold
from ._base import TABLES, Backend, arrow_schema, conform, in_arrow_scope, table_from_rows
from ._writer import Writer

__all__ = ["SQLiteBackend"]

_MAGIC = b"SQLite format 3\x00"
_READONLY_ROLLBACK = 776    # SQLITE_READONLY_ROLLBACK: a hot journal on a read-only connection
_BATCH = 20_000              # rows turned into Python values at a time
_ROWS_PER_INSERT = 500       # rows of one multi-row INSERT statement
_PARAMS_PER_INSERT = 8_000   # and at most this many bound values
_DECL = {"text": " TEXT", "int": " INTEGER", "date": " TEXT", "float": ""}
_STAGE_ROWS = 20_000         # an append of at least this many rows goes through a staging file
_SEGMENT_ROWS = 200_000      # a table's staging file copied while the run goes on (doubling)
_SPARE_FILES = 3             # staging files kept for tables not yet staged
_SPLIT_ROWS = 500_000        # an append this large is staged by several threads at once
_SPLIT_PARTS = 4             # ... at most this many
_SETTLED = 8                 # appends to other tables after which a table is taken as complete
_STAGED_QUEUE = 3            # appends waiting for a staging thread at most
_FEW_ROWS = 1_000            # an append this small is not counted among the writes in flight
_STAGING_CACHE = 64          # pages of cache of a staging file (written and read in order)


def _q(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _cause(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    return text.splitlines()[0]


class SQLiteBackend(Backend):
    """A store in one SQLite file."""

    def __init__(self, *, read_only: bool = False) -> None:
        self.read_only = read_only
        self.display_target = ""
        self.path = ""
        #: The file SQLite has open: the store's, or for a new store the temporary one it
        #: is built in, renamed to the store's name once the first run has committed.
        self._file = ""
        self._new_name = ""
        self._con: sqlite3.Connection | None = None
        #: How this process counts the file open (see :func:`_open_as`).
        self._held: tuple[tuple[int, int] | None, str] = (None, "")
        self._wait = 5.0
        self._created = False
        self._identity: tuple[int, int] | None = None
        self._max_params = 999
        self._pending_indexes: list[tuple[str, str]] = []
        self._run_lock: socket.socket | None = None
        self._max_attached = 10
        self._writer = Writer("velkor-replay SQLite")
        self._in_transaction = False
        #: Every staging file of the transaction, in the order made.
        self._segments: list[_Segment] = []
        #: Per table, its staging files whose rows are not yet in the store (the last
        #: one may still take rows).
        self._staged: dict[str, list[_Segment]] = {}
        #: Per table written in the transaction, the appends to other tables since its last.
        self._written: dict[str, int] = {}
        #: Per table, the size at which its staging file is copied while the run goes on.
        self._segment_rows: dict[str, int] = {}
        self._attached: list[str] = []
        #: Appends of at least this many rows are staged; a table's first staging file is
        #: copied while the run goes on once it holds this many rows.
        self.stage_rows = _STAGE_ROWS
        self.segment_rows = _SEGMENT_ROWS
        self.split_rows = _SPLIT_ROWS

    # -- connection -------------------------------------------------------------------------
    def connect(self, target: str, wait: float | None) -> None:
        self.path = target
        self.display_target = target
        self._wait = 5.0 if wait is None else float(wait)
        try:
            st = os.stat(target)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise StoreError(f"{target}: cannot open the store: {exc.strerror or exc}") from None
        if self.read_only:
            self._connect_read_only(target, st)
            return
        # Staging files and new stores that a killed run left beside the store go first,
        # whatever this run decides.
        for beside in dict.fromkeys((target, os.path.realpath(target))):
            with contextlib.suppress(OSError):
                clean_leftovers(beside)
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                raise UsageError(f"{target}: is a directory, not a database file")
            if not stat.S_ISREG(st.st_mode):
                raise UsageError(f"{target}: is not a regular file (a database must be one)")
            if st.st_size:
                try:
                    with open(target, "rb") as f:
                        head = f.read(len(_MAGIC))
                except OSError as exc:
                    raise StoreError(f"{target}: cannot read the store: "
                                     f"{exc.strerror or exc}") from None
                if head != _MAGIC:
                    raise UsageError(f"{target}: is not an SQLite database; refusing to write "
                                     f"over a file that the tool did not make")
        else:
            # (a dangling link names where the new store goes, as SQLite would make it)
            parent = os.path.dirname(os.path.realpath(target))
            if not os.path.isdir(parent):
                raise StoreError(f"{target}: cannot create the store: the folder {parent} "
                                 f"does not exist")
        self._created = st is None
        # A new store is built under a temporary name and takes its own name only once
        # its first run has committed: a run killed on the way leaves no file of that
        # name (a half-written one, a zeroed first page and a hot journal, would be
        # refused by every later run), only a temporary that the next run removes.
        self._new_name = os.path.realpath(target) if self._created else ""
        self._file = temp_path(self._new_name) if self._created else target
        if self._created:
            _track(self._file)
        con = None
        self._held = _open_as(self._file, self._wait, reader=False)
        try:
            con = sqlite3.connect(self._file, timeout=self._wait, isolation_level=None,
                                  check_same_thread=False)
            # 8 MiB of page cache: enough for the pages that bulk appends touch (the
            # ends of the b-trees), and a run's memory stays small.
            con.execute("PRAGMA cache_size = -8192")
            self._max_params = con.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
            self._max_attached = con.getlimit(sqlite3.SQLITE_LIMIT_ATTACHED)
            # A damaged or encrypted file only shows itself on the first read.
            con.execute("SELECT count(*) FROM sqlite_master").fetchone()
        except sqlite3.DatabaseError as exc:
            if con is not None:
                with contextlib.suppress(Exception):
                    con.close()
            self._let_go()
            self._forget_new_file()
            raise StoreError(f"{target}: cannot open the store: {_cause(exc)}") from None
        self._con = con
        with contextlib.suppress(OSError):
            st = os.stat(self._file)
            self._identity = (st.st_dev, st.st_ino)

    def _connect_read_only(self, target: str, st: os.stat_result | None) -> None:
        if st is None:
            raise UsageError(f"{target}: no such file; give the store that a run "
                             f"(velkor-replay HISTORY -o {target}) made")
        if stat.S_ISDIR(st.st_mode):
            raise UsageError(f"{target}: is a directory, not a store")
        head = b""
        if stat.S_ISREG(st.st_mode):
            try:
                with open(target, "rb") as f:
                    head = f.read(20)
            except OSError as exc:
                raise StoreError(f"{target}: cannot read the store: "
                                 f"{exc.strerror or exc}") from None
        if head[:len(_MAGIC)] != _MAGIC:
            raise UsageError(f"{target}: is not a store (not an SQLite database)")
        # A store in the write-ahead log is read through a connection that refuses
        # every write (query_only): SQLite's read-only mode would leave the -wal and
        # -shm files it makes beside the store, which only a connection that may
        # write removes as it closes. Where the file or its folder may not be
        # written, and for the rollback journal, SQLite's read-only mode.
        folder = os.path.dirname(os.path.abspath(target))
        wal = head[18:20] == b"\x02\x02"
        plain = wal and os.access(target, os.W_OK) and os.access(folder, os.W_OK)
        uri = "file:" + urllib.parse.quote(os.path.abspath(target)) + ("" if plain else "?mode=ro")
        con: Any = None
        self._held = _open_as(target, self._wait, reader=True)
        try:
            if self._held[1] == "adbc":
                con = _ArrowConnection(uri, self._wait, query_only=plain)
            else:
                con = sqlite3.connect(uri, uri=True, timeout=self._wait, isolation_level=None,
                                      check_same_thread=False)
                if plain:
                    con.execute("PRAGMA query_only = ON")
            con.execute("PRAGMA cache_size = -8192")
            con.execute("SELECT count(*) FROM sqlite_master").fetchone()
        except BaseException as exc:
            if con is not None:
                with contextlib.suppress(Exception):
                    con.close()
            self._let_go()
            if isinstance(exc, sqlite3.DatabaseError):
                raise self._fail(exc, "cannot read the store") from None
            raise
        self._con = con

    def close(self) -> None:
        if not self._stop_writes():
            # A write is still running (the wait for it was broken off): the
            # connection ends with the process, never with a commit.
            self._con = None
            self._forget_staging()
            self._forget_new_file()
            return
        con, self._con = self._con, None
        if con is not None:
            with contextlib.suppress(Exception):
                if con.in_transaction:
                    con.rollback()
            self._detach(con)
            with contextlib.suppress(Exception):
                con.close()
        self._let_go()
        self._forget_staging()
        self._forget_new_file()

    def _let_go(self) -> None:
        """The file no longer counted as open in this process (see :func:`_open_as`)."""
        held, self._held = self._held, (None, "")
        _closed(*held)

    def _forget_new_file(self) -> None:
        # The temporary file of a new store that holds nothing committed goes again.
        if self._created:
            self._created = False
            for suffix in ("", "-journal", "-wal", "-shm"):
                with contextlib.suppress(OSError):
                    os.unlink(self._file + suffix)
            _untrack(self._file)

    def _put_in_place(self) -> None:
        """The new store, its first run committed, renamed from its temporary name to its
        own (never over a file that appeared there meanwhile) and opened there again."""
        con, self._con = self._con, None
        if con is not None:
            with contextlib.suppress(Exception):
                con.close()   # (the last connection: the write-ahead log is folded in)
        self._let_go()
        tmp, target = self._file, self._new_name
        try:
            fsync_path(tmp)
            try:
                os.link(tmp, target)
            except FileExistsError:
                raise
            except OSError:
                if os.path.lexists(target):
                    raise FileExistsError(errno.EEXIST, "exists", target) from None
                os.rename(tmp, target)
            else:
                os.unlink(tmp)
            _fsync_dir(os.path.dirname(os.path.abspath(target)))
        except FileExistsError:
            for suffix in ("", "-journal", "-wal", "-shm"):
                with contextlib.suppress(OSError):
                    os.unlink(tmp + suffix)
            raise StoreError(f"{self.display_target}: another program made a file of this name "
                             "while this run built the store; nothing was written to it: "
                             "run again") from None
        finally:
            _untrack(tmp)
        self._file = self.path
        self._held = _open_as(self.path, self._wait, reader=False)
        try:
            con = sqlite3.connect(self.path, timeout=self._wait, isolation_level=None,
                                  check_same_thread=False)
            con.execute("PRAGMA cache_size = -8192")
        except sqlite3.Error as exc:
            raise StoreError(f"{self.display_target}: the store was built, but cannot be "
                             f"opened again: {_cause(exc)}") from None
        self._con = con
        with contextlib.suppress(OSError):
            st = os.stat(self.path)
            self._identity = (st.st_dev, st.st_ino)

    @property
    def created(self) -> bool:
        """Whether this run made the file (nothing committed to it yet)."""
        return self._created

    nearby_kind = "velkor stores in the same folder"

    @classmethod
    def beside(cls, path: str) -> SQLiteBackend:
        """A backend of ``path`` that is not opened: for :meth:`nearby` alone."""
        backend = cls(read_only=True)
        backend.path = backend.display_target = path
        return backend

    def nearby(self) -> list[str]:
        """The velkor stores in the folder of this file, closest names first (at most 5)."""
        folder = os.path.dirname(self.path)
        base = os.path.basename(self.path)
        try:
            names = os.listdir(folder or ".")
        except OSError:
            return []
        names = [n for n in names if n != base and not n.startswith(".")
                 and not n.endswith(("-wal", "-shm", "-journal"))]
        names.sort(key=lambda n: (-difflib.SequenceMatcher(None, base, n).ratio(), n))
        found: list[str] = []
        for name in names[:_NEARBY_CHECKED]:
            path = os.path.join(folder, name)
            if _is_store_file(path):
                found.append(path)
                if len(found) == 5:
                    break
        return found

    def _open(self) -> sqlite3.Connection:
        """The connection as it is (for the writer's jobs)."""
        if self._con is None:
            raise StoreError(f"{self.display_target}: the store is not open")
        return self._con

    @property
    def con(self) -> sqlite3.Connection:
        """The connection, once the writes handed to the writer have been made.

        Raises the error of a write that failed.
        """
        con = self._open()
        self._writer.wait()
        return con

    def _fail(self, exc: BaseException, doing: str = "") -> StoreError:
        if isinstance(exc, StoreError):
            return exc
        cause = _cause(exc)
        if isinstance(exc, sqlite3.OperationalError) and ("locked" in cause or "busy" in cause):
            if self.read_only:   # only a writer shuts a reader out
                if self._other_run() is False:
                    return StoreError(f"{self.display_target}: another program is writing to "
                                      f"the store (waited {self._wait:g} s; see --wait)")
                return StoreError(f"{self.display_target}: the store is in use by another run "
                                  f"(waited {self._wait:g} s; see --wait)")
            return StoreError(f"{self.display_target}: the store is locked by another "
                              f"connection (waited {self._wait:g} s; see --wait)")
        if self.read_only and getattr(exc, "sqlite_errorcode", None) == _READONLY_ROLLBACK:
            return StoreError(f"{self.display_target}: cannot read the store: a run that was "
                              "stopped left its journal, which only a connection that may "
                              "write rolls back (the next run on the store does)")
        if (isinstance(exc, OSError) and exc.errno == errno.ENOSPC) or "disk is full" in cause:
            cause = "no space left on the device"
        return StoreError(f"{self.display_target}: {doing or 'cannot write the store'}: {cause}")

    def _busy(self, wal: bool) -> StoreError:
        """The error of a run that could not lock the store within ``--wait``, naming what
        holds it."""
        waited = f"(waited {self._wait:g} s; see --wait)"
        if not wal and self._no_writer():
            return StoreError(
                f"{self.display_target}: a reader holds the store {waited}: a connection "
                "with a read transaction open, such as a notebook or a BI tool; the store is "
                "still in the rollback journal of earlier versions, where a reader holds up a "
                "run: the first run that finds no reader puts it in the write-ahead log, "
                "after which readers never do")
        other = self._other_run()
        if other is True:
            return StoreError(f"{self.display_target}: the store is in use by another run "
                              f"{waited}")
        if other is False:
            return StoreError(f"{self.display_target}: another program is writing to the "
                              f"store {waited}: a connection other than a run of velkor-replay "
                              "holds its write lock")
        return StoreError(f"{self.display_target}: the store is in use by another run or "
                          f"program {waited}")

    def _no_writer(self) -> bool:
        """Whether no connection holds the write lock (so that readers hold the store)."""
        con = self.con
        try:
            self._busy_timeout(0)
            con.execute("BEGIN IMMEDIATE")
        except sqlite3.Error:
            return False
        finally:
            with contextlib.suppress(sqlite3.Error):
                if con.in_transaction:
                    con.rollback()
            with contextlib.suppress(sqlite3.Error):
                self._busy_timeout(self._wait)
        return True

    def _busy_timeout(self, seconds: float) -> None:
        self.con.execute(f"PRAGMA busy_timeout = {max(0, round(seconds * 1000))}")

    def _journal_mode(self) -> str:
        row = self.con.execute("PRAGMA journal_mode").fetchone()
        return str(row[0]).lower() if row else ""

    def _use_wal(self) -> None:
        """Put the store in the write-ahead log, unless a reader is in the way (then it keeps
        its rollback journal for this run). Never waits. The mode is the database's: other
        tables beside the store's are in it too."""
        try:
            if self._journal_mode() == "wal" or "velkor_meta" not in self.tables():
                return   # (a database that holds no store is not the tool's to change)
            self._busy_timeout(0)
            try:
                self.con.execute("PRAGMA journal_mode = WAL").fetchone()
            finally:
                self._busy_timeout(self._wait)
        except (sqlite3.Error, StoreError):
            pass

    # The lock each run claims while it holds the write lock: an abstract socket
    # named after the file (Linux), which goes with the process however it ends,
    # and which no file descriptor of the database is involved in (closing one
    # would drop SQLite's own locks of this process).
    def _run_lock_name(self) -> bytes | None:
        if not sys.platform.startswith("linux"):
            return None
        try:
            st = os.stat(self._file)
        except OSError:
            return None
        return f"\0velkor-replay run {st.st_dev}:{st.st_ino}".encode()

    def _claim_run_lock(self) -> None:
        name = self._run_lock_name()
        if name is None:
            return
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.bind(name)
        except OSError:
            sock.close()
            return
        self._run_lock = sock

    def _release_run_lock(self) -> None:
        sock, self._run_lock = self._run_lock, None
        if sock is not None:
            sock.close()

    def _other_run(self) -> bool | None:
        """Whether another run holds the store (None: cannot be told here)."""
        name = self._run_lock_name()
        if name is None:
            return None
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.bind(name)
        except OSError as exc:
            return True if exc.errno == errno.EADDRINUSE else None
        finally:
            probe.close()
        return False

    @contextlib.contextmanager
    def reading(self) -> Iterator[None]:
        con = self.con
        try:
            # Deferred: the first read takes the shared lock, held (and so the state
            # seen) until the end.
            con.execute("BEGIN")
        except sqlite3.Error as exc:
            raise self._fail(exc, "cannot read the store") from None
        try:
            yield
        finally:
            with contextlib.suppress(Exception):
                con.rollback()

    @contextlib.contextmanager
    def transaction(self) -> Iterator[None]:
        if self.read_only:
            raise StoreError(f"{self.display_target}: the store was opened for reading only")
        con = self.con
        before = self._journal_stat()
        # (A store of an earlier version is put in the write-ahead log only once a run
        # has taken it and committed, below: a store that is refused is left as it is.)
        try:
            wal = self._journal_mode() == "wal"
            # A store still in the rollback journal is locked whole at once: readers may
            # hold the run up here, within --wait, but never at its commit.
            con.execute("BEGIN IMMEDIATE" if wal else "BEGIN EXCLUSIVE")
        except sqlite3.OperationalError as exc:
            if "locked" in _cause(exc) or "busy" in _cause(exc):
                raise self._busy(wal) from None
            raise self._fail(exc, "cannot lock the store") from None
        except sqlite3.Error as exc:
            raise self._fail(exc, "cannot lock the store") from None
        self._claim_run_lock()
        self._in_transaction = True
        try:
            try:
                self._check_same_file()
                yield
                for table in list(self._staged):
                    self._copy_staged(table)
                self._create_pending_indexes()
                con = self.con
                self._settle_stale_journal(before)
            except BaseException:
                self._in_transaction = False
                self._pending_indexes = []
                if self._stop_writes():
                    with contextlib.suppress(Exception):
                        con.rollback()
                    self._detach(con)
                else:
                    self._con = None   # as in close(): left to end, uncommitted, by itself
                self._forget_staging()
                raise
            self._in_transaction = False
            hold()  # from here a signal no longer stops the run: the commit goes through
            try:
                con.commit()
            except sqlite3.Error as exc:
                with contextlib.suppress(Exception):
                    con.rollback()
                raise self._fail(exc) from None
            finally:
                self._detach(con)
                self._forget_staging()
        finally:
            self._in_transaction = False
            self._release_run_lock()
        self._use_wal()   # a new store, or one of an earlier version, now that a run took it
        if self._created:
            self._created = False
            self._put_in_place()

    def _stop_writes(self) -> bool:
        """Stop the writer and the staging threads, the writes not begun left unmade.

        A statement the writer is running is interrupted. False if a thread is
        still inside a write because the wait for it was broken off.
        """
        if self._writer.busy and self._con is not None:
            with contextlib.suppress(Exception):
                self._con.interrupt()
        done = self._writer.stop()
        for segment in self._segments:
            done = segment.abandon() and done
        self._written = {}
        return done

    def _detach(self, con: sqlite3.Connection) -> None:
        attached, self._attached = self._attached, []
        for alias in attached:
            with contextlib.suppress(Exception):
                con.execute(f"DETACH DATABASE {_q(alias)}")

    def _forget_staging(self) -> None:
        segments, self._segments = self._segments, []
        self._staged = {}
        self._segment_rows = {}
        for segment in segments:
            segment.remove()

    def _journal_stat(self) -> tuple[int, int, int, int] | None:
        try:
            st = os.stat(self._file + "-journal")
        except OSError:
            return None
        return (st.st_dev, st.st_ino, st.st_ctime_ns, st.st_size)

    def _settle_stale_journal(self, before: tuple[int, int, int, int] | None) -> None:
        # A run killed before its journal was complete leaves a journal that is
        # not "hot" (SQLite rolls back a hot one on the first read) and that
        # SQLite only removes at the end of a transaction that journaled a
        # page. A run that wrote nothing (nothing new) journals one page under a
        # savepoint that it rolls back, so the commit removes the stale file.
        # In the write-ahead log no transaction journals a page, so SQLite never
        # removes one: while the run holds the write lock, the journal it found at
        # its start is removed when it is still that file and not hot (empty, or its
        # first byte zero, as SQLite tells).
        if before is None or not os.path.exists(self._file + "-journal"):
            return
        con = self.con
        with contextlib.suppress(sqlite3.Error):
            con.execute('SAVEPOINT "velkor_settle"')
            try:
                con.execute('INSERT INTO main."velkor_meta" VALUES (\'\', \'velkor_settle\', \'\')')
            finally:
                con.execute('ROLLBACK TO "velkor_settle"')
                con.execute('RELEASE "velkor_settle"')
        with contextlib.suppress(OSError, sqlite3.Error):
            if self._journal_mode() != "wal" or self._journal_stat() != before:
                return
            with open(self._file + "-journal", "rb") as journal:
                first = journal.read(1)
            if first in (b"", b"\0"):
                os.remove(self._file + "-journal")

    def _check_same_file(self) -> None:
        # Another run that failed may have removed the empty file we opened.
        try:
            st = os.stat(self._file)
        except OSError:
            st = None
        if st is None or (self._identity is not None
                          and (st.st_dev, st.st_ino) != self._identity):
            raise StoreError(f"{self.display_target}: the file was removed or replaced while "
                             f"this run waited for it; run again")

    # -- tables -----------------------------------------------------------------------------
    def tables(self) -> set[str]:
        try:
            rows = self.con.execute(
                "SELECT name FROM main.sqlite_master WHERE type IN ('table', 'view')").fetchall()
        except sqlite3.Error as exc:
            raise self._fail(exc, "cannot read the store") from None
        return {r[0] for r in rows}

    def create_tables(self) -> None:
        present = self.tables()
        try:
            for spec in TABLES.values():
                if spec.name in present:
                    continue
                cols = ", ".join(f"{_q(c)}{_DECL[k]}" for c, k in spec.columns)
                key = ", ".join(_q(c) for c in spec.primary_key)
                # Rows kept in key order in one b-tree: no second tree for the key to
                # maintain, and rows written in key order are appended at its end.
                self.con.execute(f"CREATE TABLE main.{_q(spec.name)} ({cols}, "
                                 f"PRIMARY KEY ({key})) WITHOUT ROWID")
                # The further indexes of a new table are made once its rows are in
                # (one sort instead of an insert per row): once the run has moved on
                # from the table, or at the end of the transaction.
                for n, index in enumerate(spec.indexes, start=1):
                    self._pending_indexes.append((spec.name, (
                        f"CREATE INDEX main.{_q(f'{spec.name}_i{n}')} ON {_q(spec.name)} "
                        f"({', '.join(_q(c) for c in index)})")))
        except sqlite3.Error as exc:
            raise self._fail(exc) from None

    def _create_pending_indexes(self, table: str | None = None) -> None:
        """The indexes still to make (of ``table``, or all), handed to the writer."""
        pending = [p for p in self._pending_indexes if table is None or p[0] == table]
        if not pending:
            return
        self._pending_indexes = [p for p in self._pending_indexes if p not in pending]
        con = self._open()

        def make() -> None:
            try:
                for _, statement in pending:
                    con.execute(statement)
            except sqlite3.Error as exc:
                raise self._fail(exc) from None

        self._writer.submit(make, light=True)

    def drop_tables(self) -> None:
        present = self.tables()
        try:
            for name in TABLES:
                if name in present:
                    self._staged.pop(name, None)
                    self.con.execute(f"DROP TABLE main.{_q(name)}")
            self._pending_indexes = [p for p in self._pending_indexes if p[0] not in TABLES]
        except sqlite3.Error as exc:
            raise self._fail(exc) from None

    # -- rows -------------------------------------------------------------------------------
    @staticmethod
    def _where(table: str, organisation: str | None, from_date: dt.date | None,
               before: dt.date | None, members: Iterable[int] | None
               ) -> tuple[str, list[object]]:
        spec = TABLES[table]
        clauses: list[str] = []
        params: list[object] = []
        if organisation is not None:
            clauses.append('"organisation_id" = ?')
            params.append(organisation)
        if from_date is not None:
            spec.kind("date")
            clauses.append('"date" >= ?')
            params.append(from_date.isoformat())
        if before is not None:
            spec.kind("date")
            clauses.append('"date" < ?')
            params.append(before.isoformat())
        if members is not None:
            ids = "[" + ",".join(map(str, sorted({int(m) for m in members}))) + "]"
            if "to_member_id" in spec.column_names:
                clauses.append('"to_member_id" IN (SELECT value FROM json_each(?))')
                params.append(ids)
            else:   # the compared pairs: either review's member
                spec.kind("to_member_id_1")
                clauses.append('("to_member_id_1" IN (SELECT value FROM json_each(?)) OR '
                               '"to_member_id_2" IN (SELECT value FROM json_each(?)))')
                params += [ids, ids]
        return (" WHERE " + " AND ".join(clauses)) if clauses else "", params

    def _ready(self, table: str, organisation: str | None) -> sqlite3.Connection:
        """The connection, once the staged rows of ``table`` that a statement on the
        organisation's rows (all if None) could see are in the store."""
        TABLES[table]
        if any(organisation is None or organisation in segment.organisations
               for segment in self._staged.get(table, ())):
            self._copy_staged(table)
        return self.con

    def read(self, table: str, *, organisation: str | None = None,
             from_date: dt.date | None = None, before: dt.date | None = None,
             members: Iterable[int] | None = None,
             columns: Sequence[str] | None = None) -> pa.Table:
        spec = TABLES[table]
        schema = arrow_schema(table, columns)
        where, params = self._where(table, organisation, from_date, before, members)
        order = ", ".join(_q(c) for c in spec.primary_key)
        if from_date is not None and before is not None and spec.primary_key[1] != "date":
            # A span of dates of a table kept in another order (the reviews, in seq
            # order): its rows are found through the date index and then sorted, rather
            # than by reading the organisation's rows in key order (without statistics
            # SQLite prefers the scan that needs no sort).
            order = ", ".join("+" + _q(c) for c in spec.primary_key)
        sql = (f"SELECT {', '.join(_q(f.name) for f in schema)} FROM {_q(table)}{where} "
               f"ORDER BY {order}")
        return self._rows(table, organisation, sql, params, schema)

    def _rows(self, table: str, organisation: str | None, sql: str, params: list[object],
              schema: pa.Schema) -> pa.Table:
        """The rows of the query ``sql`` (on ``table``) as an Arrow table of ``schema``."""
        try:
            con = self._ready(table, organisation)
            if isinstance(con, _ArrowConnection):
                return _as_schema(con.arrow(sql, params), schema, target=self.display_target,
                                  table=table)
            rows = con.execute(sql, params).fetchall()
        except sqlite3.Error as exc:
            raise self._fail(exc, "cannot read the store") from None
        return table_from_rows(rows, schema, target=self.display_target, table=table,
                               dates_as_text=True)

    def latest(self, table: str, *, organisation: str, before: dt.date,
               members: Iterable[int] | None = None,
               columns: Sequence[str] | None = None) -> pa.Table:
        spec = TABLES[table]
        schema = arrow_schema(table, columns)
        cols = ", ".join("t." + _q(f.name) for f in schema)
        name = _q(table)
        if members is None:
            sql = (f'SELECT {cols} FROM {name} AS t WHERE t."organisation_id" = ? AND '
                   f't."date" < ? ORDER BY t."date" DESC LIMIT 1')
            params: list[object] = [organisation, before.isoformat()]
        else:
            spec.kind("to_member_id")
            ids = "[" + ",".join(map(str, sorted({int(m) for m in members}))) + "]"
            # Per member one step down the (organisation, member, date) index; the
            # member's row of that date by the primary key.
            sql = (f'SELECT {cols} FROM json_each(?) AS m CROSS JOIN {name} AS t '
                   f'WHERE t."organisation_id" = ? AND t."to_member_id" = m.value AND t."date" = '
                   f'(SELECT u."date" FROM {name} AS u WHERE u."organisation_id" = ? AND '
                   f'u."to_member_id" = m.value AND u."date" < ? ORDER BY u."date" DESC '
                   f'LIMIT 1) ORDER BY t."to_member_id"')
            params = [ids, organisation, organisation, before.isoformat()]
        return self._rows(table, organisation, sql, params, schema)

    def organisations(self, table: str) -> list[str]:
        try:
            rows = self._ready(table, None).execute(
                f'SELECT DISTINCT "organisation_id" FROM {_q(table)} ORDER BY 1').fetchall()
        except sqlite3.Error as exc:
            raise self._fail(exc, "cannot read the store") from None
        return [str(r[0]) for r in rows]

    def damage(self) -> list[str]:
        # A run never writes into a file whose pages are damaged: what it added could be
        # lost with them, or make more of the file unreadable.
        return self.check_database()[0]

    def check_database(self) -> tuple[list[str], list[str]]:
        # quick_check reads every page of the file and checks the b-trees and
        # their records (not that each index matches its table, which the
        # comparison of every row with its recomputation covers).
        try:
            rows = self.con.execute("PRAGMA quick_check").fetchall()
        except sqlite3.Error as exc:
            return [f"SQLite quick_check could not run: {_cause(exc)}"], []
        found = [str(r[0]) for r in rows]
        if found == ["ok"]:
            return [], ["SQLite quick_check: ok"]
        return [f"SQLite quick_check: {line}" for line in found], []

    def member_counts(self, table: str, *, organisation: str,
                      members: Iterable[int]) -> dict[int, int]:
        where, params = self._where(table, organisation, None, None, members)
        try:
            rows = self._ready(table, organisation).execute(
                f'SELECT "to_member_id", count(*) FROM {_q(table)}{where} '
                'GROUP BY "to_member_id"', params).fetchall()
        except sqlite3.Error as exc:
            raise self._fail(exc, "cannot read the store") from None
        return {int(m): int(n) for m, n in rows}

    def delete(self, table: str, *, organisation: str | None = None,
               from_date: dt.date | None = None, members: Iterable[int] | None = None) -> int:
        where, params = self._where(table, organisation, from_date, None, members)
        try:
            cur = self._ready(table, organisation).execute(
                f"DELETE FROM main.{_q(table)}{where}", params)
        except sqlite3.Error as exc:
            raise self._fail(exc) from None
        return cur.rowcount

    def append(self, table: str, data: pa.Table | pa.RecordBatch) -> None:
        TABLES[table]
        if data.num_rows == 0:
            return
        for other in self._written:
            self._written[other] += 1
        self._written[table] = 0
        staged = self._staged.get(table)
        segment = staged[-1] if staged and not staged[-1].sealed else None
        parts = min(_SPLIT_PARTS, data.num_rows // max(1, self.split_rows // 2),
                    self._max_attached - _SPARE_FILES - len(self._segments))
        if data.num_rows >= self.split_rows and parts >= 2 and self._can_stage():
            # A very large append (a date of millions of compared pairs) is written
            # by several staging threads at once, each a run of rows of its own file,
            # the files copied in order (the rows stay in key order).
            if segment is not None:
                segment.seal()
            data = conform(table, data)
            size = -(-data.num_rows // parts)
            for start in range(0, data.num_rows, size):
                part = self._new_segment(table)
                assert part is not None
                part.add(data.slice(start, size))
                part.seal()
            # Copied into the store as soon as they are written, while the run goes on.
            self._copy_staged(table)
        else:
            if segment is None and data.num_rows >= self.stage_rows:
                segment = self._new_segment(table)
            if segment is not None:
                segment.add(conform(table, data))
                if (segment.rows >= self._segment_rows.setdefault(table, self.segment_rows)
                        and len(self._segments) < self._max_attached - _SPARE_FILES):
                    # A large table's rows go in while the run goes on; the next file
                    # of the table is made larger, since a run has only so many.
                    self._segment_rows[table] *= 2
                    self._copy_staged(table)
            else:
                con = self._open()
                self._writer.submit(lambda: self._insert(con, table, data),
                                    light=data.num_rows < _FEW_ROWS)
        # A table that has had no rows for a while is most likely complete (a table
        # still being filled comes back within a few appends, as the run writes its
        # tables in turn): its staged rows and its indexes go in now, while the run
        # goes on computing. Should more rows come, they go in after them.
        for other, appends in list(self._written.items()):
            if appends >= _SETTLED:
                del self._written[other]
                self._copy_staged(other)
                self._create_pending_indexes(other)

    def settle(self) -> None:
        for staged in self._staged.values():
            for segment in staged:
                segment.wait()
        self.con

    def _can_stage(self) -> bool:
        return (self._in_transaction and len(self._segments) < self._max_attached
                and _have_adbc())

    def _new_segment(self, table: str) -> _Segment | None:
        """A new staging file for ``table``, or None when none can be had (rows are
        then bound directly)."""
        if not self._can_stage():
            return None
        segment = _Segment(self, table, len(self._segments))
        self._segments.append(segment)
        self._staged.setdefault(table, []).append(segment)
        return segment

    def _copy_staged(self, table: str) -> None:
        """Have the writer copy the staged rows of ``table`` into the store."""
        staged = self._staged.pop(table, [])
        if not staged:
            return
        con = self._open()
        names = ", ".join(_q(c) for c in TABLES[table].column_names)
        for segment in staged:
            segment.seal()

            def copy(segment: _Segment = segment) -> None:
                segment.finish()
                alias = f"velkor_staging_{segment.number}"
                try:
                    con.execute(f"ATTACH DATABASE ? AS {_q(alias)}", (segment.path,))
                    self._attached.append(alias)
                    # Read once, front to back: a few pages of cache are enough, and
                    # the files stay attached to the end of the run.
                    con.execute(f"PRAGMA {_q(alias)}.cache_size = {_STAGING_CACHE}")
                    con.execute(f"INSERT INTO main.{_q(table)} ({names}) "
                                f"SELECT {names} FROM {_q(alias)}.\"rows\"")
                except sqlite3.Error as exc:
                    raise self._fail(exc) from None

            self._writer.submit(copy, light=True)

    def _insert(self, con: sqlite3.Connection, table: str, data: pa.Table | pa.RecordBatch
                ) -> None:
        """``data`` bound value by value into ``table`` (the writer's job)."""
        n = data.num_rows
        names = arrow_schema(table).names
        width = len(names)
        per = max(1, min(_ROWS_PER_INSERT, _PARAMS_PER_INSERT // width, self._max_params // width))
        head = f"INSERT INTO main.{_q(table)} ({', '.join(_q(c) for c in names)}) VALUES "
        row = "(" + ", ".join("?" for _ in names) + ")"
        many = head + ", ".join([row] * per)
        step = per * width
        try:
            for start in range(0, n, _BATCH):
                # A slice at a time is made into the table's columns and into Python
                # values, so that a large append holds one slice's copies, not the
                # whole table's.
                part = conform(table, data.slice(start, _BATCH))
                m = part.num_rows
                # Row-major: one flat list of Python values, cut into statements of
                # ``per`` rows (far fewer calls into SQLite than one per row); each
                # column's values are laid into every width-th slot in one step.
                flat: list[object] = [None] * (m * width)
                for j, col in enumerate(part.columns):
                    values = _python_values(col)
                    flat[j::width] = values.tolist() if isinstance(values, np.ndarray) else values
                del part
                full = m // per
                if full:
                    con.executemany(many, (flat[i * step:(i + 1) * step] for i in range(full)))
                rest = m - full * per
                if rest:
                    con.execute(head + ", ".join([row] * rest), flat[full * step:])
                del flat
        except sqlite3.Error as exc:
            raise self._fail(exc) from None

    def max(self, table: str, column: str, *, organisation: str | None = None) -> object:
        kind = TABLES[table].kind(column)
        where, params = self._where(table, organisation, None, None, None)
        try:
            row = self._ready(table, organisation).execute(
                f"SELECT max({_q(column)}) FROM main.{_q(table)}{where}", params).fetchone()
        except sqlite3.Error as exc:
            raise self._fail(exc, "cannot read the store") from None
        value = row[0] if row else None
        if value is not None and kind == "date":
            return dt.date.fromisoformat(value)
        return value


_ADBC: bool | None = None


def _have_adbc() -> bool:
    """Whether ``adbc_driver_sqlite`` can be imported (imported once, when first needed)."""
    global _ADBC
    if _ADBC is None:
        from ..signals import deferred

        try:
            # A signal never raises inside a driver's initialisation: it comes after.
            with deferred():
                import adbc_driver_manager  # noqa: F401
                import adbc_driver_sqlite  # noqa: F401
        except ImportError:
            _ADBC = False
        else:
            _ADBC = True
    return _ADBC


class _Segment:
    """A staging file of one table: rows written into it through ADBC by a thread of its own.

    The file lies beside the store under a temporary name (removed when the
    run ends, or by the next run after a kill) and holds one table ``rows``
    with the store table's columns, declared alike (score columns without a
    type, so that every double keeps its 8 bytes) and no keys. It needs no
    journal: it is never read unless complete, and never kept.
    """

    def __init__(self, backend: SQLiteBackend, table: str, number: int) -> None:
        self.backend = backend
        self.table = table
        self.number = number
        self.path = temp_path(backend.path)
        self.rows = 0
        self.organisations: set[str] = set()
        self.sealed = False
        self._writer = Writer(f"velkor-replay staging {table}", queued=_STAGED_QUEUE)
        self._db: Any = None
        self._con: Any = None
        self._writer.submit(self._start, light=True)

    def _errors(self) -> contextlib.AbstractContextManager[None]:
        return _adbc_errors(self.backend)

    def _execute(self, sql: str) -> None:
        import adbc_driver_manager

        statement = adbc_driver_manager.AdbcStatement(self._con)
        try:
            statement.set_sql_query(sql)
            statement.execute_update()
        finally:
            statement.close()

    def _start(self) -> None:
        # The driver's own API (its DB-API layer would import pandas and more).
        import adbc_driver_manager
        import adbc_driver_sqlite

        spec = TABLES[self.table]
        cols = ", ".join(f"{_q(c)}{_DECL[k]}" for c, k in spec.columns)
        with self._errors():
            self._db = adbc_driver_sqlite.connect(self.path)
            self._con = adbc_driver_manager.AdbcConnection(self._db)
            for sql in ("PRAGMA journal_mode = OFF", "PRAGMA synchronous = OFF",
                        f"PRAGMA cache_size = {_STAGING_CACHE}",
                        f'CREATE TABLE "rows" ({cols})', "BEGIN"):
                self._execute(sql)

    def add(self, data: pa.Table) -> None:
        """Write ``data`` (the table's columns, conformed) into the file, in the background."""
        self.rows += data.num_rows
        self.organisations.update(pc.unique(data.column("organisation_id")).to_pylist())

        def ingest() -> None:
            import adbc_driver_manager

            with self._errors():
                statement = adbc_driver_manager.AdbcStatement(self._con)
                try:
                    statement.set_options(**{"adbc.ingest.target_table": "rows",
                                             "adbc.ingest.mode": "adbc.ingest.mode.append"})
                    statement.bind_stream(_dates_as_text(data))
                    statement.execute_update()   # the interpreter lock released
                finally:
                    statement.close()

        self._writer.submit(ingest)

    def seal(self) -> None:
        """No more rows: the file is completed and closed once its rows are written."""
        if not self.sealed:
            self.sealed = True
            self._writer.submit(self._finish, light=True)

    def _finish(self) -> None:
        with self._errors():
            self._execute("COMMIT")
            self._close()

    def _close(self) -> None:
        con, db, self._con, self._db = self._con, self._db, None, None
        for handle in (con, db):
            if handle is not None:
                with contextlib.suppress(Exception):
                    handle.close()

    def finish(self) -> None:
        """Wait until the file is complete (it is sealed); raise what failed in writing it."""
        self._writer.wait()

    def wait(self) -> None:
        """Wait until the rows handed over so far are in the file; raise what failed."""
        self._writer.wait()

    def abandon(self) -> bool:
        """Stop writing the file (the writes not begun left unmade); False if a write is
        still running because the wait for it was broken off."""
        if not self._writer.stop():
            return False
        self._close()
        return True

    def remove(self) -> None:
        """The file removed (once no thread writes it)."""
        if self.abandon():
            with contextlib.suppress(OSError):
                os.unlink(self.path)


def _dates_as_text(data: pa.Table) -> pa.Table | pa.RecordBatchReader:
    """``data`` with its dates as the ISO text the store keeps (``YYYY-MM-DD``).

    The driver would format every date itself, one value at a time through the C
    library's calendar functions; Arrow's cast makes the same text a column at a time.
    The cast goes batch by batch as the driver reads, so that the text of a whole
    table is never held at once beside its dates.
    """
    dates = {i for i, field in enumerate(data.schema) if pa.types.is_date32(field.type)}
    if not dates:
        return data
    schema = data.schema
    for i in dates:
        schema = schema.set(i, schema.field(i).with_type(pa.string()))

    def batches() -> Iterator[pa.RecordBatch]:
        for batch in data.to_batches(max_chunksize=_TEXT_BATCH):
            yield pa.RecordBatch.from_arrays(
                [pc.cast(column, pa.string()) if i in dates else column
                 for i, column in enumerate(batch.columns)], schema=schema)

    return pa.RecordBatchReader.from_batches(schema, batches())


#: Rows per batch of a staged table's dates cast to text.
_TEXT_BATCH = 65_536


@contextlib.contextmanager
def _adbc_errors(backend: SQLiteBackend) -> Iterator[None]:
    """A failure of the ADBC driver as the StoreError of ``backend``'s target."""
    try:
        yield
    except (ImportError, OSError) as exc:
        raise backend._fail(exc) from None
    except Exception as exc:
        if type(exc).__module__.startswith("adbc_driver"):
            raise backend._fail(exc) from None
        raise


_ALL_AT_ONCE = str(2**30)        # rows of one batch: the driver then types a column by all

# Which copy of SQLite has each store file open in this process. ``adbc_driver_sqlite``
# has a copy of SQLite of its own beside the one of the ``sqlite3`` module, and two
# copies with one database open in one process do not see each other's locks (POSIX
# locks are the process's): either could checkpoint the write-ahead log past what the
# other reads, or remove it under the other as its last connection closes. So a file
# is only ever open through one of them at a time: a read through ADBC is made only
# while no ``sqlite3`` connection of this process has the file open, and a ``sqlite3``
# connection (a run) waits for the ADBC reads of this process to close. Reads through
# ADBC are made inside velkor_replay.store.arrow_reads().
_COPIES = threading.Condition()
_OPEN: dict[tuple[int, int], dict[str, int]] = {}


def _file_id(path: str) -> tuple[int, int] | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def _open_as(path: str, wait: float, *, reader: bool) -> tuple[tuple[int, int] | None, str]:
    """The copy of SQLite (``"adbc"`` or ``"sqlite3"``) through which this process opens
    ``path`` now, counted as open until :func:`_closed`. A reader inside
    :func:`arrow_reads` takes ADBC unless a ``sqlite3`` connection has the file open; a
    ``sqlite3`` connection waits (at most ``wait`` seconds) while ADBC has it open."""
    ident = _file_id(path)
    if ident is None:
        return None, "sqlite3"
    with _COPIES:
        held = _OPEN.setdefault(ident, {})
        if reader and in_arrow_scope() and not held.get("sqlite3") and _have_adbc():
            kind = "adbc"
        else:
            kind = "sqlite3"
            if not _COPIES.wait_for(lambda: not held.get("adbc"), timeout=wait):
                if not any(_OPEN[ident].values()):
                    del _OPEN[ident]
                raise StoreError(f"{path}: the store is being read in this process through "
                                 f"another copy of SQLite (waited {wait:g} s; see --wait)")
        held[kind] = held.get(kind, 0) + 1
    return ident, kind


def _closed(ident: tuple[int, int] | None, kind: str) -> None:
    if ident is None:
        return
    with _COPIES:
        held = _OPEN.get(ident, {})
        if held.get(kind):
            held[kind] -= 1
        if not any(held.values()):
            _OPEN.pop(ident, None)
        _COPIES.notify_all()


class _ArrowConnection:
    """A connection to a store opened for reading, through ``adbc_driver_sqlite``.

    It stands in for the ``sqlite3`` connection of a read-only backend: the small
    statements go through :meth:`execute` (rows as tuples), the reads of rows through
    :meth:`arrow`. A failure of the driver is raised as the ``sqlite3`` error it
    stands for, so that it is told and reported as that module's would be.
    """

    def __init__(self, uri: str, wait: float, *, query_only: bool) -> None:
        import adbc_driver_manager
        import adbc_driver_sqlite

        self._manager = adbc_driver_manager
        self.in_transaction = False
        self._db: Any = None
        self._con: Any = None
        with self._errors():
            self._db = adbc_driver_sqlite.connect(uri)
            self._con = adbc_driver_manager.AdbcConnection(self._db)
        try:
            self.execute(f"PRAGMA busy_timeout = {max(0, round(wait * 1000))}")
            if query_only:
                self.execute("PRAGMA query_only = ON")
        except BaseException:
            self.close()
            raise

    @contextlib.contextmanager
    def _errors(self) -> Iterator[None]:
        try:
            yield
        except (self._manager.Error, OSError) as exc:
            # (a failure while the rows stream in comes through pyarrow, as an OSError)
            text = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
            # "IO: Failed to step query: database is locked" -> "database is locked"
            cause = text.split("[SQLite] ", 1)[-1]
            if cause.startswith("Failed to ") and ": " in cause:
                cause = cause.split(": ", 1)[1]
            if cause.split(": ", 1)[0].isupper():
                cause = cause.split(": ", 1)[-1]
            error: sqlite3.Error
            if "locked" in cause or "busy" in cause:
                error = sqlite3.OperationalError(cause)
            elif "readonly database" in cause:
                # A read-only connection writes nothing: what it was refused is the
                # rollback of a hot journal (SQLITE_READONLY_ROLLBACK).
                error = sqlite3.OperationalError(cause)
                error.sqlite_errorcode = _READONLY_ROLLBACK
            else:
                error = sqlite3.DatabaseError(cause)
            raise error from None

    def _query(self, sql: str, params: Sequence[object], **options: str) -> pa.Table:
        statement = self._manager.AdbcStatement(self._con)
        try:
            if options:
                statement.set_options(**options)
            statement.set_sql_query(sql)
            if params:
                statement.bind_stream(pa.table({str(i): pa.array([p])
                                                for i, p in enumerate(params)}))
            handle, _ = statement.execute_query()   # the interpreter lock released
            return pa.RecordBatchReader._import_from_c(handle.address).read_all()
        finally:
            statement.close()

    def arrow(self, sql: str, params: Sequence[object] = ()) -> pa.Table:
        """The rows of ``sql`` as an Arrow table, each column typed as its values are."""
        with self._errors():
            try:
                return self._query(sql, params)
            except (self._manager.Error, OSError) as exc:
                if "Type mismatch" not in str(exc):
                    raise
        # The driver types a column by its first batch of rows: one of NULLs only, or of
        # whole numbers in a column of scores, is typed otherwise than the rows after it.
        with self._errors():
            return self._query(sql, params, **{"adbc.sqlite.query.batch_rows": _ALL_AT_ONCE})

    def execute(self, sql: str, params: Sequence[object] = ()) -> _Fetched:
        word = sql.split(None, 1)[0].upper()
        table = self.arrow(sql, params)
        if word == "BEGIN":
            self.in_transaction = True
        elif word in ("ROLLBACK", "COMMIT"):
            self.in_transaction = False
        return _Fetched(list(zip(*(c.to_pylist() for c in table.columns))))

    def rollback(self) -> None:
        if self.in_transaction:
            self.execute("ROLLBACK")

    def close(self) -> None:
        con, db, self._con, self._db = self._con, self._db, None, None
        for handle in (con, db):
            if handle is not None:
                with contextlib.suppress(Exception):
                    handle.close()


class _Fetched:
    """The rows of a small statement, as a ``sqlite3`` cursor gives them."""

    def __init__(self, rows: list[tuple[Any, ...]]) -> None:
        self._rows = rows

    def fetchall(self) -> list[tuple[Any, ...]]:
        return self._rows

    def fetchone(self) -> tuple[Any, ...] | None:
        return self._rows[0] if self._rows else None


def _as_schema(got: pa.Table, schema: pa.Schema, *, target: str, table: str) -> pa.Table:
    """The columns the driver read as ``schema`` has them, as :func:`table_from_rows` makes
    the rows that ``sqlite3`` reads: dates from their text, whole numbers in a column of
    doubles as doubles and integral doubles in one of integers as integers (each exactly,
    else refused); text in a column of numbers, or numbers in one of text, is refused."""
    arrays = []
    for field, column in zip(schema, got.columns):
        want = field.type
        have = column.type
        try:
            if column.null_count == len(column):
                column = pa.nulls(len(column), want)
            elif pa.types.is_date32(want):
                if not (pa.types.is_string(have) or pa.types.is_binary(have)):
                    raise pa.ArrowInvalid(f"{have} values where dates are kept as text")
                column = column.cast(pa.string()).cast(want)
            elif pa.types.is_string(want):
                if not (pa.types.is_string(have) or pa.types.is_binary(have)):
                    raise pa.ArrowInvalid(f"{have} values in a column of text")
                column = column.cast(want)
            elif have != want:
                if not (pa.types.is_integer(have) or pa.types.is_floating(have)):
                    raise pa.ArrowInvalid(f"{have} values in a column of numbers")
                column = column.cast(want)   # safe: a value that does not fit is refused
        except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError) as exc:
            raise StoreError(f"{target}: table {table}, column "
                             f"{field.name}: unexpected values ({exc})") from None
        arrays.append(column)
    return pa.Table.from_arrays(arrays, schema=schema)


_EPOCH = dt.date(1970, 1, 1)
_NEARBY_CHECKED = 200        # files of a folder looked into for stores, closest names first


def _is_store_file(path: str) -> bool:
    """Whether ``path`` is an SQLite file that holds a velkor store (read only)."""
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_size < 512:
            return False
        with open(path, "rb") as f:
            if f.read(len(_MAGIC)) != _MAGIC:
                return False
    except OSError:
        return False
    # Immutable: SQLite takes no lock and makes no -wal or -shm file beside it (a
    # store in the write-ahead log opened read-only would leave both), rolls back no
    # journal, and changes nothing of someone else's database.
    uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=ro&immutable=1"
    try:
        con = sqlite3.connect(uri, uri=True, timeout=0.2)
    except sqlite3.Error:
        return False
    try:
        row = con.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                          "AND name = 'velkor_meta'").fetchone()
        return row is not None
    except sqlite3.Error:
        return False
    finally:
        con.close()


def _python_values(col: pa.ChunkedArray) -> np.ndarray | list[object]:
    """The values of one conformed column as SQLite binds them: ints, floats (bit for bit),
    text, ISO dates; each distinct text or date one shared object."""
    t = col.type
    if col.null_count:
        if pa.types.is_date32(t):
            col = col.cast(pa.string())
        with_nulls: list[object] = col.to_pylist()
        return with_nulls
    if pa.types.is_string(t):
        enc = pc.dictionary_encode(col).combine_chunks()
        words = np.array(enc.dictionary.to_pylist() + [None], dtype=object)[:-1]
        picked: np.ndarray = words[enc.indices.to_numpy(zero_copy_only=False)]
        return picked
    if pa.types.is_date32(t):
        days = col.combine_chunks().view(pa.int32()).to_numpy()
        distinct, which = np.unique(days, return_inverse=True)
        text = np.array([(_EPOCH + dt.timedelta(days=int(d))).isoformat()
                         for d in distinct.tolist()] + [None], dtype=object)[:-1]
        dated: np.ndarray = text[which]
        return dated
    # int64 and float64: numpy makes Python ints and floats (every bit kept, -0.0 too).
    numbers: np.ndarray = col.to_numpy()
    return numbers

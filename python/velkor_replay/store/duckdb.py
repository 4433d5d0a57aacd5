"""The DuckDB backend of the score store: an embedded analytic database in one file.

The extra ``velkor[duckdb]``; DuckDB is imported only for a target ending in
``.duckdb`` (or ``.ddb``) or written ``duckdb:///path``. The tables are those
of every store, in DuckDB's types: text ``VARCHAR``, integers ``BIGINT``,
scores ``DOUBLE`` (every double's 8 bytes kept: -0.0, subnormals, NaN
payloads), dates ``DATE``; each with its primary key, and the further indexes
made once a new table's rows are in.

One run is one transaction. DuckDB lets one process at a time open a
database file for writing: the run takes the file when it connects, and a
second run -- of another process, or another thread of this one -- waits for
it at most ``--wait`` seconds, then fails saying the store is in use. Opened
``read_only``, the file is opened in DuckDB's read-only mode (which several
readers may share, though never beside a run) and read in one snapshot
(:meth:`DuckDBBackend.reading`). A run
that is killed leaves DuckDB's write-ahead log without its commit, so the next
connection sees the store as it was; a failure (a full disk included) rolls
the transaction back.

Rows go in from Arrow as they are (DuckDB reads the Arrow table in place), on
a writer thread of the run's connection while the run goes on computing.
DuckDB never installs or loads an extension for the store
(``autoinstall_known_extensions`` and ``autoload_known_extensions`` are off):
the machines that run it may have no network, and DuckDB would try to fetch
one to read a file of another kind. A file that is not a DuckDB database is
refused before DuckDB sees it.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import difflib
import os
import stat
import threading
import time
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import pyarrow as pa

from ..errors import StoreError, UsageError
from ..signals import deferred, foreign_call, hold
from ._base import TABLES, Backend, arrow_schema, conform
from ._writer import Writer

__all__ = ["CONFIG", "DuckDBBackend"]

#: The configuration of every connection to a store: no extension is ever fetched
#: or loaded behind the tool's back.
CONFIG = {"autoinstall_known_extensions": False, "autoload_known_extensions": False}

_DDL = {"text": "VARCHAR", "int": "BIGINT", "float": "DOUBLE", "date": "DATE"}
_MAGIC = b"DUCK"             # at offset 8 of every DuckDB database file
_DEFAULT_WAIT = 5.0
_FEW_ROWS = 1_000            # an append this small is not counted among the writes in flight
#: Appends to one table are gathered into inserts of at least this many rows (DuckDB's
#: row group): DuckDB writes the row groups of so large an insert into the file as it
#: goes, where it holds small ones in memory to the commit, and it takes them at about
#: three times the speed.
_GATHER_ROWS = 122_880
_RETRY = 0.05                # seconds between attempts to take a file held by another run

# The stores this process has open, each held by one backend at a time: DuckDB shares
# one database between the connections of a process, so its file lock does not keep
# two runs of one process apart.
_HELD: dict[str, threading.Lock] = {}
_HELD_LOCK = threading.Lock()


def _q(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _cause(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    return text.splitlines()[0]


def _module() -> Any:
    try:
        # A signal never raises inside the extension's initialisation (which would
        # abort the interpreter, or make it look missing): it comes once DuckDB is in.
        with deferred():
            import duckdb
    except ImportError:
        raise UsageError("a DuckDB store needs DuckDB: pip install 'velkor[duckdb]'") from None
    return duckdb


def _held_for_reading(path: str) -> bool:
    """Whether what keeps ``path`` from this process is a shared (read-only) lock, as a
    read-only DuckDB connection of another process holds: asked of the file's POSIX
    locks (Linux only; False where it cannot be told)."""
    import fcntl
    import struct
    import sys

    if not sys.platform.startswith("linux"):
        return False
    # struct flock: l_type, l_whence, l_start, l_len, l_pid (and padding)
    layout = "hhqqi4x"
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return False
    try:
        asked = struct.pack(layout, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        found = fcntl.fcntl(fd, fcntl.F_GETLK, asked)
    except OSError:
        return False
    finally:
        os.close(fd)
    held: int = struct.unpack(layout, found)[0]
    return held == fcntl.F_RDLCK


class DuckDBBackend(Backend):
    """A store in one DuckDB file."""

    def __init__(self, *, read_only: bool = False) -> None:
        self.read_only = read_only
        self.display_target = ""
        self.path = ""
        self._con: Any = None
        self._duckdb: Any = None
        self._wait = _DEFAULT_WAIT
        self._created = False
        self._identity: tuple[int, int] | None = None
        self._held: threading.Lock | None = None
        self._pending_indexes: list[tuple[str, str]] = []
        self._writer = Writer("velkor-replay DuckDB")
        #: Per table, the rows appended and not yet handed to the writer.
        self._gathered: dict[str, list[pa.Table]] = {}
        self._gathered_rows: dict[str, int] = {}

    # -- connection -------------------------------------------------------------------------
    def connect(self, target: str, wait: float | None) -> None:
        self.path = target
        self.display_target = target
        self._wait = _DEFAULT_WAIT if wait is None else float(wait)
        duckdb = self._duckdb = _module()
        try:
            st = os.stat(target)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise StoreError(f"{target}: cannot open the store: {exc.strerror or exc}") from None
        if self.read_only and st is None:
            raise UsageError(f"{target}: no such file; give the store that a run "
                             f"(velkor-replay HISTORY -o {target}) made")
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                raise UsageError(f"{target}: is a directory, not a database file")
            if not stat.S_ISREG(st.st_mode):
                raise UsageError(f"{target}: is not a regular file (a database must be one)")
            try:
                with open(target, "rb") as f:
                    head = f.read(12)
            except OSError as exc:
                raise StoreError(f"{target}: cannot read the store: "
                                 f"{exc.strerror or exc}") from None
            if head[8:12] != _MAGIC:
                if self.read_only:
                    raise UsageError(f"{target}: is not a store (not a DuckDB database)")
                raise UsageError(f"{target}: is not a DuckDB database; refusing to write "
                                 f"over a file that the tool did not make")
        else:
            parent = os.path.dirname(os.path.abspath(target))
            if not os.path.isdir(parent):
                raise StoreError(f"{target}: cannot create the store: the folder {parent} "
                                 f"does not exist")
        deadline = time.monotonic() + self._wait
        self._hold(deadline)
        con = None
        try:
            # DuckDB shares one database per file and process, of one configuration:
            # where this process has it open already (another run, or the caller's own
            # connection, as in a notebook), the store is read (a reader writes nothing)
            # through it, as it was opened: with the tool's configuration, else with
            # DuckDB's defaults (the caller's duckdb.connect(path), read_only or not).
            modes = [True, False] if self.read_only else [False]
            tries = [(mode, own) for own in (True, False) for mode in modes]
            while True:
                read_only, own = tries[0]
                try:
                    with foreign_call():
                        con = duckdb.connect(target, read_only=read_only,
                                             **({"config": dict(CONFIG)} if own else {}))
                    break
                except duckdb.Error as exc:
                    if "different configuration" in _cause(exc):
                        if len(tries) > 1:
                            tries.pop(0)
                            continue
                        raise StoreError(
                            f"{target}: cannot open the store: this process has it open "
                            "already, with a configuration of its own (a duckdb.connect() "
                            "with a config, or read_only where the store is to be written, "
                            "as in a notebook); close that connection (con.close()) first, "
                            "or open it with duckdb.connect(path) alone") from None
                    if "lock" not in _cause(exc).lower():
                        raise StoreError(f"{target}: cannot open the store: "
                                         f"{_cause(exc)}") from None
                    if time.monotonic() >= deadline:
                        raise self._in_use() from None
                    time.sleep(_RETRY)
            self._con = con
            self._created = st is None
            with contextlib.suppress(OSError):
                made = os.stat(target)
                self._identity = (made.st_dev, made.st_ino)
        except BaseException:
            # (a signal kept back while DuckDB connected comes once it has returned)
            if con is not None:
                self._con = None
                with contextlib.suppress(Exception):
                    con.close()
                if st is None:   # the file that this connection made goes again
                    self._created = True
                    self._forget_new_file()
            self._release()
            raise

    def _in_use(self, here: bool = False) -> StoreError:
        # DuckDB's lock on the file names a process, not what it is: a run of this
        # process is told apart, and a read-only connection by the shared lock it holds;
        # anything else may be a run or another program.
        waited = f"(waited {self._wait:g} s; see --wait)"
        if not here and _held_for_reading(self.path):
            return StoreError(
                f"{self.display_target}: a reader holds the store {waited}: a read-only "
                "connection of another process, such as a notebook, a BI tool or a view of "
                "velkor-replay; DuckDB lets no run write while one is open")
        who = "another run" if here else "another run or program"
        return StoreError(f"{self.display_target}: the store is in use by {who} {waited}")

    def _hold(self, deadline: float) -> None:
        """Take the store for this backend among the runs of this process."""
        key = os.path.realpath(self.path)
        with _HELD_LOCK:
            lock = _HELD.setdefault(key, threading.Lock())
        if not lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
            raise self._in_use(here=True)
        self._held = lock

    def _release(self) -> None:
        lock, self._held = self._held, None
        if lock is not None:
            lock.release()

    def close(self) -> None:
        self._forget_gathered()
        if not self._stop_writes():
            # A write is still running (the wait for it was broken off): the
            # connection ends with the process, never with a commit.
            self._con = None
            return
        con, self._con = self._con, None
        if con is not None:
            with contextlib.suppress(Exception), foreign_call():
                con.close()     # an open transaction ends without a commit
        self._forget_new_file()
        self._release()

    @property
    def created(self) -> bool:
        """Whether this run made the file (nothing committed to it yet)."""
        return self._created

    nearby_kind = "DuckDB databases in the same folder"

    @classmethod
    def beside(cls, path: str) -> DuckDBBackend:
        """A backend of ``path`` that is not opened: for :meth:`nearby` alone."""
        backend = cls(read_only=True)
        backend.path = backend.display_target = path
        return backend

    def nearby(self) -> list[str]:
        """The DuckDB databases in the folder of this file, closest names first (at most 5)."""
        folder = os.path.dirname(self.path)
        base = os.path.basename(self.path)
        try:
            names = os.listdir(folder or ".")
        except OSError:
            return []
        names = [n for n in names if n != base and not n.startswith(".")
                 and not n.endswith(".wal")]
        names.sort(key=lambda n: (-difflib.SequenceMatcher(None, base, n).ratio(), n))
        found: list[str] = []
        for name in names[:200]:
            path = os.path.join(folder, name)
            with contextlib.suppress(OSError):
                with open(path, "rb") as f:
                    if f.read(12)[8:12] == _MAGIC:
                        found.append(path)
            if len(found) == 5:
                break
        return found

    def _forget_new_file(self) -> None:
        # A file this run created and never committed to goes again (with its log).
        if self._created:
            self._created = False
            with contextlib.suppress(OSError):
                st = os.stat(self.path)
                if (st.st_dev, st.st_ino) == (self._identity or (st.st_dev, st.st_ino)):
                    os.unlink(self.path)
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(self.path + ".wal")

    def _open(self) -> Any:
        if self._con is None:
            raise StoreError(f"{self.display_target}: the store is not open")
        return self._con

    @property
    def con(self) -> Any:
        """The connection, once the writes handed to the writer have been made.

        Raises the error of a write that failed.
        """
        con = self._open()
        self._send_gathered()
        self._writer.wait()
        return con

    def _fail(self, exc: BaseException, doing: str = "") -> StoreError:
        if isinstance(exc, StoreError):
            return exc
        cause = _cause(exc)
        if "no space left" in cause.lower() or "disk is full" in cause.lower():
            cause = "no space left on the device"
        return StoreError(f"{self.display_target}: {doing or 'cannot write the store'}: {cause}")

    def _interrupt_soon(self) -> None:
        """Stop the query the main thread waits for (a signal came): DuckDB ends it with
        its InterruptException, which the signal then replaces."""
        con = self._con
        if con is not None:
            threading.Thread(target=con.interrupt, name="velkor-replay DuckDB interrupt",
                             daemon=True).start()

    @contextlib.contextmanager
    def _native(self) -> Iterator[None]:
        """Around DuckDB's code: a signal comes as the run's Interrupted once DuckDB has
        returned, never as DuckDB's "Query interrupted" (see signals.foreign_call); one
        that DuckDB took under a handler of someone else's is a KeyboardInterrupt."""
        try:
            with foreign_call(self._interrupt_soon):
                yield
        except (self._duckdb.InterruptException, RuntimeError) as exc:
            if threading.current_thread() is not threading.main_thread() or (
                    isinstance(exc, RuntimeError) and "interrupted" not in str(exc).lower()):
                raise
            raise KeyboardInterrupt from None

    @contextlib.contextmanager
    def _errors(self, doing: str = "") -> Iterator[None]:
        try:
            with self._native():
                yield
        except self._duckdb.Error as exc:
            raise self._fail(exc, doing) from None
        except OSError as exc:
            raise self._fail(exc, doing) from None

    @contextlib.contextmanager
    def reading(self) -> Iterator[None]:
        con = self.con
        with self._errors("cannot read the store"):
            con.execute("BEGIN TRANSACTION")   # one snapshot, to the end
        try:
            yield
        finally:
            with contextlib.suppress(Exception), self._native():
                con.execute("ROLLBACK")

    @contextlib.contextmanager
    def transaction(self) -> Iterator[None]:
        if self.read_only:
            raise StoreError(f"{self.display_target}: the store was opened for reading only")
        con = self.con
        with self._errors("cannot lock the store"):
            con.execute("BEGIN TRANSACTION")
        try:
            yield
            self._create_pending_indexes()
            con = self.con
        except BaseException:
            self._pending_indexes = []
            self._forget_gathered()
            if self._stop_writes():
                with contextlib.suppress(Exception), self._native():
                    con.execute("ROLLBACK")
            else:
                self._con = None   # as in close(): left to end, uncommitted, by itself
            raise
        hold()  # from here a signal no longer stops the run: the commit goes through
        try:
            with self._errors():
                con.execute("COMMIT")
        except StoreError:
            with contextlib.suppress(Exception), self._native():
                con.execute("ROLLBACK")
            raise
        self._created = False

    def _stop_writes(self) -> bool:
        """Stop the writer (a statement it runs is interrupted), the writes not begun
        left unmade; False if it is still inside one because the wait was broken off."""
        if self._writer.busy and self._con is not None:
            with contextlib.suppress(Exception):
                self._con.interrupt()
        return self._writer.stop()

    # -- tables -----------------------------------------------------------------------------
    def tables(self) -> set[str]:
        with self._errors("cannot read the store"):
            rows = self.con.execute(
                "SELECT table_name FROM information_schema.tables "
                "WHERE table_catalog = current_database() AND table_schema = 'main'").fetchall()
        return {r[0] for r in rows}

    def create_tables(self) -> None:
        present = self.tables()
        with self._errors():
            for spec in TABLES.values():
                if spec.name in present:
                    continue
                cols = ", ".join(f"{_q(c)} {_DDL[k]}" for c, k in spec.columns)
                key = ", ".join(_q(c) for c in spec.primary_key)
                self.con.execute(f"CREATE TABLE main.{_q(spec.name)} ({cols}, "
                                 f"PRIMARY KEY ({key}))")
                # The further indexes of a new table are made once its rows are in.
                for n, index in enumerate(spec.indexes, start=1):
                    self._pending_indexes.append((spec.name, (
                        f"CREATE INDEX {_q(f'{spec.name}_i{n}')} ON main.{_q(spec.name)} "
                        f"({', '.join(_q(c) for c in index)})")))

    def _create_pending_indexes(self) -> None:
        pending, self._pending_indexes = self._pending_indexes, []
        if not pending:
            return
        con = self._open()
        self._send_gathered()   # (the rows before the indexes)

        def make() -> None:
            with self._errors():
                for _, statement in pending:
                    con.execute(statement)

        self._writer.submit(make, light=True)

    def drop_tables(self) -> None:
        present = self.tables()
        with self._errors("cannot replace the store's tables"):
            for name in TABLES:
                if name in present:
                    # Never CASCADE: a view of someone else's on a table of ours makes
                    # the run fail rather than vanish.
                    self.con.execute(f"DROP TABLE main.{_q(name)}")
            self._pending_indexes = [p for p in self._pending_indexes if p[0] not in TABLES]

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
            params.append(from_date)
        if before is not None:
            spec.kind("date")
            clauses.append('"date" < ?')
            params.append(before)
        if members is not None:
            ids = sorted({int(m) for m in members})
            if "to_member_id" in spec.column_names:
                clauses.append('"to_member_id" IN (SELECT unnest(?::BIGINT[]))')
                params.append(ids)
            else:   # the compared pairs: either review's member
                spec.kind("to_member_id_1")
                clauses.append('("to_member_id_1" IN (SELECT unnest(?::BIGINT[])) OR '
                               '"to_member_id_2" IN (SELECT unnest(?::BIGINT[])))')
                params += [ids, ids]
        return (" WHERE " + " AND ".join(clauses)) if clauses else "", params

    def read(self, table: str, *, organisation: str | None = None,
             from_date: dt.date | None = None, before: dt.date | None = None,
             members: Iterable[int] | None = None,
             columns: Sequence[str] | None = None) -> pa.Table:
        spec = TABLES[table]
        schema = arrow_schema(table, columns)
        where, params = self._where(table, organisation, from_date, before, members)
        order = ", ".join(_q(c) for c in spec.primary_key)
        query = (f"SELECT {', '.join(_q(f.name) for f in schema)} FROM main.{_q(table)}"
                 f"{where} ORDER BY {order}")
        with self._errors("cannot read the store"):
            got = _arrow(self.con.sql(query, params=params))
        try:
            return got.cast(schema)
        except (pa.ArrowInvalid, pa.ArrowTypeError) as exc:
            raise StoreError(f"{self.display_target}: table {table}: unexpected values "
                             f"({exc})") from None

    def delete(self, table: str, *, organisation: str | None = None,
               from_date: dt.date | None = None, members: Iterable[int] | None = None) -> int:
        where, params = self._where(table, organisation, from_date, None, members)
        with self._errors():
            rows = self.con.execute(f"DELETE FROM main.{_q(table)}{where}", params).fetchall()
        return int(rows[0][0]) if rows else 0

    def append(self, table: str, data: pa.Table | pa.RecordBatch) -> None:
        data = conform(table, data)
        if data.num_rows == 0:
            return
        self._open()
        self._gathered.setdefault(table, []).append(data)
        self._gathered_rows[table] = self._gathered_rows.get(table, 0) + data.num_rows
        if self._gathered_rows[table] >= _GATHER_ROWS:
            self._send(table)

    def _send(self, table: str) -> None:
        """The rows gathered for ``table`` handed to the writer, as one insert."""
        parts = self._gathered.pop(table, [])
        self._gathered_rows.pop(table, None)
        if not parts:
            return
        data = parts[0] if len(parts) == 1 else pa.concat_tables(parts)
        del parts
        con = self._open()
        names = ", ".join(_q(c) for c in data.column_names)

        def insert() -> None:
            with self._errors():
                _insert(con, table, names, data)

        # The rows go in while the run goes on computing the next ones; whatever
        # uses the connection next (self.con) waits for them.
        self._writer.submit(insert, light=data.num_rows < _FEW_ROWS)

    def _send_gathered(self) -> None:
        """Every table's gathered rows handed to the writer (before any other statement:
        a statement sees every row appended before it)."""
        for table in list(self._gathered):
            self._send(table)

    def _forget_gathered(self) -> None:
        self._gathered.clear()
        self._gathered_rows.clear()

    def settle(self) -> None:
        self.con

    def latest(self, table: str, *, organisation: str, before: dt.date,
               members: Iterable[int] | None = None,
               columns: Sequence[str] | None = None) -> pa.Table:
        schema = arrow_schema(table, columns)
        cols = ", ".join(_q(f.name) for f in schema)
        if members is None:
            query = (f'SELECT {cols} FROM main.{_q(table)} WHERE "organisation_id" = ? AND '
                     f'"date" < ? ORDER BY "date" DESC LIMIT 1')
            params: list[object] = [organisation, before]
        else:
            TABLES[table].kind("to_member_id")
            # Each member's greatest date, then its row by the key. (Not a window over
            # the rows: DuckDB's window with the date among the columns shown gives
            # -0.0 back as 0.0.)
            cols = ", ".join("t." + _q(f.name) for f in schema)
            query = (f'SELECT {cols} FROM main.{_q(table)} AS t JOIN (SELECT "to_member_id", '
                     f'max("date") AS "date" FROM main.{_q(table)} WHERE "organisation_id" = ? '
                     f'AND "date" < ? AND "to_member_id" IN (SELECT unnest(?::BIGINT[])) '
                     f'GROUP BY ALL) AS l ON t."to_member_id" = l."to_member_id" AND '
                     f't."date" = l."date" WHERE t."organisation_id" = ? '
                     f'ORDER BY t."to_member_id"')
            params = [organisation, before, sorted({int(m) for m in members}), organisation]
        with self._errors("cannot read the store"):
            got = _arrow(self.con.sql(query, params=params))
        return got.cast(schema)

    def member_counts(self, table: str, *, organisation: str,
                      members: Iterable[int]) -> dict[int, int]:
        where, params = self._where(table, organisation, None, None, members)
        with self._errors("cannot read the store"):
            rows = self.con.execute(f'SELECT "to_member_id", count(*) FROM main.{_q(table)}'
                                    f'{where} GROUP BY ALL', params).fetchall()
        return {int(m): int(n) for m, n in rows}

    def organisations(self, table: str) -> list[str]:
        with self._errors("cannot read the store"):
            rows = self.con.execute(f'SELECT DISTINCT "organisation_id" FROM main.{_q(table)} '
                                    'ORDER BY 1').fetchall()
        return [str(r[0]) for r in rows]

    def max(self, table: str, column: str, *, organisation: str | None = None) -> object:
        TABLES[table].kind(column)
        where, params = self._where(table, organisation, None, None, None)
        with self._errors("cannot read the store"):
            rows = self.con.execute(f"SELECT max({_q(column)}) FROM main.{_q(table)}{where}",
                                    params).fetchall()
        return rows[0][0] if rows else None


def _insert(con: Any, table: str, names: str, data: pa.Table) -> None:
    """``data`` into ``table`` (columns by name), read by DuckDB from the Arrow table."""
    view = f"velkor_incoming_{threading.get_ident()}"
    con.register(view, data)
    try:
        con.execute(f"INSERT INTO main.{_q(table)} ({names}) SELECT {names} FROM {_q(view)}"
                    ).fetchall()
    finally:
        con.unregister(view)


def _arrow(relation: Any) -> pa.Table:
    """A query's rows as an Arrow table (the method's name differs between versions)."""
    for name in ("to_arrow_table", "fetch_arrow_table", "arrow"):
        method = getattr(relation, name, None)
        if method is not None:
            got = method()
            return got.read_all() if isinstance(got, pa.RecordBatchReader) else got
    raise StoreError("this DuckDB gives no Arrow results")

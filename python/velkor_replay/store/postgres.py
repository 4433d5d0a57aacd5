"""The PostgreSQL backend of the score store (psycopg 3, the extra ``velkor[postgres]``).

The target is a libpq URL, ``postgresql://user:password@host:port/dbname``
(``postgres://`` too); everything libpq honours applies -- the ``PG*``
environment variables, ``~/.pgpass``, query parameters such as ``sslmode``.
The password is never shown: messages name the URL with it masked.

The tables live in one schema: the one given (``--schema``, created when
missing) or else the connection's current schema (the first of its
``search_path`` that exists, normally ``public``). Every statement names its
table with that schema, so other schemas and other tables are never read or
touched.

One run is one transaction. Its first statement takes a transaction-level
advisory lock whose key is derived from the schema, so two runs on the same
store never interleave: the second waits at most ``--wait`` seconds
(``lock_timeout``) and then fails. Should the server refuse the connection,
go away or the run fail in any other way, the transaction is never committed
and the store stays as it was.

Scores are ``double precision`` and move in and out in PostgreSQL's binary
format (COPY for bulk writes), so every bit -- -0.0 and subnormals included --
survives; dates are ``date``, integers (ids, counts) ``bigint``.

Opened ``read_only``, the session is read-only (``default_transaction_read_only``)
and reads in REPEATABLE READ READ ONLY transactions (:meth:`PostgresBackend.reading`),
without the advisory lock: a snapshot of the last committed state, which a run
that appends meanwhile neither waits for nor changes.

Building a store is mostly bulk writing, so the server and the run work side
by side: the COPY statements go out from a thread of the run's own (in the
same transaction) while the run computes the next rows, and the primary key
and further indexes of a new table are made in one go once its rows are in.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import hashlib
import os
import re
import uuid
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import psycopg
import pyarrow as pa
from psycopg import sql

from ..errors import StoreError, StoreInUseError, UsageError
from ..masking import mask, mask_fragments, remember, secrets_of, without_password
from ..signals import hold
from ._base import (
    TABLES,
    Backend,
    arrow_schema,
    conform,
    in_arrow_scope,
    mask_password,
    table_from_rows,
)
from ._writer import Writer

__all__ = ["PostgresBackend", "Stager", "lock_key", "shown_schema"]

_DDL = {"text": "text", "int": "bigint", "float": "double precision", "date": "date"}
_COPY_TYPES = {"text": "text", "int": "int8", "float": "float8", "date": "date"}
_DEFAULT_WAIT = 5.0
_MAX_IDENTIFIER = 63        # bytes; longer names would be cut short by the server
_CAUSE_LIMIT = 300
_FEW_ROWS = 1_000           # an append this small is not counted among the writes in flight
_CHUNK = 50_000             # rows per block of COPY data
_SETTLED = 8                # appends to other tables after which a new table's keys are made
_DAYS_1970_TO_2000 = 10_957  # PostgreSQL counts dates from 2000-01-01
_COPY_SIGNATURE = b"PGCOPY\n\xff\r\n\x00" + bytes(8)   # no flags, no header extension
_COPY_TRAILER = b"\xff\xff"
#: Staging tables of parallel runs: ``velkor_stage_<run>_<task>_<table>``, in
#: the store's schema. Only names of this form are ever dropped as leftovers.
_STAGE_PREFIX = "velkor_stage_"
_STAGE_NAME = r"^velkor_stage_[0-9a-f]{12}_[0-9]+_[a-z_]+$"


def lock_key(schema: str) -> int:
    """The advisory-lock key of the store in ``schema`` (a signed 64-bit integer).

    Advisory locks belong to a database, so the schema tells the stores of
    one database apart.
    """
    digest = hashlib.blake2b(f"velkor_replay store {schema}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big", signed=True)


def stage_lock_key(token: str) -> int:
    """The advisory-lock key that a parallel run's staging writes hold (shared) while
    they write, and that the run takes (exclusive) before it removes what they left."""
    digest = hashlib.blake2b(f"velkor_replay staging {token}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big", signed=True)


def _columns(table: str, *, keys: bool) -> sql.Composed:
    """The column definitions of ``table``; with ``keys`` its key columns NOT NULL."""
    spec = TABLES[table]
    return sql.SQL(", ").join(
        sql.SQL("{} {}{}").format(
            sql.Identifier(c), sql.SQL(_DDL[k]),
            sql.SQL(" NOT NULL" if keys and c in spec.primary_key else ""))
        for c, k in spec.columns)


def _copy(conn: psycopg.Connection[Any], name: sql.Composed, table: str, data: pa.Table) -> None:
    """``data`` (conformed to ``table``) into the table called ``name``, by binary COPY."""
    spec = TABLES[table]
    names = data.column_names
    kinds = [spec.kind(c) for c in names]
    statement = sql.SQL("COPY {} ({}) FROM STDIN (FORMAT BINARY)").format(
        name, sql.SQL(", ").join(sql.Identifier(c) for c in names))
    with conn.cursor() as cur, cur.copy(statement) as copy:
        blocks = _binary_copy_data(data, kinds)
        if blocks is not None:
            for block in blocks:
                copy.write(block)
        else:
            copy.set_types([_COPY_TYPES[k] for k in kinds])
            for batch in data.to_batches(max_chunksize=_CHUNK):
                for row in zip(*(col.to_pylist() for col in batch.columns)):
                    copy.write_row(row)


def shown_schema(schema: str) -> str:
    """``schema`` as messages name it: as it is when plain, else quoted as SQL quotes it."""
    if re.fullmatch(r"[a-z_][a-z0-9_$]*", schema):
        return schema
    return '"' + schema.replace('"', '""') + '"'


def check_schema_name(schema: str) -> str:
    """``schema`` if PostgreSQL can hold it as a schema name as given, else ``UsageError``."""
    if not schema or "\x00" in schema:
        raise UsageError("--schema needs a name (not empty, no NUL characters)")
    if len(schema.encode()) > _MAX_IDENTIFIER:
        raise UsageError(f"--schema {schema!r}: a PostgreSQL name is at most "
                         f"{_MAX_IDENTIFIER} bytes long")
    if schema.lower().startswith("pg_"):
        raise UsageError(f"--schema {schema!r}: names starting with pg_ are reserved "
                         f"for the server's own schemas")
    return schema


class PostgresBackend(Backend):
    """A store in one schema of a PostgreSQL database."""

    def __init__(self, *, schema: str | None = None, read_only: bool = False) -> None:
        self.read_only = read_only
        self.display_target = ""
        #: The target without its password (what may be kept or recorded).
        self.stored_target = ""
        self.requested_schema = None if schema is None else check_schema_name(schema)
        self.schema = ""
        self._conn: psycopg.Connection[Any] | None = None
        self._wait = _DEFAULT_WAIT
        self._secrets: set[str] = set()
        self._target = ""
        self._url = ""
        #: Per new table of the run, the statements that make its keys and indexes.
        self._pending_indexes: dict[str, list[sql.Composed]] = {}
        #: The tables the run has written rows to, each with the number of appends
        #: to other tables since its last one.
        self._written: dict[str, int] = {}
        self._writer = Writer("velkor-replay COPY")
        self._run_locked = False    # the run's advisory lock is held
        #: The schema this run made in a short transaction of its own (see
        #: :meth:`prepare_staging`), removed again should the run fail; while it is set the
        #: session holds the store's lock beyond the run's transaction.
        self._schema_made = False
        self._schema_created = False  # this run's transaction made the schema
        self._schema_lock = False     # the session holds the store's lock (pg_advisory_lock)
        self._connect_extra: dict[str, Any] = {}
        #: Inside :meth:`reading` of a read-only backend in an arrow scope: whether rows
        #: are read through ADBC, and once the first is, its connection in the reading's
        #: snapshot (its database and connection handles).
        self._arrow_wanted = False
        self._arrow: tuple[Any, Any] | None = None
        #: The runs' tokens of the staging tables handed out in this transaction.
        self._stage_tokens: list[str] = []

    # -- messages ---------------------------------------------------------------------------
    def _shown(self, schema: str | None) -> str:
        """The target as messages name it: the URL, its password masked, and the schema."""
        return self._url if schema is None else f"{self._url} (schema {shown_schema(schema)})"

    def _scrub(self, text: str) -> str:
        return mask_fragments(mask(text, self._secrets), self._target, self._secrets)

    def _cause(self, exc: BaseException) -> str:
        # Masked first: a password is found as it stands, before its blanks are
        # squeezed or the text is cut short.
        text = self._scrub(str(exc).strip() or type(exc).__name__)
        lines = [" ".join(line.split()) for line in text.splitlines()]
        # libpq's hints ("Is the server running ...") add nothing to the cause.
        cause = "; ".join(line for line in lines if line and not line.startswith("HINT:"))
        if len(cause) > _CAUSE_LIMIT:
            cause = cause[:_CAUSE_LIMIT - 3] + "..."
        return cause

    def _fail(self, exc: BaseException, doing: str) -> StoreError:
        if isinstance(exc, psycopg.errors.LockNotAvailable):
            if self._run_locked:
                # The run holds the store; a table it needs is held by another session.
                return StoreError(
                    f"{self.display_target}: another session holds a lock on a table of the "
                    f"store (waited {self._wait:g} s; see --wait): a reader's open transaction "
                    "(which holds up --replace) or another program")
            holders = self._lock_holders()
            if holders:
                return StoreInUseError(
                    f"{self.display_target}: {holders} (waited {self._wait:g} s; see --wait)")
            return StoreInUseError(f"{self.display_target}: the store is in use by another "
                                   f"run (waited {self._wait:g} s; see --wait)")
        if self._conn is not None and self._conn.broken:
            doing = f"{doing}: the connection to the server was lost"
        return StoreError(f"{self.display_target}: {doing}: {self._cause(exc)}")

    def _lock_holders(self) -> str:
        """Who holds a lock on a table of the store that a reader waits for (pg_locks,
        pg_stat_activity), asked on a connection of its own; "" if none or unknown."""
        own = self._conn.info.backend_pid if self._conn is not None else 0
        try:
            with psycopg.connect(self._target, autocommit=True, connect_timeout=5,
                                 application_name="velkor-replay") as other:
                rows = other.execute(
                    "SELECT c.relname, l.mode, a.pid, coalesce(a.application_name, ''), "
                    "coalesce(a.state, '') FROM pg_locks l "
                    "JOIN pg_class c ON c.oid = l.relation "
                    "JOIN pg_namespace n ON n.oid = c.relnamespace "
                    "JOIN pg_stat_activity a ON a.pid = l.pid "
                    "WHERE l.granted AND l.mode IN ('AccessExclusiveLock', 'ExclusiveLock') "
                    "AND n.nspname = %s AND c.relname = ANY(%s) AND l.pid <> %s "
                    "ORDER BY c.relname, a.pid", (self.schema, list(TABLES), own)).fetchall()
        except psycopg.Error:
            return ""
        if not rows:
            return ""
        shown = [f"{mode} on {table} by pid {pid} (application_name {name!r}, state {state!r})"
                 for table, mode, pid, name, state in rows[:3]]
        more = f" and {len(rows) - 3} more" if len(rows) > 3 else ""
        return self._scrub("another session holds a lock on the store: " + "; ".join(shown)
                           + more)

    @contextlib.contextmanager
    def _errors(self, doing: str) -> Iterator[None]:
        try:
            yield
        except psycopg.Error as exc:
            raise self._fail(exc, doing) from None

    # -- connection -------------------------------------------------------------------------
    def connect(self, target: str, wait: float | None) -> None:
        remember(target)
        self._target = target
        self._url = mask_password(target)
        self.display_target = self._shown(self.requested_schema)
        self._wait = _DEFAULT_WAIT if wait is None else float(wait)
        # The password in every form libpq or the server may echo: as libpq reads it
        # from the URL, as written there, and from the environment.
        self._secrets = set(secrets_of(target))
        if os.environ.get("PGPASSWORD"):
            self._secrets.add(os.environ["PGPASSWORD"])
        self.stored_target = without_password(target)
        try:
            params = psycopg.conninfo.conninfo_to_dict(target)
        except psycopg.Error as exc:
            raise UsageError(f"{self.display_target}: not a usable PostgreSQL URL: "
                             f"{self._cause(exc)}") from None
        extra: dict[str, Any] = {}
        if "connect_timeout" not in params and not os.environ.get("PGCONNECT_TIMEOUT"):
            extra["connect_timeout"] = 10
        if "application_name" not in params and not os.environ.get("PGAPPNAME"):
            extra["application_name"] = "velkor-replay"
        if "keepalives" not in params:
            # A server that vanishes without closing the connection is noticed
            # within a minute or two instead of never.
            extra.update(keepalives=1, keepalives_idle=30, keepalives_interval=10,
                         keepalives_count=6)
        self._connect_extra = extra
        try:
            conn = psycopg.connect(target, autocommit=True, **extra)
        except psycopg.Error as exc:
            raise StoreError(f"{self.display_target}: cannot connect to the database: "
                             f"{self._cause(exc)}") from None
        self._conn = conn
        try:
            with self._errors("cannot read the store"):
                if self.read_only:
                    conn.execute("SET default_transaction_read_only = on")
                if self.requested_schema is not None:
                    self.schema = self.requested_schema
                else:
                    row = conn.execute("SELECT current_schema()").fetchone()
                    if row is None or row[0] is None:
                        raise StoreError(
                            f"{self.display_target}: the connection has no current schema "
                            f"(search_path names none that exists); give --schema")
                    self.schema = row[0]
            self.display_target = self._shown(self.schema)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        if not self._writer.stop():
            # The writer is still inside a statement (the wait for it was broken
            # off): the connection ends with the process, never with a commit,
            # rather than being closed under the writer's feet.
            self._conn = None
            return
        conn, self._conn = self._conn, None
        if conn is not None:
            with contextlib.suppress(Exception):
                conn.close()   # an open transaction ends without a commit

    def _open(self) -> psycopg.Connection[Any]:
        """The connection as it is (the writer may be using it)."""
        if self._conn is None:
            raise StoreError(f"{self.display_target}: the store is not open")
        return self._conn

    @property
    def conn(self) -> psycopg.Connection[Any]:
        """The connection, once the writes handed to the writer have gone through.

        Raises the error of a write that failed.
        """
        if self._conn is None:
            raise StoreError(f"{self.display_target}: the store is not open")
        self._writer.wait()
        return self._conn

    def _name(self, table: str) -> sql.Composed:
        return sql.SQL("{}.{}").format(sql.Identifier(self.schema), sql.Identifier(table))

    @contextlib.contextmanager
    def reading(self) -> Iterator[None]:
        conn = self.conn
        with self._errors("cannot read the store"):
            conn.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
        try:
            with self._errors("cannot read the store"):
                # Reads wait only for a run that drops the tables (--replace): at most
                # ``wait`` seconds, as a run waits for another. SET and LOCK take no
                # snapshot: the transaction's is taken by the first read, once such a
                # run has committed, so that the reader sees the old store or the new
                # one, never the new tables through a snapshot from before them.
                conn.execute(sql.SQL("SET LOCAL lock_timeout = {}").format(
                    sql.Literal(f"{max(1, round(self._wait * 1000))}ms")))
                conn.execute("SAVEPOINT velkor_reading")
                try:
                    conn.execute(sql.SQL("LOCK TABLE {} IN ACCESS SHARE MODE").format(
                        self._name("velkor_meta")))
                except (psycopg.errors.UndefinedTable, psycopg.errors.InvalidSchemaName):
                    # No store (yet): nothing to wait for.
                    conn.execute("ROLLBACK TO SAVEPOINT velkor_reading")
                conn.execute("RELEASE SAVEPOINT velkor_reading")
                self._arrow_wanted = self.read_only and in_arrow_scope()
            yield
        finally:
            self._close_arrow()
            try:
                if not conn.broken:
                    conn.execute("ROLLBACK")
            except psycopg.Error:
                self.close()

    def _arrow_reader(self, conn: psycopg.Connection[Any]) -> tuple[Any, Any] | None:
        """A connection of ``adbc_driver_postgresql`` in the snapshot of the reading on
        ``conn`` (exported, then imported by its transaction), through which the rows
        are read straight into Arrow (binary COPY: every double as its 8 bytes); None
        when the driver is not installed or cannot connect (the rows are then read
        through ``conn``)."""
        try:
            from ..signals import deferred

            with deferred():
                import adbc_driver_manager
                import adbc_driver_postgresql
        except ImportError:
            return None
        # The reading's snapshot: taken by its first read (this one, or one before).
        row = conn.execute("SELECT pg_export_snapshot()").fetchone()
        assert row is not None
        db = con = None
        try:
            db = adbc_driver_postgresql.connect(self._target)
            con = adbc_driver_manager.AdbcConnection(db)
            con.set_autocommit(False)
            for statement in ("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY",
                              f"SET TRANSACTION SNAPSHOT {sql.Literal(row[0]).as_string(conn)}"):
                _adbc_update(con, statement)
        except (adbc_driver_manager.Error, OSError):
            for handle in (con, db):
                if handle is not None:
                    with contextlib.suppress(Exception):
                        handle.close()
            return None
        return db, con

    def _close_arrow(self) -> None:
        self._arrow_wanted = False
        arrow, self._arrow = self._arrow, None
        if arrow is not None:
            db, con = arrow
            for handle in (con, db):
                with contextlib.suppress(Exception):
                    handle.close()   # (its transaction ends, never committed)

    def _arrow_rows(self, query: sql.Composed, params: Sequence[object], schema: pa.Schema,
                    table: str) -> pa.Table | None:
        """The rows of ``query`` read through the ADBC connection of :meth:`reading`
        (None outside one), as an Arrow table of ``schema``."""
        if self._arrow is None and self._arrow_wanted:
            self._arrow_wanted = False    # (once: without the driver, psycopg's rows)
            with self._errors("cannot read the store"):
                self._arrow = self._arrow_reader(self.conn)
        if self._arrow is None:
            return None
        import adbc_driver_manager

        conn = self.conn
        text = psycopg.ClientCursor(conn).mogrify(query, params)   # the values as literals
        statement = adbc_driver_manager.AdbcStatement(self._arrow[1])
        try:
            statement.set_sql_query(text)
            handle, _ = statement.execute_query()   # the interpreter lock released
            got = pa.RecordBatchReader._import_from_c(handle.address).read_all()
        except (adbc_driver_manager.Error, OSError) as exc:
            raise StoreError(f"{self.display_target}: cannot read the store: "
                             f"{self._cause(exc)}") from None
        finally:
            statement.close()
        arrays = []
        for field, column in zip(schema, got.columns):
            try:
                arrays.append(column if column.type == field.type else column.cast(field.type))
            except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError) as exc:
                raise StoreError(f"{self.display_target}: table {table}, column "
                                 f"{field.name}: unexpected values ({exc})") from None
        return pa.Table.from_arrays(arrays, schema=schema)

    @contextlib.contextmanager
    def transaction(self) -> Iterator[None]:
        if self.read_only:
            raise StoreError(f"{self.display_target}: the store was opened for reading only")
        conn = self.conn
        with self._errors("cannot lock the store"):
            conn.execute("BEGIN")
        try:
            with self._errors("cannot lock the store"):
                key = lock_key(self.schema)
                if self._wait <= 0:
                    got = conn.execute("SELECT pg_try_advisory_xact_lock(%s)", (key,)).fetchone()
                    if not (got and got[0]):
                        raise psycopg.errors.LockNotAvailable("lock not available")
                else:
                    # lock_timeout holds for the whole run: any lock it waits
                    # for (another session's use of a table) is bounded too.
                    conn.execute("SELECT set_config('lock_timeout', %s, true)",
                                 (f"{max(1, round(self._wait * 1000))}ms",))
                    conn.execute("SELECT pg_advisory_xact_lock(%s)", (key,))
            self._run_locked = True
            self._drop_leftover_stages()
            yield
            self._create_pending_indexes()
            self._written = {}
            conn = self.conn
        except BaseException:
            self._pending_indexes = {}
            self._written = {}
            self._rollback()
            self._drop_run_stages()
            self._unmake_schema()
            raise
        finally:
            self._run_locked = False
            self._schema_created = False
            self._writer.stop()
        hold()  # from here a signal no longer stops the run: the commit goes through
        try:
            conn.execute("COMMIT")
        except psycopg.Error as exc:
            error = self._fail(exc, "the run was not saved")
            self._rollback()
            self._drop_run_stages()
            self._unmake_schema()
            raise error from None
        self._drop_run_stages()
        self._schema_made = False
        self._release_schema_lock()

    def _rollback(self) -> None:
        if not self._writer.stop():
            self._conn = None   # as in close(): left to end, uncommitted, by itself
            return
        conn = self._conn
        if conn is None:
            return
        try:
            if conn.broken:
                raise psycopg.OperationalError("connection lost")
            conn.execute("ROLLBACK")
        except Exception:  # noqa: BLE001 - a connection we cannot roll back goes
            # Closing ends the transaction on the server without a commit.
            self.close()

    # -- tables -----------------------------------------------------------------------------
    def tables(self) -> set[str]:
        with self._errors("cannot read the store"):
            rows = self.conn.execute(
                "SELECT c.relname FROM pg_catalog.pg_class c "
                "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = %s AND c.relkind IN ('r', 'p', 'v', 'm', 'f')",
                (self.schema,)).fetchall()
        return {r[0] for r in rows}

    nearby_kind = "the schemas of this database that hold a store"

    def nearby(self) -> list[str]:
        """The other schemas of the database that hold a store, closest names first."""
        import difflib

        with self._errors("cannot read the store"):
            rows = self.conn.execute(
                "SELECT n.nspname FROM pg_catalog.pg_class c "
                "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                "WHERE c.relname = 'velkor_meta' AND c.relkind IN ('r', 'p') "
                "AND n.nspname <> %s", (self.schema,)).fetchall()
        names = sorted((r[0] for r in rows), key=lambda n: (
            -difflib.SequenceMatcher(None, self.schema, n).ratio(), n))
        return [f"{shown_schema(n)} (--schema {n})" if shown_schema(n) == n
                else f"{shown_schema(n)} (--schema '{n}')" for n in names]

    def _schema_exists(self) -> bool:
        row = self.conn.execute("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = %s",
                                (self.schema,)).fetchone()
        return row is not None

    def create_tables(self) -> None:
        with self._errors("cannot create the store's tables"):
            if not self._schema_exists():
                self.conn.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(self.schema)))
                self._schema_created = True
            present = self.tables()
            for spec in TABLES.values():
                if spec.name in present:
                    continue
                # The key columns are NOT NULL from the start, as the primary key makes
                # them, so that adding the key later has no column to check.
                self.conn.execute(sql.SQL("CREATE TABLE {} ({})").format(
                    self._name(spec.name), _columns(spec.name, keys=True)))
                # The primary key and the further indexes of a new table are made once
                # its rows are in (one sort each instead of an index insert per row):
                # when the run has moved on from the table (see append), before it
                # reads, deletes from or looks up the table after writing to it, or
                # else at the end of the transaction.
                key = sql.SQL(", ").join(sql.Identifier(c) for c in spec.primary_key)
                pending = [sql.SQL("ALTER TABLE {} ADD PRIMARY KEY ({})").format(
                    self._name(spec.name), key)]
                for n, index in enumerate(spec.indexes, start=1):
                    pending.append(sql.SQL("CREATE INDEX {} ON {} ({})").format(
                        sql.Identifier(f"{spec.name}_i{n}"), self._name(spec.name),
                        sql.SQL(", ").join(sql.Identifier(c) for c in index)))
                self._pending_indexes[spec.name] = pending

    def _create_pending_indexes(self, table: str | None = None) -> None:
        """The keys and indexes still to make: of ``table`` (when rows went into it), or all.

        They are handed to the writer, after the rows already handed to it.
        """
        if table is None:
            names = list(self._pending_indexes)
        elif table in self._pending_indexes and table in self._written:
            names = [table]
        else:
            return
        conn = self._open()
        for name in names:
            statements = self._pending_indexes.pop(name)

            def make(statements: list[sql.Composed] = statements) -> None:
                with self._errors("cannot write the store"):
                    for statement in statements:
                        conn.execute(statement)

            self._writer.submit(make, light=True)

    def drop_tables(self) -> None:
        present = self.tables()
        with self._errors("cannot replace the store's tables"):
            for name in TABLES:
                if name in present:
                    # Never CASCADE: a view of someone else's on a table of
                    # ours makes the run fail rather than vanish.
                    self.conn.execute(sql.SQL("DROP TABLE {}").format(self._name(name)))
            self._pending_indexes = {}

    def prepare_staging(self) -> None:
        """A schema that does not exist yet made in a first short transaction of the run
        (on a connection of its own, committed at once), so that the workers can stage
        their rows in it as in any other: the store's tables are made in the run's
        transaction as ever. The session holds the store's lock from here until the run
        has committed, or, should it fail, until the schema is dropped again (only while
        it holds nothing: whatever else was made in it meanwhile keeps it)."""
        if self.read_only or self._schema_made or self._schema_exists():
            return
        conn = self.conn
        with self._errors("cannot create the store's schema"):
            # (granted at once: the run's transaction holds the same key)
            conn.execute("SELECT pg_advisory_lock(%s)", (lock_key(self.schema),))
        self._schema_lock = self._schema_made = True
        try:
            with psycopg.connect(self._target, autocommit=True,
                                 **self._connect_extra) as other:
                other.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(self.schema)))
        except psycopg.errors.DuplicateSchema:
            self._schema_made = False   # another session's meanwhile: never dropped by this run
            self._release_schema_lock()
        except psycopg.Error as exc:
            self._schema_made = False
            self._release_schema_lock()
            raise self._fail(exc, "cannot create the store's schema") from None

    def _unmake_schema(self) -> None:
        """The schema made by :meth:`prepare_staging` dropped after a failed run, when it
        holds nothing (never CASCADE); the store's lock let go. Best effort: a schema that
        cannot be dropped now stays, empty, and a later build uses it."""
        if not self._schema_made:
            return
        self._schema_made = False
        conn = self._conn
        try:
            if conn is None or conn.broken:
                # The session (and the lock) went with the run's connection.
                with psycopg.connect(self._target, autocommit=True,
                                     **self._connect_extra) as other:
                    other.execute(sql.SQL("SET lock_timeout = {}").format(
                        sql.Literal(f"{max(1, round(self._wait * 1000))}ms")))
                    other.execute(sql.SQL("DROP SCHEMA IF EXISTS {} RESTRICT").format(
                        sql.Identifier(self.schema)))
            else:
                conn.execute(sql.SQL("DROP SCHEMA IF EXISTS {} RESTRICT").format(
                    sql.Identifier(self.schema)))
        except psycopg.Error:
            pass
        finally:
            self._release_schema_lock()

    def _release_schema_lock(self) -> None:
        if not self._schema_lock:
            return
        self._schema_lock = False
        conn = self._conn
        if conn is None or conn.broken:
            return
        with contextlib.suppress(psycopg.Error):
            conn.execute("SELECT pg_advisory_unlock(%s)", (lock_key(self.schema),))

    # -- staging tables of parallel runs -----------------------------------------------------
    def stager(self) -> Stager | None:
        """Where this run's workers write their organisations' rows themselves.

        Each worker copies its rows, on a connection of its own, into staging
        tables of the run in the store's schema and commits them; the run then
        moves them into the store (:meth:`append_staged`) inside its one
        transaction and drops them there, so that they become the store's rows
        at its commit or not at all. A store whose schema this run creates has
        it made first (:meth:`prepare_staging`); should the schema still be only
        the run's own, which the workers cannot see: None (the rows come back to
        the run).
        """
        if self.read_only or self._schema_created:
            return None
        with self._errors("cannot prepare the workers' writes"):
            row = self.conn.execute("SELECT pg_backend_pid(), now()").fetchone()
        assert row is not None
        token = uuid.uuid4().hex[:12]
        self._stage_tokens.append(token)
        return Stager(self._target, self.schema, token, int(row[0]), row[1])

    def append_staged(self, table: str, staged: str, rows: int) -> None:
        """The ``rows`` rows of the staging table ``staged`` (see :meth:`stager`) moved into
        ``table``, and the staging table dropped, in the run's transaction."""
        if not re.fullmatch(_STAGE_NAME, staged):
            raise StoreError(f"{self.display_target}: {staged!r} is not a staging table of a run")
        names = sql.SQL(", ").join(sql.Identifier(c) for c in TABLES[table].column_names)
        move = sql.SQL("INSERT INTO {} ({}) SELECT {} FROM {}").format(
            self._name(table), names, names, self._name(staged))
        drop = sql.SQL("DROP TABLE {}").format(self._name(staged))
        conn = self._open()
        self._note_write(table)

        def move_rows() -> None:
            with self._errors("cannot write the store"):
                moved = conn.execute(move).rowcount
                conn.execute(drop)
            if moved != rows:
                raise StoreError(f"{self.display_target}: a worker's staging table of {table} "
                                 f"holds {moved} rows, not the {rows} it wrote")

        self._writer.submit(move_rows, light=rows < _FEW_ROWS)
        self._settle_others()

    def _stage_tables(self, pattern: str) -> list[str]:
        rows = self.conn.execute(
            "SELECT c.relname FROM pg_catalog.pg_class c "
            "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = %s AND c.relkind = 'r' AND c.relname ~ %s ORDER BY 1",
            (self.schema, pattern)).fetchall()
        return [r[0] for r in rows]

    def _drop_leftover_stages(self) -> None:
        """Staging tables that earlier runs left (a client killed while its workers wrote):
        dropped in this run's transaction, which holds the store's lock (no other run is
        going, so they are nobody's)."""
        conn = self.conn
        with self._errors("cannot remove an earlier run's staging tables"):
            for name in self._stage_tables(_STAGE_NAME):
                # One that a worker of a dead run still writes is left for later.
                conn.execute("SAVEPOINT velkor_leftover")
                try:
                    conn.execute(sql.SQL("LOCK TABLE {} IN ACCESS EXCLUSIVE MODE NOWAIT").format(
                        self._name(name)))
                except psycopg.errors.LockNotAvailable:
                    conn.execute("ROLLBACK TO SAVEPOINT velkor_leftover")
                    continue
                conn.execute(sql.SQL("DROP TABLE {}").format(self._name(name)))
                conn.execute("RELEASE SAVEPOINT velkor_leftover")

    def _drop_run_stages(self) -> None:
        """What this run's workers staged and the run did not move in (the run failed, or a
        retried task's second copy): dropped once the workers still writing have
        committed. Best effort: the next run drops what is left."""
        tokens, self._stage_tokens = self._stage_tokens, []
        conn = self._conn
        if not tokens or conn is None or conn.broken:
            return
        try:
            for token in tokens:
                with conn.transaction():
                    conn.execute("SELECT set_config('lock_timeout', %s, true)",
                                 (f"{max(1, round(self._wait * 1000))}ms",))
                    conn.execute("SELECT pg_advisory_xact_lock(%s)", (stage_lock_key(token),))
                    for name in self._stage_tables(f"^{_STAGE_PREFIX}{token}_"):
                        conn.execute(sql.SQL("DROP TABLE {}").format(self._name(name)))
        except psycopg.Error:
            pass

    # -- rows -------------------------------------------------------------------------------
    @staticmethod
    def _where(table: str, organisation: str | None, from_date: dt.date | None,
               before: dt.date | None, members: Iterable[int] | None
               ) -> tuple[sql.Composable, list[object]]:
        spec = TABLES[table]
        clauses: list[sql.Composable] = []
        params: list[object] = []
        if organisation is not None:
            clauses.append(sql.SQL('"organisation_id" = %s'))
            params.append(organisation)
        if from_date is not None:
            spec.kind("date")
            clauses.append(sql.SQL('"date" >= %s'))
            params.append(from_date)
        if before is not None:
            spec.kind("date")
            clauses.append(sql.SQL('"date" < %s'))
            params.append(before)
        if members is not None:
            ids = sorted({int(m) for m in members})
            if "to_member_id" in spec.column_names:
                clauses.append(sql.SQL('"to_member_id" = ANY(%s::bigint[])'))
                params.append(ids)
            else:   # the compared pairs: either review's member
                spec.kind("to_member_id_1")
                clauses.append(sql.SQL('("to_member_id_1" = ANY(%s::bigint[]) OR '
                                       '"to_member_id_2" = ANY(%s::bigint[]))'))
                params += [ids, ids]
        if not clauses:
            return sql.SQL(""), params
        return sql.SQL(" WHERE ") + sql.SQL(" AND ").join(clauses), params

    def read(self, table: str, *, organisation: str | None = None,
             from_date: dt.date | None = None, before: dt.date | None = None,
             members: Iterable[int] | None = None,
             columns: Sequence[str] | None = None) -> pa.Table:
        spec = TABLES[table]
        schema = arrow_schema(table, columns)
        where, params = self._where(table, organisation, from_date, before, members)
        self._create_pending_indexes(table)
        query = sql.SQL("SELECT {} FROM {}{} ORDER BY {}").format(
            sql.SQL(", ").join(sql.Identifier(f.name) for f in schema), self._name(table),
            where, sql.SQL(", ").join(sql.Identifier(c) for c in spec.primary_key))
        got = self._arrow_rows(query, params, schema, table)
        if got is not None:
            return got
        with self._errors("cannot read the store"):
            # Binary results: doubles come back as their 8 bytes.
            with self.conn.cursor(binary=True) as cur:
                cur.execute(query, params)
                rows = cur.fetchall()
        return table_from_rows(rows, schema, target=self.display_target, table=table)

    def latest(self, table: str, *, organisation: str, before: dt.date,
               members: Iterable[int] | None = None,
               columns: Sequence[str] | None = None) -> pa.Table:
        spec = TABLES[table]
        schema = arrow_schema(table, columns)
        self._create_pending_indexes(table)
        cols = sql.SQL(", ").join(sql.SQL("t.{}").format(sql.Identifier(f.name)) for f in schema)
        if members is None:
            query = sql.SQL('SELECT {} FROM {} AS t WHERE t."organisation_id" = %s AND '
                            't."date" < %s ORDER BY t."date" DESC LIMIT 1').format(
                cols, self._name(table))
            params: list[object] = [organisation, before]
        else:
            spec.kind("to_member_id")
            # Per member one step down the (organisation, member, date) index.
            query = sql.SQL(
                'SELECT {} FROM unnest(%s::bigint[]) AS m(id) CROSS JOIN LATERAL '
                '(SELECT * FROM {} AS u WHERE u."organisation_id" = %s AND '
                'u."to_member_id" = m.id AND u."date" < %s ORDER BY u."date" DESC LIMIT 1) '
                'AS t ORDER BY t."to_member_id"').format(cols, self._name(table))
            params = [sorted({int(m) for m in members}), organisation, before]
        got = self._arrow_rows(query, params, schema, table)
        if got is not None:
            return got
        with self._errors("cannot read the store"):
            with self.conn.cursor(binary=True) as cur:
                cur.execute(query, params)
                rows = cur.fetchall()
        return table_from_rows(rows, schema, target=self.display_target, table=table)

    def organisations(self, table: str) -> list[str]:
        self._create_pending_indexes(table)
        with self._errors("cannot read the store"):
            rows = self.conn.execute(sql.SQL('SELECT DISTINCT "organisation_id" FROM {} '
                                             'ORDER BY 1').format(self._name(table))).fetchall()
        return [str(r[0]) for r in rows]

    def check_database(self) -> tuple[list[str], list[str]]:
        # amcheck checks the tables' pages and the indexes' structure, when it is
        # installed in the database (installing it takes a superuser: the tool
        # never does) and this user may run it. Each check runs under a
        # savepoint, so that one refused leaves the snapshot usable.
        conn = self.conn
        with self._errors("cannot read the store"):
            row = conn.execute("SELECT n.nspname FROM pg_catalog.pg_extension e JOIN "
                               "pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
                               "WHERE e.extname = 'amcheck'").fetchone()
        if row is None:
            return [], ["PostgreSQL: amcheck is not installed in this database, so the "
                        "tables' pages and indexes were not checked by the server (a "
                        "superuser can add it: CREATE EXTENSION amcheck)"]
        ext = sql.Identifier(row[0])
        present = self.tables()
        tables = [t for t in TABLES if t in present]
        with self._errors("cannot read the store"):
            indexes = conn.execute(
                "SELECT i.indexrelid::regclass::text, c.relname FROM pg_catalog.pg_index i "
                "JOIN pg_catalog.pg_class c ON c.oid = i.indrelid "
                "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                "JOIN pg_catalog.pg_class x ON x.oid = i.indexrelid "
                "JOIN pg_catalog.pg_am a ON a.oid = x.relam "
                "WHERE n.nspname = %s AND c.relname = ANY(%s) AND a.amname = 'btree' "
                "ORDER BY 2, 1", (self.schema, tables)).fetchall()
        problems: list[str] = []
        checks = [(sql.SQL("SELECT blkno, offnum, msg FROM {}.verify_heapam({}::regclass)").format(
                      ext, sql.Literal(f"{sql.Identifier(self.schema).as_string(conn)}."
                                       f"{sql.Identifier(t).as_string(conn)}")), f"table {t}")
                  for t in tables]
        checks += [(sql.SQL("SELECT {}.bt_index_check({}::regclass)").format(
                       ext, sql.Literal(name)), f"index {name}") for name, _ in indexes]
        for statement, what in checks:
            try:
                with conn.transaction():
                    rows = conn.execute(statement).fetchall()
            except psycopg.errors.InsufficientPrivilege as exc:
                return problems, [f"PostgreSQL: amcheck is installed, but this user may not "
                                  f"run it ({self._cause(exc)}), so the tables' pages and "
                                  "indexes were not checked by the server"]
            except psycopg.errors.UndefinedFunction:
                return problems, ["PostgreSQL: this amcheck has no verify_heapam (amcheck "
                                  "1.3 or later has it), so the server did not check the "
                                  "tables' pages"]
            except psycopg.Error as exc:
                problems.append(f"PostgreSQL amcheck, {what}: {self._cause(exc)}")
                continue
            if what.startswith("table"):
                problems += [f"PostgreSQL amcheck, {what}: block {b}, item {o}: {m}"
                             for b, o, m in rows]
        return problems, [f"PostgreSQL amcheck: {len(tables)} tables and {len(indexes)} "
                          "indexes checked"]

    def member_counts(self, table: str, *, organisation: str,
                      members: Iterable[int]) -> dict[int, int]:
        where, params = self._where(table, organisation, None, None, members)
        self._create_pending_indexes(table)
        with self._errors("cannot read the store"):
            rows = self.conn.execute(sql.SQL('SELECT "to_member_id", count(*) FROM {}{} '
                                             'GROUP BY "to_member_id"').format(
                self._name(table), where), params).fetchall()
        return {int(m): int(n) for m, n in rows}

    def delete(self, table: str, *, organisation: str | None = None,
               from_date: dt.date | None = None, members: Iterable[int] | None = None) -> int:
        where, params = self._where(table, organisation, from_date, None, members)
        self._create_pending_indexes(table)
        with self._errors("cannot write the store"):
            cur = self.conn.execute(sql.SQL("DELETE FROM {}{}").format(self._name(table), where),
                                    params)
        return cur.rowcount

    def append(self, table: str, data: pa.Table | pa.RecordBatch) -> None:
        data = conform(table, data)
        if data.num_rows == 0:
            return
        conn = self._open()
        self._note_write(table)

        def copy_rows() -> None:
            with self._errors("cannot write the store"):
                _copy(conn, self._name(table), table, data)

        # The rows go to the server while the run goes on computing the next ones;
        # whatever uses the connection next (self.conn) waits for them.
        self._writer.submit(copy_rows, light=data.num_rows < _FEW_ROWS)
        self._settle_others()

    def _note_write(self, table: str) -> None:
        for other in self._written:
            self._written[other] += 1
        self._written[table] = 0

    def _settle_others(self) -> None:
        # A new table that has had no rows for a while is most likely complete (a
        # table still being filled comes back within a few appends, as the run
        # writes its tables in turn): its keys are made now, while the run goes
        # on computing, rather than at the end. Should more rows come, they go
        # in through the keys.
        for other, appends in list(self._written.items()):
            if appends >= _SETTLED:
                self._create_pending_indexes(other)

    def settle(self) -> None:
        self.conn

    def max(self, table: str, column: str, *, organisation: str | None = None) -> object:
        TABLES[table].kind(column)
        where, params = self._where(table, organisation, None, None, None)
        self._create_pending_indexes(table)
        with self._errors("cannot read the store"):
            row = self.conn.execute(sql.SQL("SELECT max({}) FROM {}{}").format(
                sql.Identifier(column), self._name(table), where), params).fetchone()
        return row[0] if row else None


class Stager:
    """A parallel run's staging tables, as its workers write them (picklable).

    Made by :meth:`PostgresBackend.stager`. A worker calls :meth:`stage` with
    its organisation's rows: on its own connection, in one transaction, each
    table's rows go by binary COPY into an unlogged table of the run (a
    retried task's earlier copy replaced), committed only while the run that
    asked for them is still going.
    """

    def __init__(self, target: str, schema: str, token: str, pid: int,
                 started: dt.datetime) -> None:
        self.target = target
        self.schema = schema
        self.token = token
        self.pid = pid
        self.started = started

    def __repr__(self) -> str:
        return f"Stager({mask_password(self.target)!r}, schema={self.schema!r}, run={self.token})"

    def names(self, task: int) -> dict[str, str]:
        """The staging table of each of the store's tables, for the task numbered ``task``."""
        return {t: f"{_STAGE_PREFIX}{self.token}_{task}_{t.removeprefix('velkor_')}"
                for t in TABLES}

    def stage(self, task: int, parts: Sequence[tuple[str, pa.Table]]
              ) -> dict[str, tuple[str, int]] | None:
        """``parts`` (store table, rows) written into the run's staging tables of ``task``.

        Returns, per store table, its staging table and the number of rows; None
        when this worker cannot connect to the server (the rows then go back to
        the run as they are). Any other failure is a :class:`StoreError`.
        """
        secrets = set(secrets_of(self.target))
        shown = f"{mask_password(self.target)} (schema {shown_schema(self.schema)})"

        def cause(exc: BaseException) -> str:
            text = mask_fragments(mask(str(exc).strip() or type(exc).__name__, secrets),
                                  self.target, secrets)
            return "; ".join(" ".join(line.split()) for line in text.splitlines()
                             if line.strip() and not line.startswith("HINT:"))[:_CAUSE_LIMIT]

        try:
            conn = psycopg.connect(self.target, autocommit=True, connect_timeout=10,
                                   application_name="velkor-replay worker")
        except psycopg.OperationalError:
            return None
        names = self.names(task)
        try:
            staged: dict[str, tuple[str, int]] = {}
            with conn.transaction():
                # Held until the commit: a run that failed waits for it before it
                # drops what its workers staged.
                conn.execute("SELECT pg_advisory_xact_lock_shared(%s)",
                             (stage_lock_key(self.token),))
                for table, data in parts:
                    name = sql.SQL("{}.{}").format(sql.Identifier(self.schema),
                                                   sql.Identifier(names[table]))
                    conn.execute(sql.SQL("DROP TABLE IF EXISTS {}").format(name))
                    conn.execute(sql.SQL("CREATE UNLOGGED TABLE {} ({})").format(
                        name, _columns(table, keys=False)))
                    _copy(conn, name, table, conform(table, data))
                    staged[table] = (names[table], data.num_rows)
                going = conn.execute(
                    "SELECT 1 FROM pg_catalog.pg_stat_activity WHERE pid = %s AND xact_start = %s",
                    (self.pid, self.started)).fetchone()
                if going is None:
                    raise _RunEnded
            return staged
        except _RunEnded:
            raise StoreError(f"{shown}: the run ended before a worker's rows were staged") from None
        except psycopg.Error as exc:
            raise StoreError(f"{shown}: a worker cannot stage its rows: {cause(exc)}") from None
        finally:
            with contextlib.suppress(Exception):
                conn.close()


def _adbc_update(con: Any, statement: str) -> None:
    import adbc_driver_manager

    handle = adbc_driver_manager.AdbcStatement(con)
    try:
        handle.set_sql_query(statement)
        handle.execute_update()
    finally:
        handle.close()


class _RunEnded(Exception):
    """The run that a worker stages for is over: its rows are rolled back."""


def _binary_copy_data(data: pa.Table, kinds: Sequence[str]) -> Iterator[bytes] | None:
    """``data`` in COPY's binary format, built a column at a time (None: not possible here).

    Each row is a field count, then every field as its length and its bytes
    in network order: a double is its 8 bytes as they are, so every bit is
    kept. This covers tables without NULLs whose only text column is
    ``organisation_id``: the rows are written one organisation at a time
    (a table's rows have no order), so that every record of a block has the
    same layout. Anything else goes through psycopg's row by row COPY.
    """
    try:
        import numpy as np
        import pyarrow.compute as pc
    except ImportError:
        return None
    text = [i for i, k in enumerate(kinds) if k == "text"]
    if len(text) > 1 or any(col.null_count for col in data.columns):
        return None

    def blocks() -> Iterator[bytes]:
        yield _COPY_SIGNATURE
        if text:
            encoded = pc.dictionary_encode(data.column(text[0])).combine_chunks()
            values = encoded.dictionary.to_pylist()
            indices = encoded.indices.to_numpy(zero_copy_only=False)
            order = np.argsort(indices, kind="stable")
            starts = np.flatnonzero(np.diff(indices[order])) + 1
            groups: list[tuple[Any, np.ndarray | None]] = [(values[indices[part[0]]], part)
                      for part in np.split(order, starts) if len(part)]
            if len(groups) == 1:
                groups = [(groups[0][0], None)]
        else:
            groups = [("", None)]
        for value, rows in groups:
            group = data if rows is None else data.take(pa.array(rows))
            raw = value.encode()
            fields: list[tuple[str, str]] = [("count", ">i2")]
            for j, kind in enumerate(kinds):
                fields.append((f"n{j}", ">i4"))
                if kind == "text":
                    if raw:
                        fields.append((f"v{j}", f"S{len(raw)}"))
                else:
                    fields.append((f"v{j}", {"date": ">i4", "int": ">i8", "float": ">u8"}[kind]))
            layout = np.dtype(fields)
            for start in range(0, group.num_rows, _CHUNK):
                part = group.slice(start, _CHUNK)
                records = np.empty(part.num_rows, dtype=layout)
                records["count"] = len(kinds)
                for j, kind in enumerate(kinds):
                    column = part.column(j)
                    if kind == "text":
                        records[f"n{j}"] = len(raw)
                        if raw:
                            records[f"v{j}"] = raw
                    elif kind == "date":
                        records[f"n{j}"] = 4
                        records[f"v{j}"] = (column.cast(pa.int32()).to_numpy()
                                            - _DAYS_1970_TO_2000)
                    elif kind == "int":
                        records[f"n{j}"] = 8
                        records[f"v{j}"] = column.to_numpy()
                    else:
                        records[f"n{j}"] = 8
                        records[f"v{j}"] = column.to_numpy().view(np.uint64)
                yield records.tobytes()
        yield _COPY_TRAILER

    return blocks()

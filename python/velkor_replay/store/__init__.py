"""The score store: everything needed to go on from where the last run stopped.

:func:`open_store` picks the backend from the target: a path or an
``sqlite:///path`` URL is an SQLite database; a path ending in ``.duckdb`` or
``.ddb``, or a ``duckdb:///path`` URL, a DuckDB database (DuckDB is imported
only then); ``postgresql://`` or ``postgres://`` a PostgreSQL database
(psycopg is imported only then). The run itself (what is new, what is
replayed, what is written) is :func:`velkor_replay.runs.run` on top of the
backend interface of :mod:`._base`.
"""

from __future__ import annotations

import contextlib
import math
import os
import re
from collections.abc import Iterator

from ..errors import UsageError
from ..masking import conninfo_problem, remember
from ._base import SCHEMA_VERSION, TABLES, Backend, arrow_schema, mask_password

__all__ = ["DUCKDB_SUFFIXES", "MAX_WAIT", "SCHEMA_VERSION", "TABLES", "Backend", "arrow_reads",
           "arrow_schema",
           "check_not_conninfo", "check_wait", "is_database_url", "kind_name", "mask_password",
           "open_store", "sqlite_path", "store_kind", "store_path"]

_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")

#: The suffixes of a path that names a DuckDB store (any other path is an SQLite one).
DUCKDB_SUFFIXES = (".duckdb", ".ddb")


def url_scheme(target: str) -> str | None:
    """The scheme of ``target`` when it is written as a URL (``scheme://...``), else None."""
    m = _SCHEME.match(target)
    return m.group(1).lower() if m else None


def is_database_url(target: str) -> bool:
    """Whether ``target`` names a PostgreSQL database."""
    return url_scheme(target) in ("postgresql", "postgres")


def check_not_conninfo(target: str, what: str = "target", *, shown: str | None = None) -> None:
    """Refuse (``UsageError``) a target written like a connection string without a known
    scheme (``postgresql//hr:pw@db``, ``hr:pw@127.0.0.1``, ``host=db password=x``),
    which would otherwise become a file of that name; the password is masked."""
    problem = conninfo_problem(target)
    if problem is not None:
        remember(shown or target)
        raise UsageError(
            f"{mask_password(shown or target)}: this {what} looks like a database connection string "
            f"({problem}), not a file; write a PostgreSQL store as "
            "postgresql://user@host:port/dbname (a file of such a name as ./NAME)")


def kind_name(kind: str) -> str:
    """How a backend is named in messages."""
    return {"sqlite": "SQLite", "duckdb": "DuckDB", "postgres": "PostgreSQL"}[kind]


def _file_url(target: str, scheme: str) -> str:
    """The file of a ``scheme:///path`` URL (``sqlite`` or ``duckdb``)."""
    rest = target[len(scheme) + 3:]
    name = f"an {kind_name(scheme)}" if scheme == "sqlite" else f"a {kind_name(scheme)}"
    if not rest.startswith("/"):
        remember(target)
        raise UsageError(f"{mask_password(target)}: {name} URL is {scheme}:///relative/path "
                         f"or {scheme}:////absolute/path (it has no user, password or host)")
    path = rest[1:]
    if not path:
        raise UsageError(f"{target}: the {kind_name(scheme)} URL names no file")
    check_not_conninfo(path, shown=target)
    return path


def store_kind(target: str | os.PathLike[str]) -> str:
    """The backend of ``target``: "sqlite", "duckdb" or "postgres" (``UsageError`` for an
    unknown URL scheme)."""
    target = os.fspath(target)
    scheme = url_scheme(target)
    if scheme in ("postgresql", "postgres"):
        return "postgres"
    if scheme in ("sqlite", "duckdb"):
        return scheme
    if scheme is not None:
        remember(target)
        raise UsageError(
            f"{mask_password(target)}: unknown kind of target '{scheme}://' (expected a file "
            f"path, sqlite:///path, duckdb:///path, postgresql://... or postgres://...)")
    return "duckdb" if os.path.splitext(target)[1].lower() in DUCKDB_SUFFIXES else "sqlite"


def store_path(target: str | os.PathLike[str]) -> str | None:
    """The file of a store in a file (a path, ``sqlite:///path`` or ``duckdb:///path``);
    None for a database server's URL, ``UsageError`` for an unknown scheme or a target
    that looks like a connection string without a known scheme."""
    target = os.fspath(target)
    kind = store_kind(target)
    if kind == "postgres":
        return None
    if url_scheme(target) is None:
        check_not_conninfo(target)
        return target
    return _file_url(target, kind)


def sqlite_path(target: str | os.PathLike[str]) -> str | None:
    """The file of an SQLite target (a path or ``sqlite:///path``); None for any other URL.

    A target that looks like a connection string without a known scheme is
    refused (``UsageError``), never taken as a file name.
    """
    target = os.fspath(target)
    scheme = url_scheme(target)
    if scheme is None:
        check_not_conninfo(target)
        return target
    if scheme == "sqlite":
        return _file_url(target, "sqlite")
    return None


# The longest wait a store can keep to: PostgreSQL's lock_timeout counts whole
# milliseconds in a 32-bit integer (about 24.8 days); the others wait as long.
MAX_WAIT = 2_147_483.0


def check_wait(wait: float | None) -> None:
    """A ``--wait`` of 0 to :data:`MAX_WAIT` seconds (None: the default); anything else
    (negative, NaN, infinite, beyond what a store can wait) is a ``UsageError``."""
    if wait is None:
        return
    try:
        seconds = float(wait)
    except (TypeError, ValueError, OverflowError):
        seconds = math.nan
    if isinstance(wait, bool) or not 0 <= seconds <= MAX_WAIT:
        raise UsageError(f"--wait must be 0 to {MAX_WAIT:.0f} seconds, not {wait!r}")


@contextlib.contextmanager
def arrow_reads() -> Iterator[None]:
    """Inside (on any thread), stores opened read-only read their rows straight into Arrow
    columns, with no Python object per value: SQLite through ``adbc_driver_sqlite``
    (where this process has no ``sqlite3`` connection of the file open; a run that opens
    the file in this process meanwhile waits for the read, within its ``--wait``: see
    :mod:`velkor_replay.store.sqlite`), PostgreSQL through ``adbc_driver_postgresql`` in
    the reader's snapshot, where it is installed; DuckDB always does. For the commands
    that only read a store (show, explain, verify, report)."""
    from ._base import arrow_scope

    with arrow_scope():
        yield


def open_store(target: str | os.PathLike[str], *, schema: str | None = None,
               wait: float | None = None, read_only: bool = False) -> Backend:
    """A connected backend for ``target``.

    ``schema`` puts the tables in a schema of their own (PostgreSQL only;
    for a store in a file it is a ``UsageError``). ``wait`` is the number of
    seconds a run waits for another run's lock. An unknown URL scheme is a
    ``UsageError``; a database that cannot be opened a ``StoreError``. The
    password of a URL appears in no message (``display_target`` masks it).

    ``read_only``: a backend that never writes and reads inside
    :meth:`Backend.reading`; a target that holds no store (a missing file,
    a file that is not a database, a database or schema without the store's
    tables) is a ``UsageError`` naming it.
    """
    target = os.fspath(target)
    remember(target)
    check_wait(wait)
    kind = store_kind(target)
    backend: Backend
    if kind == "postgres":
        from ..signals import deferred

        with deferred():   # psycopg and libpq: a signal comes once they are in
            from .postgres import PostgresBackend

        backend = PostgresBackend(schema=schema, read_only=read_only)
        backend.connect(target, wait)
    else:
        path = store_path(target)
        assert path is not None
        if schema is not None:
            raise UsageError(f"--schema is for a PostgreSQL store; a"
                             f"{'n' if kind == 'sqlite' else ''} {kind_name(kind)} store has "
                             f"no schemas")
        if kind == "duckdb":
            from .duckdb import DuckDBBackend

            backend = DuckDBBackend(read_only=read_only)
        else:
            from .sqlite import SQLiteBackend

            backend = SQLiteBackend(read_only=read_only)
        backend.connect(path, wait)
    if read_only:
        try:
            if not backend.exists():
                where = getattr(backend, "schema", None)
                inside = f" in schema {where!r}" if where else ""
                nearby = backend.nearby()
                others = f"; {backend.nearby_kind}: {', '.join(nearby)}" if nearby else ""
                raise UsageError(f"{backend.display_target}: is not a store: it holds no "
                                 f"velkor tables{inside} (table velkor_meta){others}")
        except BaseException:
            backend.close()
            raise
    return backend

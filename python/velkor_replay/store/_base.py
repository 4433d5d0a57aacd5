"""The score store's schema and the small interface every backend implements.

The schema is backend-neutral: every table is a tuple of ``(column, kind)``
pairs, the kind being one of

- ``"text"``  -- text (SQLite ``TEXT``, PostgreSQL ``text``), Arrow ``string``;
- ``"int"``   -- a 64-bit integer (``INTEGER`` / ``bigint``), Arrow ``int64``;
- ``"float"`` -- an IEEE double kept bit for bit, -0.0 included (SQLite: a
  column without a declared type, because a ``REAL`` column turns -0.0 into
  the integer 0; PostgreSQL ``double precision``), Arrow ``float64``;
- ``"date"``  -- a calendar date (SQLite: ISO text ``YYYY-MM-DD``, which sorts
  and compares as dates do; PostgreSQL ``date``), Arrow ``date32``.

and a primary key. Every table is the tool's own (its name starts with
``velkor_``) and carries ``organisation_id`` text first. Rows that belong to
the store as a whole (in ``velkor_meta`` and ``velkor_settings``) have the
organisation ``""``.

A backend turns these specs into its own DDL and moves Arrow tables in and
out of them; the runs (:mod:`velkor_replay.runs`) never write SQL.
"""

from __future__ import annotations

import abc
import contextlib
import datetime as dt
import threading
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import pyarrow as pa

from ..errors import StoreError
from ..layout import BOUND_NAMES, DIMENSIONS
from ..masking import mask_target

__all__ = [
    "ARROW_TYPES",
    "BOUND_NAMES",
    "Backend",
    "SCHEMA_VERSION",
    "TABLES",
    "TableSpec",
    "command_target",
    "arrow_schema",
    "conform",
    "mask_password",
    "state_before",
    "table_from_rows",
]

#: The version of the layout below. A store of a newer version is refused
#: (``StoreError``) rather than read or written by guesswork; an older one is read
#: and brought to this version by the first run that writes to it (see
#: :mod:`velkor_replay.runs.versions`). Version 1 lacks ``velkor_trend_state``;
#: version 2 holds store-wide settings only; version 3 lets an organisation hold
#: its own bounds and threshold (rows of ``velkor_settings`` with its
#: ``organisation_id``).
SCHEMA_VERSION = 3


ARROW_TYPES = {"text": pa.string(), "int": pa.int64(), "float": pa.float64(),
               "date": pa.date32()}


@dataclass(frozen=True)
class TableSpec:
    """One table of the store: its name, its columns in order and its primary key.

    ``indexes`` lists further indexes (each a tuple of columns) that the
    backend creates with the table.
    """

    name: str
    columns: tuple[tuple[str, str], ...]
    primary_key: tuple[str, ...]
    indexes: tuple[tuple[str, ...], ...] = ()

    @property
    def column_names(self) -> list[str]:
        return [c for c, _ in self.columns]

    def kind(self, column: str) -> str:
        for c, k in self.columns:
            if c == column:
                return k
        raise KeyError(f"{self.name} has no column {column!r}")


_ORG = ("organisation_id", "text")
_RATINGS = (("skill", "float"), ("teamwork", "float"), ("aggregate", "float"))

_SPECS = (
    # Store-wide facts: schema_version, velkor_version (organisation "").
    TableSpec("velkor_meta", (_ORG, ("key", "text"), ("value", "text")),
              ("organisation_id", "key")),
    # The settings of the store (organisation ""), as text: each of the six
    # bounds (repr of the float), threshold, keep_file_order ("0"/"1"),
    # rank_by, exploded ("0"/"1"). An organisation with a rating scale of its
    # own has rows of its own for the bounds and the threshold that differ.
    TableSpec("velkor_settings", (_ORG, ("key", "text"), ("value", "text")),
              ("organisation_id", "key")),
    # Every review added, seq = its place in the order of addition within its
    # organisation (1, 2, ...). A review replaced by --replace-changed keeps
    # its seq.
    TableSpec("velkor_reviews", (
        _ORG, ("seq", "int"), ("date", "date"), ("cycle", "date"),
        ("content_type_id", "int"), ("from_member_id", "int"), ("to_member_id", "int"),
        ("id", "int"), *_RATINGS),
        ("organisation_id", "seq"),
        indexes=(("organisation_id", "date", "id"),)),
    TableSpec("velkor_initial_scores", (
        _ORG, ("to_member_id", "int"), ("date", "date"), *_RATINGS),
        ("organisation_id", "to_member_id")),
    # One row per processed date: the engine's six bounds after the date, the
    # number of reviews passed and of exploded rows (compared pairs) made.
    TableSpec("velkor_dates", (
        _ORG, ("date", "date"), *((b, "float") for b in BOUND_NAMES),
        ("reviews", "int"), ("rows", "int")),
        ("organisation_id", "date")),
    TableSpec("velkor_scores", (
        _ORG, ("date", "date"), ("to_member_id", "int"), *_RATINGS,
        ("skill_change", "float"), ("teamwork_change", "float"), ("aggregate_change", "float"),
        ("changes", "int"),
        ("skill_trend", "int"), ("teamwork_trend", "int"), ("aggregate_trend", "int")),
        ("organisation_id", "date", "to_member_id"),
        indexes=(("organisation_id", "to_member_id", "date"),)),
    TableSpec("velkor_changes", (
        _ORG, ("date", "date"), ("to_member_id", "int"), ("position", "int"),
        ("survey_request_id", "int"), *_RATINGS),
        ("organisation_id", "date", "to_member_id", "position")),
    # The state after the last date, one row per member; rank 1 is the highest
    # score in the rank_by dimension within the organisation (ties: lower id).
    TableSpec("velkor_members", (
        _ORG, ("to_member_id", "int"), ("rank", "int"), ("date", "date"), *_RATINGS,
        ("updates", "int"), ("initial", "int"),
        ("skill_trend", "int"), ("teamwork_trend", "int"), ("aggregate_trend", "int")),
        ("organisation_id", "to_member_id")),
    # With the exploded setting: one row per compared pair. row = the pair's
    # place among the rows of its date (0, 1, ...), then the twenty fields of
    # velkor.ExplodedRow in the order of to_list().
    TableSpec("velkor_exploded_rows", (
        _ORG, ("row", "int"),
        ("content_type_id", "int"), ("from_member_id", "int"), ("date", "date"),
        ("cycle", "date"), ("id_1", "int"), ("id_2", "int"),
        ("to_member_id_1", "int"), ("to_member_id_2", "int"),
        *((f"{dim}_{what}", "float")
          for dim in ("skill", "teamwork", "aggregate")
          for what in ("reviewer_weight", "spread_weight", "expectation_weight", "increment"))),
        ("organisation_id", "date", "row")),
    # Per member with a score series (initial score, then one score per update): the
    # trend averages carried to the series' end, so that a later run continues the
    # labels without reading the series. points = the series' length; per
    # dimension the running numerators of the fast, slow and signal averages.
    TableSpec("velkor_trend_state", (
        _ORG, ("to_member_id", "int"), ("points", "int"),
        *((f"{dim}_{what}", "float")
          for dim in ("skill", "teamwork", "aggregate")
          for what in ("fast", "slow", "signal"))),
        ("organisation_id", "to_member_id")),
)

#: Every table of the store by name, in the order in which they are created.
TABLES: dict[str, TableSpec] = {spec.name: spec for spec in _SPECS}


def arrow_schema(table: str, columns: Sequence[str] | None = None) -> pa.Schema:
    """The Arrow schema of ``table`` (or of the given columns of it)."""
    spec = TABLES[table]
    names = spec.column_names if columns is None else list(columns)
    return pa.schema([pa.field(c, ARROW_TYPES[spec.kind(c)]) for c in names])


def table_from_rows(rows: Sequence[Sequence[object]], schema: pa.Schema, *, target: str,
                    table: str, dates_as_text: bool = False) -> pa.Table:
    """The rows read back from ``table`` as an Arrow table of ``schema``.

    ``dates_as_text``: the backend gives dates as ISO text. A value that does
    not fit its column is a :class:`StoreError` naming ``target`` (already
    masked), the table and the column.
    """
    cols = list(zip(*rows)) if rows else [() for _ in schema]
    arrays = []
    for field, values in zip(schema, cols):
        try:
            if dates_as_text and pa.types.is_date32(field.type):
                arrays.append(pa.array(values, pa.string()).cast(pa.date32()))
            else:
                arrays.append(pa.array(values, field.type))
        except (pa.ArrowInvalid, pa.ArrowTypeError) as exc:
            raise StoreError(f"{target}: table {table}, column "
                             f"{field.name}: unexpected values ({exc})") from None
    return pa.Table.from_arrays(arrays, schema=schema)


def conform(table: str, data: pa.Table | pa.RecordBatch, organisation: str | None = None
            ) -> pa.Table:
    """``data`` as a table with exactly the columns of ``table``, in order and of its types.

    A missing ``organisation_id`` column is filled with ``organisation``;
    integer columns of another width are cast (safely: an overflow raises).
    Any other missing column is a ``KeyError``.
    """
    if isinstance(data, pa.RecordBatch):
        data = pa.Table.from_batches([data])
    schema = arrow_schema(table)
    arrays = []
    for field in schema:
        if field.name not in data.column_names:
            if field.name == "organisation_id" and organisation is not None:
                arrays.append(pa.repeat(pa.scalar(organisation, pa.string()), data.num_rows))
                continue
            raise KeyError(f"{table}: the data has no column {field.name!r}")
        col = data.column(field.name)
        if col.type != field.type:
            col = col.cast(field.type)
        arrays.append(col)
    return pa.Table.from_arrays(arrays, schema=schema)


_SCOPES = threading.Lock()
_ARROW_SCOPES = 0


@contextlib.contextmanager
def arrow_scope() -> Iterator[None]:
    """Inside (on any thread), backends opened read-only read their rows straight into
    Arrow through a driver made for it (see :func:`velkor_replay.store.arrow_reads`)."""
    global _ARROW_SCOPES
    with _SCOPES:
        _ARROW_SCOPES += 1
    try:
        yield
    finally:
        with _SCOPES:
            _ARROW_SCOPES -= 1


def in_arrow_scope() -> bool:
    """Whether :func:`arrow_scope` is in force."""
    return _ARROW_SCOPES > 0


def state_before(backend: Backend, org: str, day: dt.date, members: Sequence[int],
                 default_bounds: dict[str, float]
                 ) -> tuple[dict[str, float], dict[int, tuple[dt.date, float, float, float]]]:
    """The engine's bounds just before ``day`` (those of the last processed date before
    it, else ``default_bounds``) and the scores of ``members`` then: each one's last score
    row before ``day``, else its initial score; members with neither are left out."""
    last = backend.latest("velkor_dates", organisation=org, before=day,
                          columns=list(BOUND_NAMES))
    bounds = ({b: float(last.column(b)[0].as_py()) for b in BOUND_NAMES} if last.num_rows
              else dict(default_bounds))
    cols = ["to_member_id", "date", *DIMENSIONS]
    records: dict[int, tuple[dt.date, float, float, float]] = {}
    found = backend.latest("velkor_scores", organisation=org, before=day, members=members,
                           columns=cols)
    for m, d, s, t, a in zip(*(found.column(c).to_pylist() for c in cols)):
        records[int(m)] = (d, s, t, a)
    missing = [m for m in members if m not in records]
    if missing:
        initial = backend.read("velkor_initial_scores", organisation=org, members=missing,
                               columns=cols)
        for m, d, s, t, a in zip(*(initial.column(c).to_pylist() for c in cols)):
            records[int(m)] = (d, s, t, a)
    return bounds, records


def command_target(backend: Any) -> str:
    """The store as a shell command shown to a person names it, quoted for the shell: its
    path, or its URL with the password masked and ``--schema`` when one was given."""
    import shlex

    url = getattr(backend, "_url", "")
    if not url:
        return shlex.quote(str(backend.display_target))
    schema = getattr(backend, "requested_schema", None)
    return shlex.quote(url) + (f" --schema {shlex.quote(schema)}" if schema else "")


def mask_password(url: str) -> str:
    """``url`` with the password (if any) replaced by ``***``.

    ``postgresql://hr:secret@db/x`` becomes ``postgresql://hr:***@db/x``; a
    ``password=`` parameter (of a URL's query or of libpq's key=value form) is
    masked too, whatever characters the password holds (see
    :mod:`velkor_replay.masking`). Anything that is not a connection string
    comes back unchanged.
    """
    return mask_target(url)


class Backend(abc.ABC):
    """A database that holds the store's tables; one object per run.

    Contract shared by every backend:

    - Nothing is read or written outside :meth:`transaction`, except by
      :meth:`connect`, :meth:`close` and :meth:`exists`/:meth:`tables` (which
      only read), and the reads of :meth:`reading`.
    - A backend opened with ``read_only`` (:func:`velkor_replay.store.open_store`)
      never writes: it only reads, inside :meth:`reading`; its
      :meth:`transaction` is refused.
    - Only the tables of :data:`TABLES` are ever created, written, emptied or
      dropped (and a parallel run's own staging tables, see :meth:`stager`);
      every other table of the database is left as it is.
    - Every failure of the database (cannot connect, disk full, read-only,
      server gone, lock not granted in time) is raised as
      :class:`velkor_replay.errors.StoreError` whose message starts with
      :attr:`display_target` and says the cause in one line; a password never
      appears in it.
    - Arrow tables go in and come out with the columns and types of
      :func:`arrow_schema`; floats bit for bit, -0.0 included.
    """

    #: The target as shown in messages and stored nowhere: a path, or a URL
    #: with its password masked.
    display_target: str

    @abc.abstractmethod
    def connect(self, target: str, wait: float | None) -> None:
        """Open the connection to ``target`` (a path or URL as given).

        ``wait`` is how long, in seconds, :meth:`transaction` waits for the
        exclusive lock held by another run (None: the backend's default of
        about 5 seconds; 0: do not wait). A database that cannot be opened,
        or a file that is not a database of this kind, is a ``StoreError``.
        """

    @abc.abstractmethod
    def close(self) -> None:
        """Close the connection (idempotent). An open transaction is rolled back."""

    @abc.abstractmethod
    def transaction(self) -> contextlib.AbstractContextManager[None]:
        """The run's one transaction, as a context manager.

        On entry it begins the transaction and takes the store's exclusive
        lock, waiting at most ``wait`` seconds for another run to finish
        (then a ``StoreError`` naming what holds the store: "... is in use by
        another run ...", another program, a reader); ``wait`` bounds every
        other lock the run waits for as well. On a normal
        exit it commits; on any exception (KeyboardInterrupt included) it
        rolls back and re-raises, so the database is exactly as before.
        """

    @abc.abstractmethod
    def tables(self) -> set[str]:
        """The names of all tables (and views) of the database or schema, the tool's and others'."""

    def exists(self) -> bool:
        """Whether the database holds a store (its ``velkor_meta`` table)."""
        return "velkor_meta" in self.tables()

    @abc.abstractmethod
    def create_tables(self) -> None:
        """Create every table of :data:`TABLES` that is missing, with its keys and indexes.

        Inside the transaction. Existing tables are left as they are.
        """

    @abc.abstractmethod
    def drop_tables(self) -> None:
        """Drop the tables of :data:`TABLES` that exist (never any other table).

        Inside the transaction; used by ``--replace`` before :meth:`create_tables`.
        """

    @abc.abstractmethod
    def read(self, table: str, *, organisation: str | None = None,
             from_date: dt.date | None = None, before: dt.date | None = None,
             members: Iterable[int] | None = None,
             columns: Sequence[str] | None = None) -> pa.Table:
        """Rows of ``table`` as an Arrow table of :func:`arrow_schema` (of ``columns`` if given).

        Filters, all optional and combined with AND: ``organisation`` (equal),
        ``from_date`` (``date >= from_date``), ``before`` (``date < before``),
        ``members`` (``to_member_id`` in the given ids; in ``velkor_exploded_rows``,
        which has no such column, the pairs whose ``to_member_id_1`` or
        ``to_member_id_2`` is one of them). The rows come in the order of the
        table's primary key.
        """

    @abc.abstractmethod
    def delete(self, table: str, *, organisation: str | None = None,
               from_date: dt.date | None = None, members: Iterable[int] | None = None) -> int:
        """Delete the rows of ``table`` of ``organisation`` (all if None) with ``date >= from_date``
        (all dates if None) and ``to_member_id`` in ``members`` (all if None); returns the
        number of rows deleted."""

    @abc.abstractmethod
    def append(self, table: str, data: pa.Table | pa.RecordBatch) -> None:
        """Insert the rows of ``data`` (columns as :func:`arrow_schema`) into ``table``, in bulk."""

    def settle(self) -> None:
        """Return once the rows handed to :meth:`append` so far have been written.

        A backend that writes beside the run (on threads of its own) waits for
        them here, so that what they hold is freed; it raises the failure of a
        write. The run calls it before a step that needs much memory.
        """

    @abc.abstractmethod
    def max(self, table: str, column: str, *, organisation: str | None = None) -> object:
        """The largest value of ``column`` (of one organisation if given), None for no rows.

        Dates come back as ``datetime.date``, ints as ``int``.
        """

    def latest(self, table: str, *, organisation: str, before: dt.date,
               members: Iterable[int] | None = None,
               columns: Sequence[str] | None = None) -> pa.Table:
        """The last rows of ``table`` dated before ``before``, as :meth:`read` gives rows.

        With ``members``: per member, its row of the greatest date before
        ``before`` (a member without one has no row), in ascending
        ``to_member_id``. Without: the one row of the greatest date before
        ``before`` (none if there is none). What a backend reads grows with the
        members asked for, not with the dates stored: each is one step down an
        index ordered by member and date. This default reads the rows before
        ``before`` and keeps the last ones; backends replace it.
        """
        names = TABLES[table].column_names if columns is None else list(columns)
        wanted = list(dict.fromkeys(["date", *(["to_member_id"] if members is not None else []),
                                     *names]))
        rows = self.read(table, organisation=organisation, before=before, members=members,
                         columns=wanted)
        if rows.num_rows == 0:
            return rows.select(names)
        import numpy as np

        days = rows.column("date").cast(pa.int32()).to_numpy()
        if members is None:
            last = np.flatnonzero(days == days.max())[-1:]
        else:
            ids = rows.column("to_member_id").to_numpy()
            order = np.lexsort((days, ids))          # by member, then date
            ends = np.flatnonzero(np.append(ids[order][1:] != ids[order][:-1], True))
            last = order[ends]
        return rows.take(pa.array(last)).select(names)

    def member_counts(self, table: str, *, organisation: str,
                      members: Iterable[int]) -> dict[int, int]:
        """Per member of ``members`` that has rows in ``table`` (of ``organisation``), how
        many. What a backend reads grows with those members' rows in an index
        ordered by member (no row itself is read); this default reads the members'
        ids, and backends replace it."""
        ids = self.read(table, organisation=organisation, members=members,
                        columns=["to_member_id"]).column("to_member_id").to_numpy()
        import numpy as np

        found, counts = np.unique(ids, return_counts=True)
        return dict(zip(found.tolist(), counts.tolist()))

    def organisations(self, table: str) -> list[str]:
        """The organisations that have rows in ``table``, sorted. This default reads the
        column; backends replace it with a query that returns the distinct values."""
        column = self.read(table, columns=["organisation_id"]).column("organisation_id")
        return sorted(set(column.to_pylist()))

    def damage(self) -> list[str]:
        """What the database's own cheap-enough checks find wrong with the store's files
        (one line each), before a run writes to it; this default checks nothing."""
        return []

    def check_database(self) -> tuple[list[str], list[str]]:
        """The database's own checks of its files and indexes, where it has them.

        Returns what they found wrong (one line each) and notes on what was
        checked or left out and why. Only reads; inside :meth:`reading`. This
        default has no checks.
        """
        return [], ["the database has no checks of its own that velkor-replay runs"]

    @abc.abstractmethod
    def reading(self) -> contextlib.AbstractContextManager[None]:
        """A read-only view of the store, as a context manager.

        Every read inside sees the store as one committed state, as it was
        when the first read began: another run may append meanwhile, without
        being waited for (beyond what the database itself needs) and without
        its rows showing. Nothing is written, no run's lock is taken, and at
        the end the view is let go (rolled back, never committed). Any failure
        is a ``StoreError`` as elsewhere.
        """

    def prepare_staging(self) -> None:
        """Called inside :meth:`transaction`, before :meth:`create_tables`, by a run whose
        workers will write their rows themselves (see :meth:`stager`): a backend whose
        workers need something committed first (a new schema) makes it now, in a short
        transaction of its own, and removes it again should the run fail. This default
        needs nothing."""

    def stager(self) -> Any:
        """Where the workers of a parallel run write their own rows (an object with
        ``stage(task, parts)``, picklable), or None: they send them back to the run,
        which appends them. Only inside :meth:`transaction`."""
        return None

    def append_staged(self, table: str, staged: str, rows: int) -> None:
        """The rows a worker staged (see :meth:`stager`) moved into ``table``."""
        raise StoreError(f"{self.display_target}: this store takes no staged rows")

    #: What :meth:`nearby` lists, as a message names it.
    nearby_kind = "stores nearby"

    def nearby(self) -> list[str]:
        """The stores near this target, closest names first (for a message about a target
        that holds none: a typo in a path or a schema). Only reads."""
        return []

    @contextlib.contextmanager
    def session(self) -> Iterator[Backend]:
        """``with backend.session(): ...`` closes the connection at the end."""
        try:
            yield self
        finally:
            self.close()

"""A whole store verified: recomputed from its own reviews and settings, row for row.

:func:`verify` opens the store for reading only and works from one snapshot
of it (PostgreSQL: a REPEATABLE READ READ ONLY transaction; SQLite: one read
transaction), so a run that writes meanwhile neither waits for it nor shows
half. It

1. runs the database's own checks where it has them (SQLite's
   ``PRAGMA quick_check``, which reads every page; PostgreSQL's amcheck, when
   it is installed in the database and the user may run it -- else it says so);
2. checks the stored settings as strictly as a run does;
3. replays every organisation in memory from its stored reviews, in their
   stored order (``seq``), with the stored initial scores and settings -- what
   one build of the whole history gives, which every sequence of appends
   equals -- and compares every row of ``velkor_dates``, ``velkor_scores``,
   ``velkor_changes``, ``velkor_members``, ``velkor_trend_state`` and
   ``velkor_exploded_rows`` with its recomputation, floats bit for bit.

Nothing is written. The result lists the differences: table, organisation,
key, column, stored and recomputed value.
"""

from __future__ import annotations

import datetime as dt
import os
import struct
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pyarrow as pa

from ..errors import DamagedStoreError, ReplayInputError, StoreError, StoreInUseError, UsageError
from ..layout import REVIEW_FIELDS
from ..replay import CollectingSink, OrgState, Settings, replay_organisation
from ..runs.settings import StoredSettings, settings_from_rows, stored_problem
from ..runs.versions import check_version
from ..runs.store_run import ranked_members
from ..store import open_store
from ..store._base import TABLES, Backend, conform
from .reader import no_organisation

__all__ = ["DIFFERENCE_SCHEMA", "Difference", "Verification", "verify"]

#: The tables that a verification recomputes and compares, in this order.
RECOMPUTED = ("velkor_dates", "velkor_scores", "velkor_changes", "velkor_members",
              "velkor_trend_state", "velkor_exploded_rows")

#: Every comparison is exact, and no date of a stored history is refused again.
_NO_LIMIT = 2 ** 62

#: The layout of :meth:`Verification.to_table`.
DIFFERENCE_SCHEMA = pa.schema([
    ("table", pa.string()), ("organisation_id", pa.string()), ("key", pa.string()),
    ("column", pa.string()), ("stored", pa.string()), ("recomputed", pa.string()),
])


@dataclass(frozen=True)
class Difference:
    """One value of the store that its recomputation does not give.

    ``key`` holds the row's key after ``organisation_id`` (as the table's
    primary key orders it: a date and a member for ``velkor_scores``, say);
    ``column`` names the column, or is ``""`` for a row that only one side has
    (``stored`` or ``recomputed`` is then that row, as a dict, and the other
    None). ``organisation_id`` is None for the store's own rows (its settings).
    """

    table: str
    organisation_id: str | None
    key: tuple[Any, ...]
    column: str
    stored: Any
    recomputed: Any

    def describe(self) -> str:
        """One line for people: where, and both values (floats as Python writes them)."""
        who = ("the store's own rows" if self.organisation_id is None
               else f"organisation {self.organisation_id!r}")
        key = ", ".join(_shown(k) for k in self.key)
        where = f"{self.table}, {who}" + (f", ({key})" if self.key else "")
        if not self.column:
            side = "the store" if self.recomputed is None else "the recomputation"
            return f"{where}: a row that only {side} has"
        return (f"{where}: {self.column} is {_shown(self.stored)} in the store, "
                f"{_shown(self.recomputed)} recomputed")


@dataclass
class Verification:
    """What :func:`verify` found; iterating it gives the :class:`Difference` objects.

    ``differences``: at most ``limit`` per table and organisation (``counts``
    has how many rows differ in all, per (table, organisation)); ``damage``:
    what the database's own checks found, or tables that could not be read;
    ``notes``: what was checked or left out, and why; ``rows``: the rows
    compared. ``ok`` when nothing differs and nothing is damaged.
    """

    target: str
    organisations: list[str] = field(default_factory=list)
    differences: list[Difference] = field(default_factory=list)
    counts: dict[tuple[str, str | None], int] = field(default_factory=dict)
    damage: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    rows: int = 0
    _kept: dict[tuple[str, str | None], int] = field(default_factory=dict, repr=False)

    @property
    def ok(self) -> bool:
        return not self.differences and not self.damage

    def __iter__(self) -> Iterator[Difference]:
        return iter(self.differences)

    def __len__(self) -> int:
        return len(self.differences)

    def to_table(self) -> pa.Table:
        """The differences as a table of text (:data:`DIFFERENCE_SCHEMA`)."""
        rows = [{"table": d.table, "organisation_id": d.organisation_id,
                 "key": ", ".join(_shown(k) for k in d.key), "column": d.column,
                 "stored": None if d.stored is None else _shown(d.stored),
                 "recomputed": None if d.recomputed is None else _shown(d.recomputed)}
                for d in self.differences]
        return pa.Table.from_pylist(rows, schema=DIFFERENCE_SCHEMA)


def _shown(value: Any) -> str:
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, dt.date):
        return value.isoformat()
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {_shown(v)}" for k, v in value.items()) + "}"
    return str(value)


def verify(target: str | os.PathLike[str], *, organisation: str | None = None,
           schema: str | None = None, wait: float | None = None,
           limit: int = 1000) -> Verification:
    """Recompute the store at ``target`` from its own reviews and compare every row.

    ``organisation`` limits the comparison to that organisation's rows (the
    database's checks still cover the whole file or schema). ``limit``: the
    differences kept per table and organisation (all are counted). Only reads.
    A target that holds no store is a ``UsageError``; a store that cannot be
    opened at all a ``StoreError``.
    """
    if limit < 1:
        raise ValueError("limit must be 1 or more")
    backend = open_store(target, schema=schema, wait=wait, read_only=True)
    result = Verification(backend.display_target)
    with backend.session():
        with backend.reading():
            damage, notes = backend.check_database()
            result.damage += damage
            result.notes += notes
        with backend.reading():
            _verify_store(backend, result, None if organisation is None else str(organisation),
                          limit)
    return result


def _read(backend: Backend, result: Verification, table: str, **options: Any) -> pa.Table | None:
    """The rows of ``table``, or None (and the damage noted) when they cannot be read."""
    try:
        return backend.read(table, **options)
    except StoreInUseError:
        raise   # held by someone else: nothing can be said of the store, it is not damaged
    except StoreError as exc:
        result.damage.append(f"table {table}: {exc}")
        return None


def _verify_store(backend: Backend, result: Verification, organisation: str | None,
                  limit: int) -> None:
    present = backend.tables()
    meta = _read(backend, result, "velkor_meta", organisation="")
    if meta is None:
        return
    info = dict(zip(meta.column("key").to_pylist(), meta.column("value").to_pylist()))
    version = check_version(info, backend.display_target)
    missing = [t for t in TABLES if t not in present
               and not (t == "velkor_trend_state" and version == 1)]
    for table in missing:
        result.damage.append(f"table {table} is missing")
    if missing:
        return
    srows = _read(backend, result, "velkor_settings")
    if srows is None:
        return
    try:
        stored = StoredSettings.from_table(srows, backend.display_target)
    except DamagedStoreError as exc:
        result.differences.append(Difference("velkor_settings", exc.organisation_id, (),
                                             "key", None, None))
        result.counts[("velkor_settings", exc.organisation_id)] = 1
        result.damage.append(str(exc))
        result.notes.append("the settings are damaged, so nothing was recomputed")
        return
    for org, rows in (("", stored.defaults), *((o, stored.of(o)) for o in sorted(stored.own))):
        problem = stored_problem(rows)
        if problem is not None:
            key, text = problem
            who = None if org == "" or key not in stored.own.get(org, {}) else org
            result.differences.append(Difference("velkor_settings", who, (key,), "value",
                                                 rows.get(key), None))
            result.counts[("velkor_settings", who)] = 1
            result.damage.append(f"velkor_settings, {'the store' if who is None else repr(who)}: "
                                 f"{text}")
            result.notes.append("the settings are damaged, so nothing was recomputed")
            return
    settings, exploded = settings_from_rows(stored.defaults, _NO_LIMIT,
                                            target=backend.display_target)
    own = {org: settings_from_rows(stored.of(org), _NO_LIMIT, target=backend.display_target,
                                   organisation=org)[0] for org in stored.own}
    if version == 1:
        result.notes.append("a store of schema version 1 keeps no trend averages "
                            "(velkor_trend_state): they were not compared")
    orgs: set[str] = set()
    for table in ("velkor_reviews", *RECOMPUTED, "velkor_initial_scores"):
        if table in present:
            try:
                orgs.update(backend.organisations(table))
            except StoreInUseError:
                raise
            except StoreError as exc:
                result.damage.append(f"table {table}: {exc}")
    if organisation is not None:
        if organisation not in orgs | set(own) and not result.damage:
            # Never "sound: 0 organisations" for one the store does not hold (a typo).
            raise no_organisation(backend.display_target, organisation, sorted(orgs))
        orgs &= {organisation}
        if not orgs:
            result.notes.append(f"organisation {organisation!r} has no rows in the store")
    result.organisations = sorted(orgs)
    for org in result.organisations:
        _verify_organisation(backend, result, org, own.get(org, settings), exploded,
                             version, limit)


def _verify_organisation(backend: Backend, result: Verification, org: str,
                         settings: Settings, exploded: bool, version: int,
                         limit: int) -> None:
    reviews = _read(backend, result, "velkor_reviews", organisation=org)
    initial = _read(backend, result, "velkor_initial_scores", organisation=org)
    if reviews is None or initial is None:
        return
    seqs = reviews.column("seq").to_numpy()
    gaps = np.flatnonzero(seqs != np.arange(1, seqs.size + 1))
    if gaps.size:
        at = int(gaps[0])
        _add(result, limit, Difference("velkor_reviews", org, (int(seqs[at]),), "seq",
                                       int(seqs[at]), at + 1))
    fields = []
    for name in REVIEW_FIELDS:
        col = reviews.column(name)
        fields.append(col)
    passing = pa.Table.from_arrays(fields, names=list(REVIEW_FIELDS))
    state = OrgState.start(org, settings, initial)
    sink = CollectingSink()
    try:
        summary = replay_organisation(passing, state, settings, sink, exploded=exploded,
                                      source=f"{backend.display_target}: velkor_reviews")
    except (ReplayInputError, UsageError) as exc:
        result.damage.append(f"organisation {org!r}: its stored reviews cannot be replayed: "
                             f"{exc}")
        return
    tables = sink.tables()
    fresh: dict[str, pa.Table | None] = {
        "velkor_dates": tables["dates"], "velkor_scores": tables["scores"],
        "velkor_changes": tables["changes"],
        "velkor_members": ranked_members(conform("velkor_members", summary.members, org),
                                         settings.rank_by),
        "velkor_trend_state": ((summary.state.trends.to_table(org)
                                if summary.state.trends is not None else None)
                               if version != 1 else None),
        "velkor_exploded_rows": tables["exploded"] if exploded else None,
    }
    for name in RECOMPUTED:
        if name == "velkor_trend_state" and version == 1:
            continue
        stored = _read(backend, result, name, organisation=org)
        if stored is None:
            continue
        mine = fresh[name]
        mine = (conform(name, mine, org) if mine is not None
                else pa.Table.from_pylist([], schema=stored.schema))
        missing_is_note = name == "velkor_trend_state"
        _compare(result, name, org, stored, mine, limit, missing_is_note)


def _add(result: Verification, limit: int, difference: Difference) -> None:
    key = (difference.table, difference.organisation_id)
    kept = result._kept.get(key, 0)
    if kept < limit:
        result._kept[key] = kept + 1
        result.differences.append(difference)


def _values(col: pa.ChunkedArray) -> tuple[np.ndarray, np.ndarray]:
    """A column as values that compare exactly (a double by its 64 bits) and its nulls."""
    arr = col.combine_chunks() if isinstance(col, pa.ChunkedArray) else col
    nulls = np.asarray(arr.is_null().to_numpy(zero_copy_only=False), dtype=bool)
    t = arr.type
    if pa.types.is_floating(t):
        values = arr.fill_null(0.0).to_numpy(zero_copy_only=False).astype(np.float64)
        return values.view(np.int64), nulls
    if pa.types.is_date32(t):
        return arr.cast(pa.int32()).fill_null(0).to_numpy(zero_copy_only=False), nulls
    if pa.types.is_integer(t):
        return arr.fill_null(0).to_numpy(zero_copy_only=False).astype(np.int64), nulls
    return np.array(arr.to_pylist(), dtype=object), nulls


def _python(table: pa.Table, name: str, i: int) -> Any:
    return table.column(name)[i].as_py()


def _compare(result: Verification, name: str, org: str, stored: pa.Table, mine: pa.Table,
             limit: int, missing_is_note: bool) -> None:
    """Every row of ``stored`` (key order) against ``mine`` (put in key order here)."""
    key = [c for c in TABLES[name].primary_key if c != "organisation_id"]
    mine = mine.sort_by([(c, "ascending") for c in key]) if mine.num_rows else mine
    result.rows += max(stored.num_rows, mine.num_rows)
    others = [c for c in stored.column_names if c not in key and c != "organisation_id"]
    count_key = (name, org)
    differing = 0

    def row(table: pa.Table, i: int) -> dict[str, Any]:
        return {c: _python(table, c, i) for c in table.column_names if c != "organisation_id"}

    def keyed(table: pa.Table, i: int) -> tuple[Any, ...]:
        return tuple(_python(table, c, i) for c in key)

    same_keys = stored.num_rows == mine.num_rows and all(
        np.array_equal(_values(stored.column(c))[0], _values(mine.column(c))[0]) for c in key)
    if same_keys:
        masks = {}
        for c in others:
            a, an = _values(stored.column(c))
            b, bn = _values(mine.column(c))
            masks[c] = (an != bn) | (~an & ~bn & (a != b))
        any_row = np.zeros(stored.num_rows, dtype=bool)
        for m in masks.values():
            any_row |= m
        for i in np.flatnonzero(any_row).tolist():
            differing += 1
            for c in others:
                if masks[c][i]:
                    _add(result, limit, Difference(name, org, keyed(stored, i), c,
                                                   _python(stored, c, i), _python(mine, c, i)))
    else:
        index_stored = {keyed(stored, i): i for i in range(stored.num_rows)}
        index_mine = {keyed(mine, i): i for i in range(mine.num_rows)}
        notes = 0
        for k in sorted(set(index_stored) | set(index_mine), key=_sort_key):
            at_stored, at_mine = index_stored.get(k), index_mine.get(k)
            if at_stored is None:
                assert at_mine is not None
                if missing_is_note:
                    notes += 1
                    continue
                differing += 1
                _add(result, limit, Difference(name, org, k, "", None, row(mine, at_mine)))
            elif at_mine is None:
                differing += 1
                _add(result, limit, Difference(name, org, k, "", row(stored, at_stored), None))
            else:
                found = False
                for c in others:
                    a, b = _python(stored, c, at_stored), _python(mine, c, at_mine)
                    if not _same(a, b):
                        found = True
                        _add(result, limit, Difference(name, org, k, c, a, b))
                differing += found
        if notes:
            result.notes.append(f"{name}, organisation {org!r}: {notes} members have no "
                                "trend averages stored (rebuilt from their scores when a "
                                "run needs them)")
    if differing:
        result.counts[count_key] = result.counts.get(count_key, 0) + differing


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    return type(a) is type(b) and bool(a == b)


def _sort_key(key: tuple[Any, ...]) -> tuple[Any, ...]:
    return tuple((v is None, v) for v in key)

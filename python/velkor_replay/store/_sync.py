"""One run against a score store: what is new, what is replayed, what is written.

The run, in order:

1. The caller has read and checked all input (reviews and initial scores).
2. The target is opened and the run's one transaction begins, with the
   store's exclusive lock (another run waits at most ``wait`` seconds).
3. Per organisation, the input's reviews are matched with the stored ones.
   A review is identified by (organisation_id, date, id); when the same
   identity occurs several times (``allow_duplicates``), the n-th occurrence
   in the input is matched with the n-th in the store (stored order). The
   other columns (cycle, content_type_id, from_member_id, to_member_id and the
   three ratings) are its values: equal values mean the review is already
   stored and it is skipped; other values are an error naming both, unless
   ``replace_changed``, which puts the new values in the stored review's place
   (it keeps its ``seq``).
4. The earliest date D of the new and changed reviews is where the replay
   starts. The organisation's state before D is rebuilt from the store: the
   bounds after the last date before D, every member's current scores (the
   members table for members that the replay cannot touch, the score rows
   before D for the others), and for the trend labels of the members that the
   reviews to pass can update their averages after the last stored date
   (``velkor_trend_state``) when D comes after it, else their score series
   before D. The outputs of D and
   later dates are deleted, and the reviews passed are the stored reviews of D
   and later in stored order, then the new ones in input order.
5. The organisations are replayed (in-process, or through an executor), the
   results streamed into the store, the members table recomputed; commit.
   Any failure or interruption rolls the whole run back.

So building a store from A and appending B, C, ... gives the same tables, row
for row and bit for bit, as one replay of A+B+C+... .
"""

from __future__ import annotations

import datetime as dt
import itertools
import math
import os
from array import array
import struct
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .._memory import release_freed_memory
from ..errors import ReplayInputError, StoreError, UsageError
from ..replay import (
    BOUND_NAMES,
    DEFAULT_MAX_COMPARISONS,
    DEFAULT_THRESHOLD,
    DIMENSIONS,
    OrgState,
    OrgSummary,
    ProgressFn,
    Settings,
    Task,
    TrendCarry,
    check_comparisons,
    replay_organisation,
)
from . import open_store
from ._base import SCHEMA_VERSION, TABLES, Backend, conform

__all__ = ["MODES", "OrgReport", "RunReport", "run"]

MODES = ("create", "append", "replace")
_REVIEW_VALUES = ("cycle", "content_type_id", "from_member_id", "to_member_id",
                  "skill", "teamwork", "aggregate")
_REVIEW_FIELDS = ("date", "cycle", "content_type_id", "from_member_id", "to_member_id", "id",
                  "skill", "teamwork", "aggregate")
_OUTPUT_TABLES = ("velkor_scores", "velkor_changes", "velkor_dates", "velkor_exploded_rows")
_FLUSH_ROWS = 100_000
_UNORDERED = ("velkor_scores", "velkor_changes")


# --------------------------------------------------------------------------- reports


@dataclass
class OrgReport:
    """What a run did to one organisation."""

    organisation_id: str
    new: int = 0                 # reviews added
    skipped: int = 0             # reviews already stored with the same values
    replaced: int = 0            # stored reviews given new values (--replace-changed)
    from_date: dt.date | None = None   # the earliest date replayed
    summary: OrgSummary | None = None
    members: pa.Table | None = None    # the organisation's members table after the run


@dataclass
class RunReport:
    """What a run did: per organisation, and the settings it ran with."""

    target: str
    mode: str
    settings: Settings
    exploded: bool
    created: bool
    organisations: dict[str, OrgReport] = field(default_factory=dict)

    @property
    def changed(self) -> bool:
        """Whether the run changed the store (False: the input brought nothing new)."""
        return self.created or any(o.new or o.replaced for o in self.organisations.values())

    @property
    def new(self) -> int:
        return sum(o.new for o in self.organisations.values())

    @property
    def skipped(self) -> int:
        return sum(o.skipped for o in self.organisations.values())

    @property
    def replaced(self) -> int:
        return sum(o.replaced for o in self.organisations.values())

    def message(self) -> str:
        """One line saying what the run did to the store."""
        if not self.changed:
            return (f"Nothing new: all {self.skipped} reviews are already in {self.target}; "
                    "the store is unchanged.")
        parts = [f"{self.new} new reviews"]
        if self.skipped:
            parts.append(f"{self.skipped} already stored (skipped)")
        if self.replaced:
            parts.append(f"{self.replaced} replaced")
        starts = [o.from_date for o in self.organisations.values() if o.from_date is not None]
        when = f", replayed from {min(starts).isoformat()}" if starts and not self.created else ""
        verb = "Built" if self.created else "Updated"
        return f"{verb} {self.target}: {', '.join(parts)}{when}."


# --------------------------------------------------------------------------- settings


def _text(value: Any) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _settings_rows(settings: Settings, exploded: bool) -> dict[str, str]:
    rows = {name: repr(float(settings.bounds[name])) for name in BOUND_NAMES}
    rows["threshold"] = repr(float(settings.threshold))
    rows["keep_file_order"] = _text(bool(settings.keep_file_order))
    rows["rank_by"] = settings.rank_by
    rows["exploded"] = _text(bool(exploded))
    return rows


def _given_rows(bounds: Mapping[str, float] | None, threshold: float | None,
                keep_file_order: bool | None, rank_by: str | None,
                exploded: bool | None) -> dict[str, str]:
    given: dict[str, str] = {}
    for name, value in (bounds or {}).items():
        if name not in BOUND_NAMES:
            raise UsageError(f"unknown bound {name}; expected {', '.join(BOUND_NAMES)}")
        if math.isnan(float(value)):
            raise UsageError(f"bound {name} is NaN; give a number")
        given[name] = repr(float(value))
    if threshold is not None:
        if not float(threshold) >= 0.0:
            raise UsageError(f"threshold must be 0 or more, not {float(threshold)!r}")
        given["threshold"] = repr(float(threshold))
    if keep_file_order is not None:
        given["keep_file_order"] = _text(bool(keep_file_order))
    if rank_by is not None:
        given["rank_by"] = rank_by
    if exploded is not None:
        given["exploded"] = _text(bool(exploded))
    return given


_SETTING_NAMES = {**{b: "--" + b.replace("_", "-") for b in BOUND_NAMES},
                  "threshold": "--threshold", "keep_file_order": "--keep-file-order",
                  "rank_by": "--rank-by", "exploded": "--exploded"}


def _show(key: str, value: str) -> str:
    if key in ("keep_file_order", "exploded"):
        return "on" if value == "1" else "off"
    return value


def _settings_from_rows(rows: Mapping[str, str], max_comparisons: int, *,
                        stored: bool = True) -> tuple[Settings, bool]:
    """The settings of ``rows``: the store's (``stored``; wrong values mean a damaged
    store) or the run's own, where a wrong value is the caller's (UsageError)."""
    try:
        bounds = {name: float(rows[name]) for name in BOUND_NAMES}
        settings = Settings(bounds=bounds, threshold=float(rows["threshold"]),
                            keep_file_order=rows["keep_file_order"] == "1",
                            rank_by=rows["rank_by"], max_comparisons=max_comparisons)
        return settings, rows["exploded"] == "1"
    except UsageError:
        if not stored:
            raise
        raise StoreError("the store's settings are incomplete or damaged") from None
    except (KeyError, ValueError) as exc:
        raise StoreError(f"the store's settings are incomplete or damaged ({exc})") from None


# --------------------------------------------------------------------------- helpers


def _bits(x: float) -> bytes:
    return struct.pack("<d", x)


def _same_value(a: Any, b: Any) -> bool:
    if isinstance(a, float) or isinstance(b, float):
        return _bits(float(a)) == _bits(float(b))
    return bool(a == b)


def _key_rows(table: pa.Table) -> list[tuple[Any, ...]]:
    cols = [table.column(n).to_pylist() for n in ("date", "id")]
    return list(zip(*cols))


def _organisations(table: pa.Table) -> list[str]:
    if table.num_rows == 0:
        return []
    return sorted(pc.unique(table.column("organisation_id")).to_pylist())


def _of(table: pa.Table, organisation: str) -> pa.Table:
    return table.filter(pc.equal(table.column("organisation_id"), organisation))


def _review_fields(table: pa.Table) -> pa.Table:
    """The review columns the replay reads, ids as int64 (stored and new alike)."""
    arrays = []
    for name in _REVIEW_FIELDS:
        col = table.column(name)
        if name in ("content_type_id", "from_member_id", "to_member_id", "id"):
            col = col.cast(pa.int64())
        arrays.append(col)
    return pa.Table.from_arrays(arrays, names=list(_REVIEW_FIELDS))


def _where(reviews: Any, i: int) -> str:
    where = getattr(reviews, "where", None)
    if callable(where):
        return str(where(i))
    return f"{getattr(reviews, 'source', 'input')}: row {i + 1}"


def _source(reviews: Any) -> str:
    return str(getattr(reviews, "source", "input"))


def _rank(members: pa.Table, rank_by: str) -> pa.Table:
    """``members`` in ascending to_member_id with ``rank`` recomputed (1 = highest)."""
    if members.num_rows == 0:
        return members
    members = members.sort_by([("to_member_id", "ascending")])
    ids = members.column("to_member_id").to_numpy()
    key = members.column(rank_by).to_numpy()
    order = np.lexsort((ids, np.where(np.isnan(key), np.inf, -key)))
    rank = np.empty(len(ids), dtype=np.int64)
    rank[order] = np.arange(1, len(ids) + 1)
    at = members.column_names.index("rank")
    return members.set_column(at, "rank", pa.array(rank))


def _velkor_version() -> str:
    try:
        from importlib.metadata import version
        return version("velkor")
    except Exception:  # running from a checkout without the distribution
        return "unknown"


# --------------------------------------------------------------------------- the sink


class StoreSink:
    """A replay sink that writes each date's results into the store (buffered, in bulk)."""

    def __init__(self, backend: Backend, exploded: bool) -> None:
        self.backend = backend
        self.exploded = exploded
        self._buffers: dict[str, list[pa.RecordBatch | pa.Table]] = {t: [] for t in _OUTPUT_TABLES}
        self._rows = 0
        self._dates: list[list[Any]] = [[] for _ in TABLES["velkor_dates"].columns]

    def date(self, organisation_id: str, date: dt.date, scores: pa.RecordBatch,
             changes: pa.RecordBatch, bounds_after: dict[str, float],
             exploded: pa.RecordBatch | None, *, reviews: int, rows: int) -> None:
        self._buffers["velkor_scores"].append(scores)
        self._buffers["velkor_changes"].append(changes)
        n = scores.num_rows + changes.num_rows
        if self.exploded and exploded is not None:
            self._buffers["velkor_exploded_rows"].append(exploded)
            n += exploded.num_rows
        values = [organisation_id, date, *(float(bounds_after[b]) for b in BOUND_NAMES),
                  int(reviews), int(rows)]
        for column, value in zip(self._dates, values):
            column.append(value)
        self._rows += n + 1
        if self._rows >= _FLUSH_ROWS:
            self.flush()

    def flush(self) -> None:
        if self._dates[0]:
            spec = TABLES["velkor_dates"]
            self._buffers["velkor_dates"].append(pa.Table.from_arrays(
                [pa.array(c, type=pa.date32() if k == "date" else
                          pa.string() if k == "text" else
                          pa.float64() if k == "float" else pa.int64())
                 for c, (_, k) in zip(self._dates, spec.columns)],
                names=spec.column_names))
            self._dates = [[] for _ in spec.columns]
        for table in _OUTPUT_TABLES:
            parts = self._buffers[table]
            if not parts:
                continue
            self._buffers[table] = []
            tables = [conform(table, p) for p in parts if p.num_rows]
            if tables:
                rows = pa.concat_tables(tables)
                if table in _UNORDERED:
                    # The engine hands a date's members over in no particular order:
                    # rows written in key order go to the end of the table's b-tree.
                    rows = rows.take(pc.sort_indices(rows, [
                        (c, "ascending") for c in TABLES[table].primary_key]))
                self.backend.append(table, rows)
        self._rows = 0


# --------------------------------------------------------------------------- planning


@dataclass
class _Plan:
    organisation_id: str
    report: OrgReport
    reviews: pa.Table | None = None      # the reviews to pass (stored >= D, then new)
    state: OrgState | None = None
    candidates: set[int] = field(default_factory=set)
    new_org: bool = True                 # nothing of it stored before: its members table is whole
    # The plan's writes to velkor_reviews, made by write(): the state's reads never
    # see that table, so on a cluster they wait until the task has been submitted.
    writes: list[Callable[[], None]] = field(default_factory=list)

    def write(self) -> None:
        writes, self.writes = self.writes, []
        for step in writes:
            step()


def _match(backend: Backend, org: str, new: pa.Table, reviews: Any, offsets: np.ndarray,
           replace_changed: bool, report: OrgReport
           ) -> tuple[list[int], dict[int, int], pa.Table]:
    """Split the organisation's input rows into new ones and changed ones.

    Returns the positions (in ``new``) of the new reviews, a map from the
    stored ``seq`` of each changed review to its position in ``new``, and the
    stored reviews of the input's dates and later (what the matching read).
    """
    first = pc.min(new.column("date")).as_py()
    stored = backend.read("velkor_reviews", organisation=org, from_date=first)
    index: dict[tuple[Any, ...], list[int]] = {}
    for k, key in enumerate(_key_rows(stored)):
        index.setdefault(key, []).append(k)
    stored_values = [stored.column(n).to_pylist() for n in _REVIEW_VALUES]
    stored_seq = stored.column("seq").to_pylist()
    new_values = [new.column(n).to_pylist() for n in _REVIEW_VALUES]
    seen: dict[tuple[Any, ...], int] = {}
    fresh: list[int] = []
    changed: dict[int, int] = {}
    for i, key in enumerate(_key_rows(new)):
        n = seen.get(key, 0)
        seen[key] = n + 1
        hits = index.get(key)
        if hits is None or n >= len(hits):
            fresh.append(i)
            continue
        k = hits[n]
        diffs = [f"{name} {_text(new_values[j][i])} (stored {_text(stored_values[j][k])})"
                 for j, name in enumerate(_REVIEW_VALUES)
                 if not _same_value(new_values[j][i], stored_values[j][k])]
        if not diffs:
            report.skipped += 1
            continue
        if not replace_changed:
            who = f" of organisation {org}" if org else ""
            raise ReplayInputError(
                _source(reviews),
                f"review {key[1]} of {key[0].isoformat()}{who} differs from the one already "
                f"stored (review {stored_seq[k]} of the store): {'; '.join(diffs)}; give "
                f"--replace-changed to replace the stored review",
                line=_line(reviews, int(offsets[i])), unit=getattr(reviews, "unit", "line"))
        changed[stored_seq[k]] = i
    return fresh, changed, stored


def _line(reviews: Any, i: int) -> int | None:
    table = getattr(reviews, "table", None)
    if isinstance(table, pa.Table) and "line" in table.column_names:
        value = table.column("line")[i].as_py()
        return int(value) if value is not None else None
    return i + 1


def _plan(backend: Backend, org: str, new: pa.Table, offsets: np.ndarray, reviews: Any,
          settings: Settings, replace_changed: bool, fresh_store: bool,
          initial: pa.Table | None) -> _Plan:
    report = OrgReport(org)
    plan = _Plan(org, report)
    last = None if fresh_store else backend.max("velkor_dates", "date", organisation=org)
    plan.new_org = last is None
    if last is None:
        fresh_rows = list(range(new.num_rows))
        changed: dict[int, int] = {}
        stored = None
        if not fresh_store:
            fresh_rows, changed, stored = _match(backend, org, new, reviews, offsets,
                                                 replace_changed, report)
    else:
        fresh_rows, changed, stored = _match(backend, org, new, reviews, offsets,
                                             replace_changed, report)
    report.new = len(fresh_rows)
    report.replaced = len(changed)
    if not fresh_rows and not changed:
        return plan
    picked = np.fromiter(itertools.chain(fresh_rows, changed.values()), dtype=np.int64,
                         count=len(fresh_rows) + len(changed))
    start = pc.min(new.column("date").take(picked)).as_py()
    report.from_date = start

    # The stored reviews to pass again: those of D and later, in stored order.
    passed_parts: list[pa.Table] = []
    candidates: set[int] = set()
    stored_seq = backend.max("velkor_reviews", "seq", organisation=org)
    next_seq = int(cast(int, stored_seq or 0)) + 1
    if last is not None and start <= last:
        assert stored is not None
        again = stored.filter(pc.greater_equal(stored.column("date"), pa.scalar(start, pa.date32())))
        candidates.update(again.column("to_member_id").to_pylist())
        if changed:
            seqs = again.column("seq").to_pylist()
            replace_at = [changed.get(s) for s in seqs]
            cols = {}
            for name in _REVIEW_VALUES:
                values = again.column(name).to_pylist()
                repl = new.column(name).to_pylist()
                cols[name] = [values[k] if j is None else repl[j]
                              for k, j in enumerate(replace_at)]
            arrays = [again.column("organisation_id"), again.column("seq"),
                      again.column("date"), pa.array(cols["cycle"], pa.date32()),
                      *(pa.array(cols[n], pa.int64()) for n in
                        ("content_type_id", "from_member_id", "to_member_id")),
                      again.column("id"),
                      *(pa.array(cols[n], pa.float64()) for n in ("skill", "teamwork", "aggregate"))]
            again = pa.Table.from_arrays(arrays, schema=again.schema)

            # The changed reviews keep their seq: rewrite the reviews of D and later.
            def rewrite(again: pa.Table = again) -> None:
                backend.delete("velkor_reviews", organisation=org, from_date=start)
                backend.append("velkor_reviews", again)
            plan.writes.append(rewrite)
        passed_parts.append(_review_fields(again))
    elif changed:  # cannot happen: a changed review is stored, so its date is <= last
        raise StoreError(f"stored reviews of {org!r} after the last processed date")
    if len(fresh_rows) == new.num_rows:      # every row is new (fresh_rows ascends)
        added: pa.Table | None = new
    else:
        added = new.take(np.asarray(fresh_rows, dtype=np.int64)) if fresh_rows else None
    if added is not None:
        fields = _review_fields(added)
        passed_parts.append(fields)

        def add(fields: pa.Table = fields) -> None:
            n = fields.num_rows
            rows = pa.Table.from_arrays(
                [pa.repeat(pa.scalar(org, pa.string()), n),
                 pa.array(np.arange(next_seq, next_seq + n, dtype=np.int64)),
                 *fields.columns],
                names=["organisation_id", "seq", *fields.column_names])
            backend.append("velkor_reviews", rows)
        plan.writes.append(add)
    passing = pa.concat_tables(passed_parts) if len(passed_parts) > 1 else passed_parts[0]
    candidates.update(pc.unique(passing.column("to_member_id")).to_pylist())
    plan.reviews = passing
    plan.candidates = candidates

    # The state as it stood before D.
    if last is None:
        state = OrgState.start(org, settings, initial)
    else:
        before = backend.read("velkor_dates", organisation=org, before=start,
                              columns=["date", *BOUND_NAMES])
        if before.num_rows:
            bounds = {b: before.column(b)[before.num_rows - 1].as_py() for b in BOUND_NAMES}
        else:
            bounds = dict(settings.bounds)
        members = backend.read("velkor_members", organisation=org,
                               columns=["to_member_id", "date", *DIMENSIONS])
        if start > last:
            # The weekly case: the members table is the state before D.
            state = _state_from_members(backend, org, bounds, initial, members, candidates)
        else:
            scores = backend.read("velkor_scores", organisation=org, before=start,
                                  members=candidates,
                                  columns=["date", "to_member_id", *DIMENSIONS])
            state = OrgState.from_outputs(org, settings, bounds, initial, scores)
            # Members the replay cannot update keep the scores of the members table.
            kept = [members.column(n).to_pylist()
                    for n in ("to_member_id", "date", *DIMENSIONS)]
            for m, d, s, t, a in zip(*kept):
                if m not in candidates:
                    state.records.setdefault(m, (d, s, t, a))
        if start <= last:
            def clear() -> None:
                for table in _OUTPUT_TABLES:
                    backend.delete(table, organisation=org, from_date=start)
            plan.writes.append(clear)
    plan.state = state
    return plan


def _upgrade_from_1(backend: Backend) -> None:
    """A store of schema version 1 brought to this version, inside the run's transaction
    (by the first write of a run that changes the store).

    Version 1 lacks ``velkor_trend_state``: the table is created empty, and a
    member without a row there has its averages rebuilt from its stored series
    when a run needs them (then written), so nothing is computed ahead. The
    version is raised so that a tool of version 1, which would not keep the
    table up to date, refuses the store from then on.
    """
    backend.create_tables()
    backend.delete("velkor_meta", organisation="")
    backend.append("velkor_meta", pa.table({
        "organisation_id": ["", ""], "key": ["schema_version", "velkor_version"],
        "value": [str(SCHEMA_VERSION), _velkor_version()]}))


def _state_from_members(backend: Backend, org: str, bounds: dict[str, float],
                        initial: pa.Table | None, members: pa.Table, candidates: set[int]
                        ) -> OrgState:
    """The state after the last stored date: every member's current scores from the
    members table, and for the members that the new reviews can update their trend
    averages from ``velkor_trend_state`` (what the run reads grows with those members,
    not with the stored dates); a member without a row there (a store upgraded from
    version 1) has its score series (initial score first) read instead, in one pass
    in key order."""
    cols = [members.column(n).to_pylist() for n in ("to_member_id", "date", *DIMENSIONS)]
    records = {m: (d, s, t, a) for m, d, s, t, a in zip(*cols)}
    init_ids: list[int] = []
    init_vals: dict[int, tuple[float, float, float]] = {}
    if initial is not None and initial.num_rows:
        icols = [initial.column(n).to_pylist() for n in ("to_member_id", *DIMENSIONS)]
        for m, s, t, a in zip(*icols):
            init_ids.append(int(m))
            init_vals[int(m)] = (s, t, a)
    state = OrgState(org, {b: float(bounds[b]) for b in BOUND_NAMES}, records, {},
                     set(init_ids))
    wanted = [m for m in candidates if m in records]
    if not wanted:
        return state
    carry = (TrendCarry.from_table(backend.read("velkor_trend_state", organisation=org,
                                                members=wanted))
             if "velkor_trend_state" in backend.tables() else TrendCarry.empty())
    state.trends = carry
    if len(carry):
        have = set(carry.ids.tolist())
        wanted = [m for m in wanted if m not in have]
        if not wanted:
            return state
    # Key order is (date, member): a stable sort by member keeps each series in date order.
    scores = backend.read("velkor_scores", organisation=org,
                          members=wanted,
                          columns=["to_member_id", *DIMENSIONS])
    ids = scores.column("to_member_id").to_numpy()
    order = np.argsort(ids, kind="stable")
    sids = ids[order]
    vals = [scores.column(d).to_numpy()[order] for d in DIMENSIONS]
    cuts = np.flatnonzero(np.diff(sids)) + 1
    starts = np.concatenate(([0], cuts)).tolist()
    ends = np.concatenate((cuts, [len(sids)])).tolist()
    span = {int(sids[lo]): (lo, hi) for lo, hi in zip(starts, ends)} if len(sids) else {}
    for m in wanted:
        first = init_vals.get(m)
        lo, hi = span.get(m, (0, 0))
        parts = []
        for k in range(3):
            a = array("d", [first[k]]) if first is not None else array("d")
            a.frombytes(vals[k][lo:hi].tobytes())
            parts.append(a)
        state.series[m] = (parts[0], parts[1], parts[2])
    return state


def _write_trends(backend: Backend, plan: _Plan, summary: OrgSummary) -> None:
    """The trend averages after the run of the members it could update (all of a new
    organisation's); every other member's row stays as it is, its series unchanged."""
    org = plan.organisation_id
    if "velkor_trend_state" not in backend.tables():
        _upgrade_from_1(backend)
    carry = summary.state.trends or TrendCarry.empty()
    table = carry.to_table(org)
    if plan.new_org:
        backend.delete("velkor_trend_state", organisation=org)
    else:
        cand = sorted(plan.candidates)
        backend.delete("velkor_trend_state", organisation=org, members=cand)
        table = table.filter(pc.is_in(table.column("to_member_id"),
                                      value_set=pa.array(cand, pa.int64())))
    backend.append("velkor_trend_state", table)


def _members_after(backend: Backend, plan: _Plan, members: pa.Table, settings: Settings,
                   fresh: bool) -> pa.Table:
    """The organisation's whole members table after its replay, ranked."""
    org = plan.organisation_id
    part = conform("velkor_members", members, org)
    if not fresh:
        cand = pa.array(sorted(plan.candidates), pa.int64())
        part = part.filter(pc.is_in(part.column("to_member_id"), value_set=cand))
        kept = backend.read("velkor_members", organisation=org)
        kept = kept.filter(pc.invert(pc.is_in(kept.column("to_member_id"), value_set=cand)))
        part = pa.concat_tables([kept, part])
    return _rank(part, settings.rank_by)


# --------------------------------------------------------------------------- the run


def _prepare(reviews: Any, initial_scores: Any, organisation: str | None
             ) -> tuple[pa.Table, np.ndarray, pa.Table | None, list[str], str | None]:
    """The input's table (of one organisation if given), its row numbers, the initial
    scores (with their organisation) and the organisations, sorted."""
    table: pa.Table = reviews.table if hasattr(reviews, "table") else reviews
    if organisation is not None:
        organisation = str(organisation)
    # Row numbers of the input (for messages): 4 bytes a row where they fit.
    offsets_all = np.arange(table.num_rows,
                            dtype=np.int32 if table.num_rows < 2**31 else np.int64)
    if organisation is not None:
        mask = pc.equal(table.column("organisation_id"), organisation)
        if not pc.all(mask).as_py():   # (a reader given the organisation kept its rows only)
            offsets_all = offsets_all[np.asarray(mask.to_numpy(zero_copy_only=False), dtype=bool)]
            table = table.filter(mask)
    if table.num_rows == 0:
        which = f" of organisation {organisation}" if organisation is not None else ""
        raise ReplayInputError(_source(reviews), f"no reviews{which}: nothing to build a "
                               "store from (the store is left as it is)")
    init_table: pa.Table | None = None
    if initial_scores is not None:
        init_table = (initial_scores.table if hasattr(initial_scores, "table")
                      else initial_scores)
    orgs = _organisations(table)
    if init_table is not None:
        has_org = getattr(initial_scores, "has_organisation", True)
        if not has_org or set(_organisations(init_table)) <= {""}:
            if len(orgs) > 1:
                raise UsageError("the initial scores have no organisation_id column but the "
                                 "reviews hold several organisations; add the column")
            init_table = init_table.set_column(
                init_table.column_names.index("organisation_id"), "organisation_id",
                pa.array([orgs[0]] * init_table.num_rows, pa.string()))
        if organisation is not None:
            init_table = _of(init_table, organisation)
        init_table = init_table.select(["organisation_id", "to_member_id", "date",
                                        *DIMENSIONS])
    return table, offsets_all, init_table, orgs, organisation


def export(target: str | os.PathLike[str], reviews: Any, initial_scores: Any = None, *,
           fmt: str | None = None, bounds: Mapping[str, float] | None = None,
           threshold: float | None = None, keep_file_order: bool | None = None,
           rank_by: str | None = None, max_comparisons: int | None = None,
           exploded: bool | None = None, organisation: str | None = None,
           executor: Any = None, progress: ProgressFn | None = None,
           checked: bool = False, pending: Any = None,
           before_commit: Callable[[Any, RunReport], None] | None = None) -> RunReport:
    """One whole replay written as a CSV or Parquet export (see :mod:`velkor_replay.exports`).

    No store is read or written; the export is all or nothing. Arguments as
    for :func:`run`.
    """
    from ..exports import Export

    table, _, init_table, orgs, organisation = _prepare(reviews, initial_scores, organisation)
    rows = {**_settings_rows(Settings(), False),
            **_given_rows(bounds, threshold, keep_file_order, rank_by, exploded)}
    max_cmp = DEFAULT_MAX_COMPARISONS if max_comparisons is None else max_comparisons
    settings, with_exploded = _settings_from_rows(rows, max_cmp, stored=False)
    report = RunReport(os.fspath(target), "create", settings, with_exploded, created=True)

    def task_of(org: str) -> Task:
        # The organisation's review columns as the input holds them (for one
        # organisation the input's own memory: the replay reads ids of any width).
        part = (table if len(orgs) == 1 else _of(table, org)).select(list(_REVIEW_FIELDS))
        init = _of(init_table, org) if init_table is not None else None
        return Task(part, OrgState.start(org, settings, init), settings, with_exploded,
                    _source(reviews))

    for org in orgs:
        part = task_of(org).reviews
        check_comparisons(part, settings, source=_source(reviews), organisation_id=org)
        report.organisations[org] = OrgReport(org, new=part.num_rows,
                                              from_date=pc.min(part.column("date")).as_py())
        del part
    info = {"settings": _settings_rows(settings, with_exploded)}
    with Export(target, fmt, exploded=with_exploded,
                with_organisation=bool(getattr(reviews, "has_organisation", True)),
                info=info, checked=checked, pending=pending) as ex:
        sink = ex.sink()
        if executor is not None:
            outputs = executor.run([task_of(org) for org in orgs])
            done = ((o.organisation_id, o.summary, o.members, o) for o in outputs)
        else:
            # One organisation's task at a time: only its reviews' copy is held.
            done = ((org, *_run_one(task_of(org), sink, progress), None) for org in orgs)
        for org, summary, members, output in done:
            if output is not None:
                output.feed(sink)
            sink.flush()
            members = _rank(conform("velkor_members", members, org), settings.rank_by)
            sink.members(members)
            report.organisations[org].summary = summary
            report.organisations[org].members = members
        sink.flush()
        release_freed_memory()
        if before_commit is not None:
            before_commit(ex, report)
    report.target = ex.target
    return report


def _run_one(task: Task, sink: Any, progress: ProgressFn | None) -> tuple[OrgSummary, pa.Table]:
    summary = replay_organisation(task.reviews, task.state, task.settings, sink,
                                  progress=progress, exploded=task.exploded, source=task.source)
    return summary, summary.members


def run(target: str | os.PathLike[str], reviews: Any, initial_scores: Any = None, *,
        mode: str = "create", replace_changed: bool = False,
        bounds: Mapping[str, float] | None = None, threshold: float | None = None,
        keep_file_order: bool | None = None, rank_by: str | None = None,
        max_comparisons: int | None = None, exploded: bool | None = None,
        organisation: str | None = None, schema: str | None = None,
        wait: float | None = None, executor: Any = None,
        progress: ProgressFn | None = None,
        on_open: Callable[[Backend], None] | None = None,
        before_commit: Callable[[Backend, RunReport], None] | None = None) -> RunReport:
    """Build (``mode="create"``/``"replace"``) or extend (``"append"``) the store at ``target``.

    ``reviews`` is a checked review table (``inputs.ReviewTable`` or a
    ``pyarrow.Table`` of the canonical columns); ``initial_scores`` a checked
    score table or None. Settings left None are the defaults for a new store
    and the stored ones for an existing store; a given setting that differs
    from the stored one is a :class:`UsageError` naming it and both values.
    ``executor`` (from :mod:`velkor_replay.parallel`) runs the organisations
    elsewhere; ``progress`` is called after every date. ``before_commit(backend,
    report)`` runs inside the transaction once everything is written (it sees the
    new rows; an exception from it rolls the run back).
    """
    if mode not in MODES:
        raise UsageError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
    if replace_changed and mode == "create":
        mode = "append"
    table, offsets_all, init_table, orgs, organisation = _prepare(reviews, initial_scores,
                                                                  organisation)
    given = _given_rows(bounds, threshold, keep_file_order, rank_by, exploded)
    max_cmp = DEFAULT_MAX_COMPARISONS if max_comparisons is None else max_comparisons

    backend = open_store(target, schema=schema, wait=wait)
    with backend.session():
        if on_open is not None:
            on_open(backend)
        with backend.transaction():
            report = _run_locked(backend, table, offsets_all, reviews, init_table, orgs, mode,
                                 replace_changed, given, max_cmp, organisation, executor,
                                 progress)
            # What the replay used, handed back before the store finishes its writes.
            release_freed_memory()
            if before_commit is not None:
                before_commit(backend, report)
        return report


def _run_locked(backend: Backend, table: pa.Table, offsets_all: np.ndarray, reviews: Any,
                init_table: pa.Table | None, orgs: list[str], mode: str, replace_changed: bool,
                given: dict[str, str], max_cmp: int, organisation: str | None,
                executor: Any, progress: ProgressFn | None) -> RunReport:
    display = backend.display_target
    present = backend.tables()
    ours = present & set(TABLES)
    is_store = "velkor_meta" in present
    if not is_store and ours:
        raise UsageError(f"{display}: holds table(s) {', '.join(sorted(ours))} that are not "
                         "part of a velkor store; the tool does not touch tables it did not "
                         "create")
    stored_rows: dict[str, str] = {}
    if is_store:
        meta = backend.read("velkor_meta", organisation="")
        info = dict(zip(meta.column("key").to_pylist(), meta.column("value").to_pylist()))
        version = info.get("schema_version")
        if version == "1" and "velkor_trend_state" in present:
            raise UsageError(f"{display}: holds a table velkor_trend_state that is not part "
                             "of a velkor store of schema version 1; the tool does not touch "
                             "tables it did not create")
        if version not in ("1", str(SCHEMA_VERSION)):
            raise StoreError(f"{display}: the store has schema version {version}, this "
                             f"velkor reads version {SCHEMA_VERSION} (and upgrades version 1)")
        srows = backend.read("velkor_settings", organisation="")
        stored_rows = dict(zip(srows.column("key").to_pylist(), srows.column("value").to_pylist()))
        if mode == "create":
            raise UsageError(f"{display}: already holds a velkor store; give --append to add "
                             "the reviews to it or --replace to build it afresh")
    fresh = not is_store
    replace_part = False
    if is_store and mode == "replace" and "velkor_trend_state" not in present:
        _upgrade_from_1(backend)
    if is_store and mode == "replace":
        others = []
        if organisation is not None:
            stored_orgs = backend.read("velkor_members", columns=["organisation_id"])
            dates_orgs = backend.read("velkor_dates", columns=["organisation_id"])
            others = sorted(set(stored_orgs.column(0).to_pylist())
                            | set(dates_orgs.column(0).to_pylist()) - {organisation})
        if others:
            # Only this organisation's part is rebuilt; the store's settings hold.
            replace_part = True
            for name in TABLES:
                if name not in ("velkor_meta", "velkor_settings"):
                    backend.delete(name, organisation=organisation)
        else:
            backend.drop_tables()
            fresh = True

    if fresh:
        rows = {**_settings_rows(Settings(), False), **given}
        settings, exploded = _settings_from_rows(rows, max_cmp, stored=False)
        backend.create_tables()
        backend.append("velkor_meta", pa.table({
            "organisation_id": ["", ""], "key": ["schema_version", "velkor_version"],
            "value": [str(SCHEMA_VERSION), _velkor_version()]}))
        srows = _settings_rows(settings, exploded)
        backend.append("velkor_settings", pa.table({
            "organisation_id": [""] * len(srows), "key": list(srows),
            "value": list(srows.values())}))
    else:
        for key, value in given.items():
            old = stored_rows.get(key)
            if old is not None and old != value:
                raise UsageError(
                    f"{_SETTING_NAMES[key]} {_show(key, value)} differs from the store's "
                    f"{_show(key, old)} ({display}); leave it out to use the stored setting, "
                    "or give --replace to build the store afresh")
        settings, exploded = _settings_from_rows(stored_rows, max_cmp)
    report = RunReport(display, mode, settings, exploded, created=fresh and not replace_part)

    # Initial scores: stored once per organisation, then fixed.
    init_by_org: dict[str, pa.Table] = {}
    if init_table is not None:
        for org in _organisations(init_table):
            given_init = _of(init_table, org)
            stored_init = None if fresh else backend.read("velkor_initial_scores",
                                                          organisation=org)
            if stored_init is not None and stored_init.num_rows:
                if not _same_initial(given_init, stored_init):
                    who = f" of organisation {org}" if org else ""
                    raise UsageError(f"the initial scores{who} differ from those stored in "
                                     f"{display}; leave --initial-scores out to use the stored "
                                     "ones, or give --replace to build the store afresh")
            elif not fresh and backend.max("velkor_dates", "date", organisation=org) is not None:
                who = f" for organisation {org}" if org else ""
                raise UsageError(f"{display} was built without initial scores{who}; they "
                                 "cannot be added later (give --replace to build it afresh)")
            else:
                backend.append("velkor_initial_scores", given_init)
    for org in orgs:
        init = backend.read("velkor_initial_scores", organisation=org)
        init_by_org[org] = init

    # Match, delete and rebuild the state, organisation by organisation.
    org_col = table.column("organisation_id")

    def planned(org: str) -> tuple[_Plan | None, pa.Table]:
        if len(orgs) == 1:
            # One organisation: its rows are the whole table (no copy of it to hold).
            rows_of, offsets = table, offsets_all
        else:
            mask = pc.equal(org_col, org)
            rows_of = table.filter(mask)
            offsets = offsets_all[np.asarray(mask.to_numpy(zero_copy_only=False), dtype=bool)]
        plan = _plan(backend, org, rows_of, offsets, reviews, settings, replace_changed,
                     fresh, init_by_org.get(org))
        report.organisations[org] = plan.report
        if plan.reviews is None:
            return None, rows_of
        return plan, rows_of

    def plan_of(org: str) -> _Plan | None:
        # A task is refused before it is sent (a replay in this process checks the
        # comparisons itself, before its first date).
        plan = planned(org)[0]
        if plan is not None:
            assert plan.reviews is not None
            check_comparisons(plan.reviews, settings, source=_source(reviews),
                              organisation_id=org)
        return plan

    if executor is not None:
        # Largest input first (the tasks' sizes are known only once planned); the
        # report keeps the organisations in their sorted order.
        for org in orgs:
            report.organisations[org] = OrgReport(org)
        counts = pc.value_counts(org_col)
        size = dict(zip(counts.field("values").to_pylist(), counts.field("counts").to_pylist()))
        by_size = sorted(orgs, key=lambda o: (-size.get(o, 0), o))
        _run_on(executor, backend, by_size, plan_of, settings, exploded, _source(reviews))
        return report

    # One organisation after the other: planned, its reviews written, replayed; only
    # the reviews it passes are held, and only while it is replayed.
    sink = StoreSink(backend, exploded)
    done: list[tuple[_Plan, OrgSummary]] = []
    for org in orgs:
        plan, rows_of = planned(org)
        if plan is None:
            continue
        plan.write()
        passing, plan.reviews = plan.reviews, None
        assert passing is not None and plan.state is not None
        if plan.report.new == rows_of.num_rows == passing.num_rows:
            # Every input row is new and no stored review is passed again: the
            # reviews to pass are the input's rows, in their order. Their own
            # columns are passed (the replay reads ids of any width), so that the
            # copy made for the store is not held through the replay.
            passing = rows_of.select(list(_REVIEW_FIELDS))
        del rows_of
        summary = replay_organisation(passing, plan.state, settings, sink, progress=progress,
                                      exploded=exploded, source=_source(reviews))
        del passing
        done.append((plan, summary))
    if not done:
        return report
    release_freed_memory()   # what the replays used, before the last rows go in
    sink.flush()
    for plan, summary in done:
        _write_members(backend, plan, summary, summary.members, settings)
    return report


def _write_members(backend: Backend, plan: _Plan, summary: OrgSummary, members: pa.Table,
                   settings: Settings) -> None:
    table_m = _members_after(backend, plan, members, settings, plan.new_org)
    backend.delete("velkor_members", organisation=plan.organisation_id)
    backend.append("velkor_members", table_m)
    _write_trends(backend, plan, summary)
    plan.report.summary = summary
    plan.report.members = table_m


def _run_on(executor: Any, backend: Backend, orgs: list[str],
            plan_of: Callable[[str], _Plan | None], settings: Settings, exploded: bool,
            source: str) -> None:
    """The organisations replayed by ``executor``; the client writes as the results come.

    Each organisation's task is submitted as soon as it is planned (largest
    input first), so that the workers replay while the client matches the
    next ones; the new reviews are written once every task is out, while
    the workers work. Each result is then written whole, in bulk: one append
    per table and organisation.
    """
    plans: dict[str, _Plan] = {}

    def tasks() -> Any:
        for org in orgs:
            plan = plan_of(org)
            if plan is None:
                continue
            plans[org] = plan
            yield Task(plan.reviews, plan.state, settings, exploded, source)  # type: ignore[arg-type]

    outputs = executor.run(tasks(), in_order=True)
    try:
        for plan in plans.values():
            plan.write()
        for output in outputs:
            plan = plans[output.organisation_id]
            _write_output(backend, output, exploded)
            _write_members(backend, plan, output.summary, output.members, settings)
    finally:
        # A failed write stops the tasks that are left.
        close = getattr(outputs, "close", None)
        if close is not None:
            close()


def _write_output(backend: Backend, output: Any, exploded: bool) -> None:
    """One organisation's results from a worker, in one append per table."""
    org = output.organisation_id
    parts = [("velkor_scores", output.scores), ("velkor_changes", output.changes),
             ("velkor_dates", output.dates)]
    if exploded and output.exploded is not None:
        parts.append(("velkor_exploded_rows", output.exploded))
    for name, data in parts:
        if data is not None and data.num_rows:
            backend.append(name, conform(name, data, org))


def _same_initial(given: pa.Table, stored: pa.Table) -> bool:
    def rows(t: pa.Table) -> list[tuple[Any, ...]]:
        t = t.sort_by([("to_member_id", "ascending")])
        cols = [t.column(n).to_pylist() for n in ("to_member_id", "date", *DIMENSIONS)]
        return [(m, d, *map(_bits, v)) for m, d, *v in zip(*cols)]
    return rows(given) == rows(stored)


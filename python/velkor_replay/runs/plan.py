"""Deciding what a run must do to each organisation, before anything is written.

The input's reviews are matched with the stored ones: new, already stored
(skipped) or stored with other values (an error, or replaced with
``replace_changed``). The earliest date D of the new and changed reviews is
where the replay starts; the stored reviews of D and later are passed again,
then the new ones, from the organisation's state before D.
"""

from __future__ import annotations

import datetime as dt
import itertools
import struct
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ..errors import ReplayInputError, StoreError, UsageError
from ..layout import (
    BOUND_NAMES,
    DIMENSIONS,
    REVIEW_FIELDS,
)
from ..replay import (
    OrgState,
    Settings,
)
from ..store._base import Backend
from .check import check_organisation
from .outcome import OrgReport
from .settings import setting_text
from .state import state_from_members

_REVIEW_VALUES = ("cycle", "content_type_id", "from_member_id", "to_member_id",
                  "skill", "teamwork", "aggregate")


def _bits(x: float) -> bytes:
    return struct.pack("<d", x)


def _same_value(a: Any, b: Any) -> bool:
    if isinstance(a, float) or isinstance(b, float):
        return _bits(float(a)) == _bits(float(b))
    return bool(a == b)


def _key_rows(table: pa.Table) -> list[tuple[Any, ...]]:
    cols = [table.column(n).to_pylist() for n in ("date", "id")]
    return list(zip(*cols))


def organisations_of(table: pa.Table) -> list[str]:
    if table.num_rows == 0:
        return []
    return sorted(pc.unique(table.column("organisation_id")).to_pylist())


def of_organisation(table: pa.Table, organisation: str) -> pa.Table:
    return table.filter(pc.equal(table.column("organisation_id"), organisation))


def _review_fields(table: pa.Table) -> pa.Table:
    """The review columns the replay reads, ids as int64 (stored and new alike)."""
    arrays = []
    for name in REVIEW_FIELDS:
        col = table.column(name)
        if name in ("content_type_id", "from_member_id", "to_member_id", "id"):
            col = col.cast(pa.int64())
        arrays.append(col)
    return pa.Table.from_arrays(arrays, names=list(REVIEW_FIELDS))


def _where(reviews: Any, i: int) -> str:
    where = getattr(reviews, "where", None)
    if callable(where):
        return str(where(i))
    return f"{getattr(reviews, 'source', 'input')}: row {i + 1}"


def source_of(reviews: Any) -> str:
    return str(getattr(reviews, "source", "input"))


@dataclass
class Plan:
    """What a run must do to one organisation, decided before anything is written.

    ``report`` counts its new, skipped and replaced reviews and the date the
    replay starts from; ``reviews`` (None: nothing to replay) are the reviews
    to pass (the stored ones of that date and later, then the new ones) and
    ``state`` the organisation's state before that date. The run then writes,
    in this order (:func:`velkor_replay.runs.store_run.write_plan`): the stored
    reviews of ``report.from_date`` and later replaced by ``rewrite`` (changed
    reviews keep their ``seq``), the ``added`` reviews numbered from
    ``next_seq``, and the deletion of the outputs of ``clear_from`` and later.
    The state is read before any of that, so on a cluster those writes wait
    until the task has been submitted.
    """

    organisation_id: str
    report: OrgReport
    reviews: pa.Table | None = None      # the reviews to pass (stored >= D, then new)
    state: OrgState | None = None
    candidates: set[int] = field(default_factory=set)
    new_org: bool = True                 # nothing of it stored before: its members table is whole
    rewrite: pa.Table | None = None      # velkor_reviews of D and later, changed ones replaced
    added: pa.Table | None = None        # the new reviews' fields, stored after the others
    next_seq: int = 1                    # the seq of the first added review
    clear_from: dt.date | None = None    # the outputs of this date and later are deleted
    rewrite_from: dt.date | None = None  # rewrite replaces the reviews of this date and later
                                         # (None: of report.from_date and later)
    emptied: bool = False                # no review of the organisation is left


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
        diffs = [f"{name} {setting_text(new_values[j][i])} (stored {setting_text(stored_values[j][k])})"
                 for j, name in enumerate(_REVIEW_VALUES)
                 if not _same_value(new_values[j][i], stored_values[j][k])]
        if not diffs:
            report.skipped += 1
            continue
        if not replace_changed:
            who = f" of organisation {org}" if org else ""
            raise ReplayInputError(
                source_of(reviews),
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


def plan_organisation(backend: Backend | None, org: str, new: pa.Table, offsets: np.ndarray,
          reviews: Any, settings: Settings, replace_changed: bool, fresh_store: bool,
          initial: pa.Table | None, *, decide_only: bool = False) -> Plan:
    """What a run must do to ``org`` (see :class:`Plan`).

    ``decide_only`` (a dry run): only the report is made (new, skipped and
    replaced reviews, the date to replay from); nothing else is read. Nothing
    of a ``fresh_store`` is read at all (``backend`` may then be None).
    """
    report = OrgReport(org, settings=settings)
    plan = Plan(org, report)
    last = None if fresh_store or backend is None else backend.max("velkor_dates", "date",
                                                                    organisation=org)
    plan.new_org = last is None
    if last is None:
        fresh_rows = list(range(new.num_rows))
        changed: dict[int, int] = {}
        stored = None
        if not fresh_store and backend is not None:
            fresh_rows, changed, stored = _match(backend, org, new, reviews, offsets,
                                                 replace_changed, report)
    else:
        assert backend is not None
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
    if decide_only:
        return plan
    assert backend is not None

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
            # The changed reviews keep their seq: the reviews of D and later are rewritten.
            plan.rewrite = again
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
        plan.added = fields
        plan.next_seq = next_seq
    passing = pa.concat_tables(passed_parts) if len(passed_parts) > 1 else passed_parts[0]
    candidates.update(pc.unique(passing.column("to_member_id")).to_pylist())
    plan.reviews = passing
    plan.candidates = candidates

    # What the state is rebuilt from, held to the store's own history first.
    all_members = None
    if not fresh_store:
        all_members = (backend.read("velkor_members", organisation=org) if last is not None
                       else None)
        touched = candidates | set(pc.unique(passing.column("from_member_id")).to_pylist())
        check_organisation(backend, org, target=backend.display_target, settings=settings,
                           last=cast(dt.date | None, last), start=start, touched=touched,
                           members=all_members if all_members is not None
                           else backend.read("velkor_members", organisation=org),
                           initial=initial)

    # The state as it stood before D.
    if last is None:
        state = OrgState.start(org, settings, initial)
    elif start > last:
        # The weekly case: the members table is the state before D.
        assert all_members is not None
        members = all_members.select(["to_member_id", "date", *DIMENSIONS])
        state = state_from_members(backend, org, bounds_before(backend, org, start, settings),
                                   initial, members, candidates)
    else:
        state = state_before(backend, org, start, settings, initial, candidates)
        plan.clear_from = start
    plan.state = state
    return plan


def bounds_before(backend: Backend, org: str, start: dt.date, settings: Settings
                  ) -> dict[str, float]:
    """The engine's bounds after the last processed date before ``start`` (the settings'
    bounds when there is none)."""
    before = backend.latest("velkor_dates", organisation=org, before=start,
                            columns=["date", *BOUND_NAMES])
    if before.num_rows:
        return {b: before.column(b)[before.num_rows - 1].as_py() for b in BOUND_NAMES}
    return dict(settings.bounds)


def state_before(backend: Backend, org: str, start: dt.date, settings: Settings,
                 initial: pa.Table | None, candidates: set[int]) -> OrgState:
    """The organisation's state before ``start``, a date that the store has processed or
    passed: every member's last stored score before ``start`` (else its initial score).

    The ``candidates`` (the members the replay from ``start`` can update) come from
    their score rows before it, series and all, for their trend averages. Every other
    member has no score row of ``start`` or later (only a reviewed member is updated),
    so its row of the members table is its last score before ``start`` or its initial
    score; it stands as that row has it, whatever its initial score was, and weighs
    with it where it reviews."""
    bounds = bounds_before(backend, org, start, settings)
    members = backend.read("velkor_members", organisation=org,
                           columns=["to_member_id", "date", *DIMENSIONS])
    scores = backend.read("velkor_scores", organisation=org, before=start,
                          members=candidates,
                          columns=["date", "to_member_id", *DIMENSIONS])
    state = OrgState.from_outputs(org, settings, bounds, initial, scores)
    kept = [members.column(n).to_pylist()
            for n in ("to_member_id", "date", *DIMENSIONS)]
    for m, d, s, t, a in zip(*kept):
        if m not in candidates:
            state.records[m] = (d, s, t, a)
            # Not updated by the replay: no series (nor trend averages) to carry.
            state.series.pop(m, None)
    return state


def prepare(reviews: Any, initial_scores: Any, organisation: str | None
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
        raise ReplayInputError(source_of(reviews), f"no reviews{which}: nothing to build a "
                               "store from (the store is left as it is)")
    init_table: pa.Table | None = None
    if initial_scores is not None:
        init_table = (initial_scores.table if hasattr(initial_scores, "table")
                      else initial_scores)
    orgs = organisations_of(table)
    if init_table is not None:
        has_org = getattr(initial_scores, "has_organisation", True)
        if not has_org or (set(organisations_of(init_table)) <= {""} and "" not in orgs):
            if len(orgs) > 1:
                raise UsageError("the initial scores have no organisation_id column but the "
                                 "reviews hold several organisations; add the column")
            init_table = init_table.set_column(
                init_table.column_names.index("organisation_id"), "organisation_id",
                pa.array([orgs[0]] * init_table.num_rows, pa.string()))
        if organisation is not None:
            init_table = of_organisation(init_table, organisation)
        init_table = init_table.select(["organisation_id", "to_member_id", "date",
                                        *DIMENSIONS])
    return table, offsets_all, init_table, orgs, organisation


def same_initial(given: pa.Table, stored: pa.Table) -> bool:
    def rows(t: pa.Table) -> list[tuple[Any, ...]]:
        t = t.sort_by([("to_member_id", "ascending")])
        cols = [t.column(n).to_pylist() for n in ("to_member_id", "date", *DIMENSIONS)]
        return [(m, d, *map(_bits, v)) for m, d, *v in zip(*cols)]
    return rows(given) == rows(stored)

"""One run against a score store: the plan of each organisation carried out.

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

import os
from collections.abc import Callable, Mapping
from typing import Any, cast

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .._memory import release_freed_memory
from ..errors import DamagedStoreError, StoreError, UsageError
from ..layout import (
    DEFAULT_MAX_COMPARISONS,
    REVIEW_FIELDS,
)
from ..replay import (
    OrgSummary,
    ProgressFn,
    Settings,
    Task,
    TrendCarry,
    check_comparisons,
    replay_organisation,
)
from ..store import open_store, store_path
from ..store._base import SCHEMA_VERSION, TABLES, Backend, command_target, conform
from .check import REBUILD_HINT
from .outcome import OrgReport, RunReport
from .plan import (
    Plan,
    of_organisation,
    organisations_of,
    plan_organisation,
    prepare,
    same_initial,
    source_of,
)
from .settings import (
    ORGANISATION_SETTINGS,
    SETTING_NAMES,
    StoredSettings,
    check_rating_scale,
    given_rows,
    own_rows,
    settings_from_rows,
    settings_rows,
    shown_setting,
)
from .selfcheck import check_written
from .sink import OUTPUT_TABLES, StoreSink
from .staged import StagedTask, output_parts
from .versions import check_version, stamp, store_info, upgrade

MODES = ("create", "append", "replace")




def ranked_members(members: pa.Table, rank_by: str) -> pa.Table:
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


def _write_trends(backend: Backend, plan: Plan, summary: OrgSummary) -> None:
    """The trend averages after the run of the members it could update (all of a new
    organisation's); every other member's row stays as it is, its series unchanged."""
    org = plan.organisation_id
    if "velkor_trend_state" not in backend.tables():
        upgrade(backend, 1)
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


def _members_after(backend: Backend, plan: Plan, members: pa.Table, settings: Settings,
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
    return ranked_members(part, settings.rank_by)


def run(target: str | os.PathLike[str], reviews: Any, initial_scores: Any = None, *,
        mode: str = "create", replace_changed: bool = False,
        bounds: Mapping[str, float] | None = None, threshold: float | None = None,
        keep_file_order: bool | None = None, rank_by: str | None = None,
        max_comparisons: int | None = None, exploded: bool | None = None,
        organisation: str | None = None, schema: str | None = None,
        wait: float | None = None, executor: Any = None,
        progress: ProgressFn | None = None, dry_run: bool = False,
        rating_scale: tuple[float, float] | None = None,
        own_settings: Mapping[str, Mapping[str, str]] | None = None,
        source: str | None = None,
        on_open: Callable[[Backend], None] | None = None,
        before_commit: Callable[[Backend, RunReport], None] | None = None,
        allow_drop: bool = True) -> RunReport:
    """Build (``mode="create"``/``"replace"``) or extend (``"append"``) the store at ``target``.

    ``reviews`` is a checked review table (``inputs.ReviewTable`` or a
    ``pyarrow.Table`` of the canonical columns); ``initial_scores`` a checked
    score table or None. Settings left None are the defaults for a new store
    and the stored ones for an existing store. A given setting that differs
    from an organisation's stored one is a :class:`UsageError` naming it and
    both values; an organisation new to the store may bring bounds and a
    threshold of its own (the store keeps them as its own rows of
    ``velkor_settings``), while the other settings are the whole store's.
    ``own_settings`` (organisation -> setting rows) gives organisations of a
    new store settings of their own; ``source`` names the store the reviews
    come from (a rebuild: the target must then hold no store). ``executor`` (from
    :mod:`velkor_replay.parallel`) runs the organisations elsewhere;
    ``progress`` is called after every date. ``dry_run``: the run is decided
    (what is new, skipped, replaced, from which date it would replay, and every
    refusal) from one read-only snapshot of the store, but nothing is written,
    and a new SQLite file is not even made.
    ``before_commit(backend, report)`` runs inside the transaction once
    everything is written (it sees the new rows; an exception from it rolls the
    run back; not called on a dry run).

    ``mode="append"`` needs a store at ``target`` (a :class:`UsageError` naming
    the stores nearby otherwise: a first build is ``"create"``); an input
    without an organisation column (``has_organisation`` false) is refused
    when the store holds named organisations, unless ``organisation`` says
    which one it is. ``allow_drop=False`` refuses ``"replace"`` when the store
    holds reviews that the input does not bring (saying how many).
    """
    if mode not in MODES:
        raise UsageError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
    if replace_changed and mode == "create":
        mode = "append"
    table, offsets_all, init_table, orgs, organisation = prepare(reviews, initial_scores,
                                                                  organisation)
    given = given_rows(bounds, threshold, keep_file_order, rank_by, exploded, rating_scale)
    max_cmp = DEFAULT_MAX_COMPARISONS if max_comparisons is None else max_comparisons
    args = (table, offsets_all, reviews, init_table, orgs, mode, replace_changed, given, max_cmp,
            organisation, executor, progress, dry_run, own_settings, source, allow_drop)

    if dry_run and schema is None and _absent_file(target):
        # Nothing is made for a dry run: a new file's run is decided without opening it.
        return _run_locked(None, os.fspath(target), *args)
    backend = open_store(target, schema=schema, wait=wait)
    with backend.session():
        if on_open is not None:
            on_open(backend)
        # A dry run reads one snapshot, writing nothing and taking no run's lock.
        with backend.reading() if dry_run else backend.transaction():
            report = _run_locked(backend, backend.display_target, *args)
            if not dry_run:
                # What the replay used, handed back before the store finishes its writes.
                release_freed_memory()
                check_written(backend, report)
                if before_commit is not None:
                    before_commit(backend, report)
        return report


def _absent_file(target: str | os.PathLike[str]) -> bool:
    """Whether ``target`` is a store's file that does not exist, in a folder that does."""
    try:
        path = store_path(target)
    except UsageError:
        return False
    return (path is not None and not os.path.lexists(path)
            and os.path.isdir(os.path.dirname(os.path.abspath(path))))


def stored_counts(backend: Backend, orgs: list[str]) -> dict[str, int]:
    """How many reviews the store holds of each organisation (their ``seq`` run from 1)."""
    return {org: int(cast(int, backend.max("velkor_reviews", "seq", organisation=org) or 0))
            for org in orgs}


def stored_organisations(backend: Backend) -> list[str]:
    """The organisations of the store with processed dates, sorted."""
    return sorted(set(backend.read("velkor_dates", columns=["organisation_id"])
                      .column(0).to_pylist()))


def _listed(names: list[str], limit: int = 10) -> str:
    shown = ", ".join(repr(n) if not n or n.strip() != n or "," in n else n
                      for n in names[:limit])
    if len(names) > limit:
        shown += f", ... ({len(names) - limit} more)"
    return shown


def _no_store_message(backend: Backend | None, display: str) -> str:
    """Why an append to a target without a store is refused, and what is there instead
    (``backend`` None: a dry run on a file that does not exist)."""
    if backend is None:
        from ..store import store_kind, store_path

        path = store_path(display) or display
        if store_kind(display) == "duckdb":
            from ..store.duckdb import DuckDBBackend

            backend = DuckDBBackend.beside(path)
        else:
            from ..store.sqlite import SQLiteBackend

            backend = SQLiteBackend.beside(path)
        missing = " (the file does not exist)"
    else:
        missing = " (the file does not exist)" if getattr(backend, "created", False) else ""
    nearby = backend.nearby()
    text = (f"{display}: holds no velkor store to append to{missing}; a first build is a run "
            "without --append")
    kind = getattr(backend, "nearby_kind", "stores nearby")
    if nearby:
        text += f"; {kind}: {_listed(nearby, 5)}"
    else:
        text += f"; {kind}: none"
    return text


def _refuse_unnamed_organisation(backend: Backend, reviews: Any) -> None:
    """An input without an organisation column added to a store of named organisations
    would make an organisation "" of its own: refused, naming the store's organisations."""
    named = [o for o in stored_organisations(backend) if o != ""]
    if not named:
        return
    raise UsageError(
        f"{source_of(reviews)}: has no organisation_id column, but {backend.display_target} "
        f"holds the organisations {_listed(named)}; give --organisation ID to add the "
        "reviews to one of them (or add the column to the input)")


def _refuse_dropping_reviews(backend: Backend, table: pa.Table, organisation: str | None) -> None:
    """--replace that would drop stored reviews the input does not bring needs --yes."""
    keys = ["organisation_id", "date", "id"]
    stored = backend.read("velkor_reviews", organisation=organisation, columns=keys)
    if stored.num_rows == 0:
        return
    given = pa.table({"organisation_id": table.column("organisation_id"),
                      "date": table.column("date"),
                      "id": table.column("id").cast(pa.int64())})
    dropped = stored.join(given, keys=keys, join_type="left anti").num_rows
    if dropped == 0:
        return
    whose = f" of organisation {organisation}" if organisation else ""
    raise UsageError(
        f"{backend.display_target}: --replace would drop {dropped:,} of the {stored.num_rows:,} "
        f"reviews{whose} the store holds, which this input ({table.num_rows:,} reviews) does "
        "not bring; give --append to add the input's reviews to the store instead, or --yes "
        "with --replace to drop them")


def open_checked(backend: Backend | None, display: str, *, writing: bool = False
                 ) -> tuple[bool, int, StoredSettings]:
    """Whether the target holds a store, its schema version and its settings.

    Refuses tables of the store's names that a store did not make, and a store
    of a schema version this tool does not read (naming both versions). ``writing``
    (a run that would change the store): a store whose files the database finds
    damaged (SQLite's quick_check) is refused as a :class:`DamagedStoreError`.
    """
    if backend is None:
        return False, SCHEMA_VERSION, StoredSettings({})
    present = backend.tables()
    ours = present & set(TABLES)
    if "velkor_meta" not in present:
        if ours:
            raise UsageError(f"{display}: holds table(s) {', '.join(sorted(ours))} that are "
                             "not part of a velkor store; the tool does not touch tables it "
                             "did not create")
        return False, SCHEMA_VERSION, StoredSettings({})
    info = store_info(backend)
    if info.get("schema_version") == "1" and "velkor_trend_state" in present:
        raise UsageError(f"{display}: holds a table velkor_trend_state that is not part "
                         "of a velkor store of schema version 1; the tool does not touch "
                         "tables it did not create")
    version = check_version(info, display)
    if writing:
        found = backend.damage()
        if found:
            more = f" (and {len(found) - 1} more)" if len(found) > 1 else ""
            raise DamagedStoreError(
                f"{display}: the database's own check finds it damaged: {found[0]}{more}; "
                + REBUILD_HINT.format(command=command_target(backend)))
    return True, version, StoredSettings.from_table(backend.read("velkor_settings"), display)


def _differs(key: str, value: str, old: str, org: str, display: str, several: bool) -> UsageError:
    who = f" for organisation {org}" if org or several else ""
    return UsageError(
        f"{SETTING_NAMES[key]} {shown_setting(key, value)} differs from the store's "
        f"{shown_setting(key, old)}{who} ({display}); leave {SETTING_NAMES[key]} out to keep "
        "the store's setting, or rebuild the store with the new one into a new store, which "
        "leaves this one as it is (velkor-replay rebuild STORE -o NEW ...); --replace would "
        "rebuild this store from this input alone")


def _run_locked(backend: Backend | None, display: str, table: pa.Table, offsets_all: np.ndarray,
                reviews: Any, init_table: pa.Table | None, orgs: list[str], mode: str,
                replace_changed: bool, given: dict[str, str], max_cmp: int,
                organisation: str | None, executor: Any, progress: ProgressFn | None,
                dry_run: bool, own_settings: Mapping[str, Mapping[str, str]] | None,
                source: str | None, allow_drop: bool = True) -> RunReport:
    is_store, version, stored = open_checked(backend, display, writing=True)
    if is_store and source is not None:
        raise UsageError(f"{display}: already holds a velkor store; a rebuild makes a new "
                         f"store: give a target that holds none ({source} is left as it is)")
    if is_store and mode == "create":
        raise UsageError(f"{display}: already holds a velkor store; give --append to add "
                         "the reviews to it, or --replace to build it afresh from this "
                         "input alone (dropping what the store holds)")
    if not is_store and mode == "append":
        raise UsageError(_no_store_message(backend, display))
    fresh = not is_store
    if is_store and mode == "append" and organisation is None \
            and getattr(reviews, "has_organisation", True) is False:
        assert backend is not None
        _refuse_unnamed_organisation(backend, reviews)
    if is_store and mode == "replace" and not allow_drop:
        assert backend is not None
        _refuse_dropping_reviews(backend, table, organisation)
    replace_part = False
    dropped: dict[str, int] = {}
    if is_store and mode == "replace":
        assert backend is not None
        others = []
        if organisation is not None:
            others = sorted(set(stored_organisations(backend)) - {organisation})
        if others:
            # Only this organisation's part is rebuilt; the store's settings hold, and
            # the organisation's own are taken anew (from the run's, else the stored).
            replace_part = True
            assert organisation is not None
            dropped = stored_counts(backend, [organisation])
            if not dry_run:
                if version < SCHEMA_VERSION:
                    upgrade(backend, version)
                    version = SCHEMA_VERSION
                for name in TABLES:
                    if name not in ("velkor_meta", "velkor_settings"):
                        backend.delete(name, organisation=organisation)
        else:
            dropped = stored_counts(backend, sorted(set(stored_organisations(backend))
                                                    | set(stored.own)))
            if not dry_run:
                backend.drop_tables()
            fresh = True

    own_now: dict[str, dict[str, str]] = {}    # organisations whose own rows this run writes
    if fresh:
        rows = {**settings_rows(Settings(), False), **given}
        settings, exploded = settings_from_rows(rows, max_cmp, stored=False)
        defaults = settings_rows(settings, exploded)
        stored = StoredSettings(defaults, {org: own_rows(dict(r), defaults)
                                           for org, r in (own_settings or {}).items()})
        for org in stored.own:
            settings_from_rows(stored.of(org), max_cmp, stored=False)   # checked
        if not dry_run:
            assert backend is not None
            if executor is not None:
                backend.prepare_staging()   # (what the workers need committed first)
            backend.create_tables()
            stamp(backend)
            backend.append("velkor_settings", stored.table())
    else:
        assert backend is not None
        # The stored settings are checked first, as strictly as given ones.
        settings, exploded = settings_from_rows(stored.defaults, max_cmp, target=display)
        known = set(stored.own) | {org for org, n in stored_counts(backend, orgs).items() if n}
        several = len(set(stored_organisations(backend)) | set(stored.own)) > 1
        for org in orgs:
            if org in known and not (replace_part and org == organisation):
                for key, value in given.items():
                    old = stored.of(org).get(key)
                    if old is not None and old != value:
                        raise _differs(key, value, old, org, display, several)
                    if old is None and key == "rating_scale":
                        who = f"organisation {org}" if org else "the store"
                        raise UsageError(
                            f"--rating-scale {value}: {who} in {display} holds ratings "
                            "replayed as given, without a rating scale; leave it out, or "
                            "rebuild the store with it into a new one (velkor-replay "
                            "rebuild STORE -o NEW ...)")
                continue
            # An organisation new to the store: its own bounds and threshold may differ
            # from the store's; the other settings are the whole store's.
            for key, value in given.items():
                old = stored.defaults.get(key)
                if key not in ORGANISATION_SETTINGS and old is not None and old != value:
                    raise UsageError(
                        f"{SETTING_NAMES[key]} {shown_setting(key, value)} differs from the "
                        f"store's {shown_setting(key, old)} ({display}); it is a setting of "
                        "the whole store (an organisation may bring only bounds and a "
                        "threshold of its own): leave it out, or rebuild the store with "
                        "other settings into a new one (velkor-replay rebuild STORE -o NEW ...)")
            own = own_rows({**stored.of(org), **given}, stored.defaults)
            settings_from_rows({**stored.defaults, **own}, max_cmp, stored=False)  # checked
            if own != stored.own.get(org, {}):
                own_now[org] = own
        for org, own in own_now.items():
            stored.own[org] = own
            if not own:
                del stored.own[org]
    org_settings = {org: settings_from_rows(stored.of(org), max_cmp, target=display,
                                            organisation=org)[0]
                    if org in stored.own else settings for org in orgs}
    check_rating_scale(table, offsets_all, reviews, org_settings)
    report = RunReport(display, mode, settings, exploded, created=fresh and not replace_part,
                       dry_run=dry_run, source=source)

    # Initial scores: stored once per organisation, then fixed.
    init_by_org: dict[str, pa.Table] = {}
    given_init: dict[str, pa.Table] = {}
    if init_table is not None:
        for org in organisations_of(init_table):
            mine = of_organisation(init_table, org)
            stored_init = None if fresh else backend.read(  # type: ignore[union-attr]
                "velkor_initial_scores", organisation=org)
            if stored_init is not None and stored_init.num_rows:
                if not same_initial(mine, stored_init):
                    who = f" of organisation {org}" if org else ""
                    raise UsageError(f"the initial scores{who} differ from those stored in "
                                     f"{display}; leave --initial-scores out to use the stored "
                                     "ones, or build a new store (another -o) from the whole "
                                     "history with these (--replace would rebuild this store "
                                     "from this input alone)")
            elif not fresh and backend.max(  # type: ignore[union-attr]
                    "velkor_dates", "date", organisation=org) is not None:
                who = f" for organisation {org}" if org else ""
                raise UsageError(f"{display} was built without initial scores{who}; they "
                                 "cannot be added later: leave --initial-scores out to go on "
                                 "without them, or build a new store (another -o) from the "
                                 "whole history with them")
            else:
                given_init[org] = mine
                if not dry_run:
                    backend.append("velkor_initial_scores", mine)  # type: ignore[union-attr]
    for org in orgs:
        if dry_run and (fresh or org in given_init):
            init_by_org[org] = given_init.get(org)
        else:
            init_by_org[org] = backend.read(  # type: ignore[union-attr]
                "velkor_initial_scores", organisation=org)

    # Match, delete and rebuild the state, organisation by organisation.
    org_col = table.column("organisation_id")

    def planned(org: str) -> tuple[Plan | None, pa.Table]:
        if len(orgs) == 1:
            # One organisation: its rows are the whole table (no copy of it to hold).
            rows_of, offsets = table, offsets_all
        else:
            mask = pc.equal(org_col, org)
            rows_of = table.filter(mask)
            offsets = offsets_all[np.asarray(mask.to_numpy(zero_copy_only=False), dtype=bool)]
        plan = plan_organisation(backend, org, rows_of, offsets, reviews, org_settings[org],
                                 replace_changed, fresh or replace_part, init_by_org.get(org),
                                 decide_only=dry_run)
        plan.report.own_settings = dict(stored.own.get(org, {}))
        report.organisations[org] = plan.report
        if plan.reviews is None:
            return None, rows_of
        return plan, rows_of

    if dry_run:
        for org in orgs:
            planned(org)
        _count_dropped(report, dropped)
        return report

    assert backend is not None
    for org, own in own_now.items():
        backend.delete("velkor_settings", organisation=org)
        backend.append("velkor_settings", StoredSettings({}, {org: own}).table())

    def plan_of(org: str) -> Plan | None:
        # A task is refused before it is sent (a replay in this process checks the
        # comparisons itself, before its first date).
        plan = planned(org)[0]
        if plan is not None:
            assert plan.reviews is not None
            check_comparisons(plan.reviews, org_settings[org], source=source_of(reviews),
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
        _run_on(executor, backend, by_size, plan_of, org_settings, exploded, source_of(reviews))
        _count_dropped(report, dropped)
        _finish(backend, report, fresh, version)
        return report

    # One organisation after the other: planned, its reviews written, replayed; only
    # the reviews it passes are held, and only while it is replayed.
    sink = StoreSink(backend, exploded)
    done: list[tuple[Plan, OrgSummary]] = []
    for org in orgs:
        plan, rows_of = planned(org)
        if plan is None:
            continue
        write_plan(backend, plan)
        passing, plan.reviews = plan.reviews, None
        assert passing is not None and plan.state is not None
        if plan.report.new == rows_of.num_rows == passing.num_rows:
            # Every input row is new and no stored review is passed again: the
            # reviews to pass are the input's rows, in their order. Their own
            # columns are passed (the replay reads ids of any width), so that the
            # copy made for the store is not held through the replay.
            passing = rows_of.select(list(REVIEW_FIELDS))
        del rows_of
        summary = replay_organisation(passing, plan.state, org_settings[org], sink,
                                      progress=progress, exploded=exploded,
                                      source=source_of(reviews))
        del passing
        done.append((plan, summary))
    _count_dropped(report, dropped)
    if not done:
        _finish(backend, report, fresh, version)
        return report
    release_freed_memory()   # what the replays used, before the last rows go in
    sink.flush()
    for plan, summary in done:
        _write_members(backend, plan, summary, summary.members, org_settings[plan.organisation_id])
    _finish(backend, report, fresh, version)
    return report


def _count_dropped(report: RunReport, dropped: Mapping[str, int]) -> None:
    """The stored reviews that --replace drops, per organisation."""
    for org, n in dropped.items():
        if n:
            report.organisations.setdefault(org, OrgReport(org)).removed = n


def _finish(backend: Backend, report: RunReport, fresh: bool, version: int) -> None:
    """A run that changed an existing store records this tool's version in it (and brings
    an older store to this schema version); a run that changed nothing leaves it as is."""
    if fresh or not report.changed:
        return
    if version < SCHEMA_VERSION:
        upgrade(backend, version)
    else:
        stamp(backend)


def _write_members(backend: Backend, plan: Plan, summary: OrgSummary, members: pa.Table,
                   settings: Settings) -> None:
    table_m = _members_after(backend, plan, members, settings, plan.new_org)
    backend.delete("velkor_members", organisation=plan.organisation_id)
    backend.append("velkor_members", table_m)
    _write_trends(backend, plan, summary)
    plan.report.summary = summary
    plan.report.members = table_m


def _run_on(executor: Any, backend: Backend, orgs: list[str],
            plan_of: Callable[[str], Plan | None], settings: Mapping[str, Settings],
            exploded: bool, source: str) -> None:
    """The organisations replayed by ``executor``; the client writes as the results come.

    Each organisation's task is submitted as soon as it is planned (largest
    input first), so that the workers replay while the client matches the
    next ones; the new reviews are written once every task is out, while
    the workers work. Each result is then written whole, in bulk: one append
    per table and organisation.
    """
    plans: dict[str, Plan] = {}
    stager = backend.stager()

    def tasks() -> Any:
        for org in orgs:
            plan = plan_of(org)
            if plan is None:
                continue
            plans[org] = plan
            task = Task(plan.reviews, plan.state, settings[org], exploded,  # type: ignore[arg-type]
                        source)
            yield task if stager is None else StagedTask(task, stager, len(plans))

    outputs = executor.run(tasks(), in_order=True)
    try:
        for plan in plans.values():
            write_plan(backend, plan)
        for output in outputs:
            plan = plans[output.organisation_id]
            _write_output(backend, output, exploded)
            _write_members(backend, plan, output.summary, output.members,
                           settings[plan.organisation_id])
    finally:
        # A failed write stops the tasks that are left.
        close = getattr(outputs, "close", None)
        if close is not None:
            close()


def _write_output(backend: Backend, output: Any, exploded: bool) -> None:
    """One organisation's results from a worker, in one append per table (or moved in
    from the staging tables that the worker wrote)."""
    org = output.organisation_id
    for name, (staged, rows) in (output.staged or {}).items():
        backend.append_staged(name, staged, rows)
    for name, data in output_parts(output, exploded):
        backend.append(name, conform(name, data, org))


def write_plan(backend: Backend, plan: Plan) -> None:
    """The writes to the store that ``plan`` decided, in its order (see :class:`Plan`)."""
    org = plan.organisation_id
    if plan.rewrite is not None:
        backend.delete("velkor_reviews", organisation=org,
                       from_date=plan.rewrite_from or plan.report.from_date)
        backend.append("velkor_reviews", plan.rewrite)
        plan.rewrite = None
    if plan.added is not None:
        fields, plan.added = plan.added, None
        n = fields.num_rows
        rows = pa.Table.from_arrays(
            [pa.repeat(pa.scalar(org, pa.string()), n),
             pa.array(np.arange(plan.next_seq, plan.next_seq + n, dtype=np.int64)),
             *fields.columns],
            names=["organisation_id", "seq", *fields.column_names])
        backend.append("velkor_reviews", rows)
    if plan.clear_from is not None:
        for table in OUTPUT_TABLES:
            backend.delete(table, organisation=org, from_date=plan.clear_from)
        plan.clear_from = None

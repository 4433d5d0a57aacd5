"""Reviews taken out of a score store, as if they had never been added.

The run, in order:

1. The caller has read and checked the input, if any.
2. The store is opened and the run's one transaction begins, with the
   store's exclusive lock (another run waits at most ``wait`` seconds).
3. Per organisation, the stored reviews to remove are picked
   (:func:`velkor_replay.runs.removal.plan_removal`), the organisation's
   reviews are numbered again from the first removed one, the outputs of the
   earliest removed date D and later are deleted, and the kept reviews of D
   and later are replayed from the state before D; the members table and the
   trend averages are recomputed. An organisation left without any review
   keeps nothing but its initial scores and its settings (which are not
   reviews), as a store that never had its reviews.
4. Commit; any failure or interruption rolls the whole run back.

Nothing to remove (no stored review matches) is not an error: the report says
so and the store is left exactly as it was.
"""

from __future__ import annotations

import datetime as dt
import os
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .._memory import release_freed_memory
from ..errors import UsageError
from ..layout import DEFAULT_MAX_COMPARISONS
from ..replay import OrgSummary, ProgressFn, check_comparisons, replay_organisation
from ..store import open_store, store_path
from ..store._base import SCHEMA_VERSION, Backend
from .outcome import RunReport
from .plan import Plan, of_organisation, organisations_of, source_of
from .removal import Selection, plan_removal
from .selfcheck import check_written
from .settings import settings_from_rows
from .sink import StoreSink
from .store_run import (
    _finish,
    _write_members,
    open_checked,
    stored_organisations,
    write_plan,
)
from .versions import upgrade

__all__ = ["remove"]

_U32_MAX = 4294967295


def _checked_ids(ids: Iterable[Any] | None) -> frozenset[int] | None:
    if ids is None:
        return None
    if isinstance(ids, (str, bytes, int)):
        ids = [ids]
    out: set[int] = set()
    for value in ids:
        try:
            number = int(str(value).strip()) if not isinstance(value, int) else value
        except ValueError:
            raise UsageError(f"review id {value!r} is not a whole number") from None
        if isinstance(value, bool) or not 0 <= number <= _U32_MAX:
            raise UsageError(f"review id {value!r} is outside 0 to {_U32_MAX}")
        out.add(number)
    if not out:
        raise UsageError("no review id given")
    return frozenset(out)


def _checked_date(value: Any, name: str) -> dt.date | None:
    if value is None or (isinstance(value, dt.date) and not isinstance(value, dt.datetime)):
        return value
    if isinstance(value, dt.datetime):
        return value.date()
    try:
        return dt.date.fromisoformat(str(value).strip())
    except ValueError:
        raise UsageError(f"{name} {value!r} is not a date (YYYY-MM-DD)") from None


def _asked(reviews: Any, ids: frozenset[int] | None, first: dt.date | None,
           last: dt.date | None) -> str:
    """Which reviews a removal asked for, in words: "the reviews of week.csv, of ids 5 and
    7, dated 2024-03-04 to 2024-03-10"."""
    parts = []
    if reviews is not None:
        parts.append(f"of {source_of(reviews)}")
    if ids is not None:
        shown = [str(i) for i in sorted(ids)]
        if len(shown) > 10:
            shown = [*shown[:10], f"... ({len(shown) - 10} more)"]
        parts.append(("of id " if len(shown) == 1 else "of ids ") + ", ".join(shown))
    if first is not None and last is not None:
        parts.append(f"dated {first.isoformat()}" if first == last
                     else f"dated {first.isoformat()} to {last.isoformat()}")
    elif first is not None:
        parts.append(f"dated {first.isoformat()} or later")
    elif last is not None:
        parts.append(f"dated {last.isoformat()} or earlier")
    return "the reviews " + ", ".join(parts)


def remove(target: str | os.PathLike[str], reviews: Any = None, *,
           ids: Iterable[int] | None = None, first: Any = None, last: Any = None,
           organisation: str | None = None, schema: str | None = None,
           wait: float | None = None, progress: ProgressFn | None = None,
           max_comparisons: int | None = None, dry_run: bool = False,
           on_open: Callable[[Backend], None] | None = None,
           before_commit: Callable[[Backend, RunReport], None] | None = None) -> RunReport:
    """Remove reviews from the store at ``target`` and replay from the earliest date they
    touched, so that the store is the one that never had them.

    ``reviews`` (a checked review table or a canonical ``pyarrow.Table``), ``ids``
    (review ids) and the dates ``first`` to ``last`` (both included; ``date``
    objects or ``YYYY-MM-DD``) pick the stored reviews to remove; the ones given
    must all hold. ``organisation`` restricts the run to one organisation; ids
    are an organisation's, so a store of several needs it with ``ids``.
    Nothing picked is no error: the report says so (``report.changed`` is
    False) and the store is unchanged. ``dry_run``: decided, nothing written.
    A target that holds no store is a :class:`UsageError`.
    """
    wanted_ids = _checked_ids(ids)
    first_day = _checked_date(first, "--first")
    last_day = _checked_date(last, "--last")
    if reviews is None and wanted_ids is None and first_day is None and last_day is None:
        raise UsageError("say which reviews to remove: give a file of reviews, review ids "
                         "(--id), or dates (--first, --last)")
    if first_day is not None and last_day is not None and first_day > last_day:
        raise UsageError(f"--first {first_day.isoformat()} is after --last "
                         f"{last_day.isoformat()}")
    if organisation is not None:
        organisation = str(organisation)
    table: pa.Table | None = None
    if reviews is not None:
        table = reviews.table if hasattr(reviews, "table") else reviews
        if organisation is not None:
            table = table.filter(pc.equal(table.column("organisation_id"), organisation))
    max_cmp = DEFAULT_MAX_COMPARISONS if max_comparisons is None else max_comparisons
    try:
        path = store_path(target)
    except UsageError:
        path = None     # open_store says what is wrong with the target
    if path is not None and not os.path.lexists(path):
        raise UsageError(f"{os.fspath(target)}: no such file, so no store to remove reviews "
                         "from")
    backend = open_store(target, schema=schema, wait=wait)
    with backend.session():
        if on_open is not None:
            on_open(backend)
        with backend.reading() if dry_run else backend.transaction():
            report = _remove_locked(backend, reviews, table, wanted_ids, first_day, last_day,
                                    organisation, max_cmp, progress, dry_run)
            if not dry_run and report.changed:
                release_freed_memory()
                check_written(backend, report)
                if before_commit is not None:
                    before_commit(backend, report)
        return report


def _remove_locked(backend: Backend, reviews: Any, table: pa.Table | None,
                   ids: frozenset[int] | None, first: dt.date | None, last: dt.date | None,
                   organisation: str | None, max_cmp: int, progress: ProgressFn | None,
                   dry_run: bool) -> RunReport:
    display = backend.display_target
    is_store, version, stored = open_checked(backend, display, writing=True)
    if not is_store:
        schema = getattr(backend, "schema", "")
        where = f" in schema {schema!r}" if schema else ""
        raise UsageError(f"{display}: holds no velkor store{where}: nothing to remove")
    settings, exploded = settings_from_rows(stored.defaults, max_cmp, target=display)
    report = RunReport(display, "remove", settings, exploded, created=False, dry_run=dry_run,
                       asked=_asked(reviews, ids, first, last))
    in_store = stored_organisations(backend)
    if organisation is not None:
        known = set(in_store) | set(stored.own)
        if organisation not in known:
            # Never "holds none of the reviews" for an organisation it does not hold (a
            # typo); one whose reviews have all been removed keeps its initial scores or
            # settings, and a repeated removal of them stays harmless.
            known.update(backend.organisations("velkor_initial_scores"))
        if organisation not in known:
            shown = ", ".join(repr(o) for o in in_store[:8])
            more = f", ... ({len(in_store) - 8} more)" if len(in_store) > 8 else ""
            raise UsageError(f"{display}: no organisation {organisation!r} (it holds "
                             f"{shown + more or 'none'})")
        orgs = [organisation]
    elif table is not None:
        orgs = organisations_of(table)
        has_org = getattr(reviews, "has_organisation", True)
        if not has_org and "" not in in_store and in_store:
            raise UsageError(
                f"{source_of(reviews)}: has no organisation_id column, but {display} holds "
                f"the organisations {', '.join(in_store)}; add the column to say whose reviews "
                "these are (or give --organisation)")
    else:
        orgs = in_store
        if ids is not None and len(orgs) > 1:
            raise UsageError(
                f"{display} holds the organisations {', '.join(orgs)}, each with reviews of "
                "its own ids: give --organisation to say whose reviews to remove")
    upgraded = version >= SCHEMA_VERSION
    sink = StoreSink(backend, exploded) if not dry_run else None
    done: list[tuple[Plan, OrgSummary]] = []
    for org in orgs:
        org_settings = (settings_from_rows(stored.of(org), max_cmp, target=display,
                                            organisation=org)[0]
                        if org in stored.own else settings)
        selection = Selection(
            reviews=None if table is None else of_organisation(table, org),
            offsets=None if table is None else np.flatnonzero(
                pc.equal(table.column("organisation_id"), org).to_numpy(zero_copy_only=False)),
            source=reviews, ids=ids, first=first, last=last)
        initial = backend.read("velkor_initial_scores", organisation=org)
        plan = plan_removal(backend, org, selection, org_settings, initial,
                            decide_only=dry_run)
        plan.report.own_settings = dict(stored.own.get(org, {}))
        report.organisations[org] = plan.report
        if dry_run or not plan.report.removed:
            continue
        if not upgraded:
            upgrade(backend, version)      # a store of an older layout, before its first write
            upgraded = True
        write_plan(backend, plan)
        if plan.emptied:
            for name in ("velkor_members", "velkor_trend_state"):
                backend.delete(name, organisation=org)
            continue
        passing, plan.reviews = plan.reviews, None
        assert passing is not None and plan.state is not None and sink is not None
        check_comparisons(passing, org_settings, source=display, organisation_id=org)
        summary = replay_organisation(passing, plan.state, org_settings, sink,
                                      progress=progress, exploded=exploded, source=display)
        del passing
        done.append((plan, summary))
    if dry_run:
        return report
    if sink is not None:
        sink.flush()
    for plan, summary in done:
        org = plan.organisation_id
        org_settings = (settings_from_rows(stored.of(org), max_cmp, target=display,
                                            organisation=org)[0]
                        if org in stored.own else settings)
        _write_members(backend, plan, summary, summary.members, org_settings)
    _finish(backend, report, False, SCHEMA_VERSION if upgraded else version)
    return report

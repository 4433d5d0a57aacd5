"""One whole replay written as a CSV or Parquet export (no store is read or written).
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from .._memory import release_freed_memory
from ..layout import (
    DEFAULT_MAX_COMPARISONS,
    REVIEW_FIELDS,
)
from ..replay import (
    OrgState,
    OrgSummary,
    ProgressFn,
    Settings,
    Task,
    check_comparisons,
    replay_organisation,
)
from ..store._base import conform
from .outcome import OrgReport, RunReport
from .plan import of_organisation, prepare, source_of
from .settings import check_rating_scale, given_rows, settings_from_rows, settings_rows
from .store_run import ranked_members


def export(target: str | os.PathLike[str], reviews: Any, initial_scores: Any = None, *,
           fmt: str | None = None, bounds: Mapping[str, float] | None = None,
           threshold: float | None = None, keep_file_order: bool | None = None,
           rank_by: str | None = None, max_comparisons: int | None = None,
           exploded: bool | None = None, organisation: str | None = None,
           executor: Any = None, progress: ProgressFn | None = None,
           checked: bool = False, pending: Any = None, dry_run: bool = False,
           before_commit: Callable[[Any, RunReport], None] | None = None,
           rating_scale: tuple[float, float] | None = None) -> RunReport:
    """One whole replay written as a CSV or Parquet export (see :mod:`velkor_replay.exports`).

    No store is read or written; the export is all or nothing. Arguments as
    for :func:`run`; ``dry_run`` checks the input and the settings and says what
    would be replayed, writing nothing. The organisations are written in ascending
    order of their ids (as text), whether they are replayed here or by ``executor``,
    so the files are the same byte for byte either way.
    """
    from ..exports import Export

    table, offsets, init_table, orgs, organisation = prepare(reviews, initial_scores,
                                                             organisation)
    rows = {**settings_rows(Settings(), False),
            **given_rows(bounds, threshold, keep_file_order, rank_by, exploded, rating_scale)}
    max_cmp = DEFAULT_MAX_COMPARISONS if max_comparisons is None else max_comparisons
    settings, with_exploded = settings_from_rows(rows, max_cmp, stored=False)
    check_rating_scale(table, offsets, reviews, dict.fromkeys(orgs, settings))
    report = RunReport(os.fspath(target), "create", settings, with_exploded, created=True,
                       dry_run=dry_run)

    def task_of(org: str) -> Task:
        # The organisation's review columns as the input holds them (for one
        # organisation the input's own memory: the replay reads ids of any width).
        part = (table if len(orgs) == 1 else of_organisation(table, org)).select(list(REVIEW_FIELDS))
        init = of_organisation(init_table, org) if init_table is not None else None
        return Task(part, OrgState.start(org, settings, init), settings, with_exploded,
                    source_of(reviews))

    for org in orgs:
        part = task_of(org).reviews
        check_comparisons(part, settings, source=source_of(reviews), organisation_id=org)
        report.organisations[org] = OrgReport(org, new=part.num_rows,
                                              from_date=pc.min(part.column("date")).as_py())
        del part
    if dry_run:
        return report
    info = {"settings": settings_rows(settings, with_exploded)}
    with Export(target, fmt, exploded=with_exploded,
                with_organisation=bool(getattr(reviews, "has_organisation", True)),
                info=info, checked=checked, pending=pending) as ex:
        sink = ex.sink()
        if executor is not None:
            outputs = executor.run([task_of(org) for org in orgs])
            done = ((o.organisation_id, o.summary, o.members, o)
                    for o in in_organisation_order(outputs, orgs))
        else:
            # One organisation's task at a time: only its reviews' copy is held.
            done = ((org, *_run_one(task_of(org), sink, progress), None) for org in orgs)
        for org, summary, members, output in done:
            if output is not None:
                output.feed(sink)
            sink.flush()
            members = ranked_members(conform("velkor_members", members, org), settings.rank_by)
            sink.members(members)
            report.organisations[org].summary = summary
            report.organisations[org].members = members
        sink.flush()
        release_freed_memory()
        if before_commit is not None:
            before_commit(ex, report)
    report.target = ex.target
    return report


def in_organisation_order(outputs: Iterable[Any], orgs: list[str]) -> Iterator[Any]:
    """``outputs`` (each with its ``organisation_id``, in the order they finished) in
    the order of ``orgs``: an output that comes before its turn is held until then.

    So an export written from a cluster is the one this process writes, byte for
    byte: the workers finish in an order of their own.
    """
    turn = iter(orgs)
    waiting: dict[str, Any] = {}
    next_org = next(turn, None)
    for output in outputs:
        waiting[output.organisation_id] = output
        while next_org is not None and next_org in waiting:
            yield waiting.pop(next_org)
            next_org = next(turn, None)
    # Every organisation has its output (an executor yields one per task).
    for org in [next_org, *turn]:
        if org is not None and org in waiting:
            yield waiting.pop(org)


def _run_one(task: Task, sink: Any, progress: ProgressFn | None) -> tuple[OrgSummary, pa.Table]:
    summary = replay_organisation(task.reviews, task.state, task.settings, sink,
                                  progress=progress, exploded=task.exploded, source=task.source)
    return summary, summary.members

"""The Python entry points: :func:`replay` a history in memory, :func:`build` a store from
one, :func:`append` new reviews to a store, :func:`remove` reviews from one,
:func:`rebuild` a store from its own reviews with other settings and :func:`write_report`
the HTML report of one."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from . import inputs, runs
from .errors import ReplayInputError
from .layout import (
    DEFAULT_MAX_COMPARISONS,
    DEFAULT_THRESHOLD,
    DIMENSIONS,
    REVIEW_FIELDS,
)
from .replay import (
    CollectingSink,
    OrgOutput,
    OrgState,
    ProgressFn,
    Settings,
    Task,
    replay_organisation,
    split_organisations,
)
from .views.result import ReplayResult
from .views.verify import Verification

__all__ = ["append", "build", "rebuild", "remove", "replay", "verify", "write_report"]


def replay(reviews: Any, initial_scores: Any = None, *, bounds: Mapping[str, float] | None = None,
           threshold: float = DEFAULT_THRESHOLD, keep_file_order: bool = False,
           rank_by: str = "aggregate", keep_exploded: bool = False,
           max_comparisons: int = DEFAULT_MAX_COMPARISONS, organisation: str | None = None,
           progress: ProgressFn | None = None, executor: Any = None,
           **read_options: Any) -> ReplayResult:
    """Replay a review history in memory and return a :class:`ReplayResult`.

    ``reviews``: anything :func:`velkor_replay.inputs.read_reviews` reads (a
    file path, ``"-"``, a pandas DataFrame, a pyarrow Table, an iterable of
    ``velkor.Review``) or a canonical review table already read;
    ``initial_scores`` likewise for the initial scores (or ``None``).
    ``read_options`` go to the readers (``fmt``, ``table``, ``delimiter``,
    ``encoding``, ``columns``, ``date_format``, ``allow_duplicates``,
    ``max_input_bytes``). Each
    organisation is replayed with its own engine; initial scores without an
    ``organisation_id`` column serve an input of one organisation only.
    ``executor`` (an object with ``run(tasks)`` yielding :class:`OrgOutput`,
    such as the Dask executor of :mod:`velkor_replay.parallel`) runs the
    organisations elsewhere; without it they run here, one after the other.
    Bad input raises :class:`ReplayInputError`, bad settings :class:`UsageError`.
    """
    settings = Settings(bounds=dict(bounds or {}), threshold=threshold,
                        keep_file_order=keep_file_order, rank_by=rank_by,
                        max_comparisons=max_comparisons)
    if organisation is not None:
        organisation = inputs.selected_organisation(organisation)
    table, source = _read_reviews(reviews, organisation, read_options)
    init, init_has_org = _read_initial(initial_scores, read_options)
    groups = split_organisations(table)
    if not groups:
        raise ReplayInputError(source or "reviews", "holds no reviews")
    if init is not None and not init_has_org and len(groups) > 1:
        raise ReplayInputError(
            source or "reviews", f"holds {len(groups)} organisations but the initial scores "
            "have no organisation_id column; give each score its organisation")
    init_by_org = dict(split_organisations(init)) if init is not None and init_has_org else {}
    tasks = []
    for org, part in groups:
        mine = init if (init is not None and not init_has_org) else init_by_org.get(org)
        tasks.append(Task(part, OrgState.start(org, settings, mine), settings,
                          exploded=keep_exploded, source=source))
    if executor is not None:
        outputs = list(executor.run(tasks))
    else:
        outputs = []
        for task in tasks:
            sink = CollectingSink()
            summary = replay_organisation(task.reviews, task.state, settings, sink, progress,
                                          keep_exploded, source=source)
            t = sink.tables()
            outputs.append(OrgOutput(task.organisation_id, t["scores"], t["changes"],
                                     t["dates"], t["exploded"], summary.members, summary))
    return ReplayResult.from_outputs(outputs, settings, initial_scores=init, source=source)


def _read_reviews(reviews: Any, organisation: str | None,
                  options: Mapping[str, Any]) -> tuple[pa.Table, str]:
    if isinstance(reviews, pa.Table) and set(REVIEW_FIELDS) <= set(reviews.column_names) \
            and "organisation_id" in reviews.column_names and "line" in reviews.column_names:
        table = reviews
        if organisation is not None:
            table = table.filter(pc.equal(table.column("organisation_id"), str(organisation)))
        return table, "table"
    keys = ("fmt", "table", "delimiter", "encoding", "columns", "date_format",
            "allow_duplicates", "max_input_bytes")
    read = inputs.read_reviews(reviews, organisation=organisation,
                               **{k: v for k, v in options.items() if k in keys})
    return read.table, read.source


def _read_initial(initial: Any, options: Mapping[str, Any]) -> tuple[pa.Table | None, bool]:
    if initial is None:
        return None, False
    if isinstance(initial, pa.Table) and {"to_member_id", "date", *DIMENSIONS} <= set(
            initial.column_names):
        has = "organisation_id" in initial.column_names and any(
            v != "" for v in pc.unique(initial.column("organisation_id")).to_pylist())
        return initial, has
    keys = ("delimiter", "encoding", "date_format", "max_input_bytes")
    read = inputs.read_initial_scores(initial, **{k: v for k, v in options.items() if k in keys})
    return read.table, bool(getattr(read, "has_organisation", False))


def _checked(source: Any, reader: str, **options: Any) -> Any:
    if source is None or hasattr(source, "table"):
        return source
    return getattr(inputs, reader)(source, **options)


def build(reviews, target, initial_scores=None, *, replace=False, organisation=None,  # type: ignore[no-untyped-def]
          bounds=None, threshold=None, keep_file_order=None, rank_by=None,
          max_comparisons=None, exploded=None, schema=None, wait=None, executor=None,
          client=None, progress=None, dry_run=False, rating_scale=None,
          **read_options) -> runs.RunReport:
    """Build a score store at ``target`` (path, ``sqlite:///...`` or ``postgresql://...``).

    ``reviews`` and ``initial_scores`` are anything :func:`velkor_replay.inputs.read_reviews`
    reads (a path, a DataFrame, a pyarrow Table, ``velkor.Review`` objects) or an
    already read table, or a folder of Parquet files partitioned by organisation
    (``organisation_id=X/``, read by the workers of ``client`` or ``executor``
    when given). A target that already holds a store is refused
    (:class:`UsageError`) unless ``replace``. ``client`` is a
    ``dask.distributed.Client`` to replay the organisations on. ``dry_run``:
    the run is decided, and every refusal made, but nothing is written (a new
    SQLite file is not even made); the report says what it would do. Returns a
    :class:`RunReport`. ``rating_scale`` (LOW, HIGH): the scale of the ratings, which
    are mapped onto 0 to 100 before the engine (``((r - LOW) * 100.0) / (HIGH - LOW)``);
    the store keeps it as a setting, and a rating outside it is refused
    (:class:`ReplayInputError`).
    """
    return _run("replace" if replace else "create", reviews, target, initial_scores,
                replace_changed=False, organisation=organisation, bounds=bounds,
                threshold=threshold, keep_file_order=keep_file_order, rank_by=rank_by,
                max_comparisons=max_comparisons, exploded=exploded, schema=schema, wait=wait,
                executor=executor, client=client, progress=progress, dry_run=dry_run,
                rating_scale=rating_scale, **read_options)


def append(reviews, target, initial_scores=None, *, replace_changed=False,  # type: ignore[no-untyped-def]
           organisation=None, bounds=None, threshold=None, keep_file_order=None,
           rank_by=None, max_comparisons=None, exploded=None, schema=None, wait=None,
           executor=None, client=None, progress=None, dry_run=False, rating_scale=None,
           **read_options) -> runs.RunReport:
    """Add ``reviews`` to the store at ``target``; see :func:`build`.

    The store must exist: a target without one (a typo in the path or the
    schema) is refused with :class:`UsageError`, naming the stores nearby (the
    store files beside the path, the schemas of the database that hold one); a
    first build is :func:`build`. Settings given must equal the stored ones of
    the organisations the store holds; those left None come from the store.
    An organisation new to the store may bring bounds, a threshold and a
    ``rating_scale`` of its own (its rating scale). A review stored with other values is an error
    unless ``replace_changed``. Reviews without an organisation column are
    refused when the store holds named organisations, unless ``organisation``
    says which one they are of.
    """
    return _run("append", reviews, target, initial_scores, replace_changed=replace_changed,
                organisation=organisation, bounds=bounds, threshold=threshold,
                keep_file_order=keep_file_order, rank_by=rank_by,
                max_comparisons=max_comparisons, exploded=exploded, schema=schema, wait=wait,
                executor=executor, client=client, progress=progress, dry_run=dry_run,
                rating_scale=rating_scale, **read_options)


def remove(target: Any, reviews: Any = None, *, ids: Any = None, first: Any = None,
           last: Any = None, organisation: str | None = None, schema: str | None = None,
           wait: float | None = None, progress: ProgressFn | None = None,
           dry_run: bool = False, **read_options: Any) -> runs.RunReport:
    """Remove reviews from the store at ``target`` and replay from the earliest date they
    touched: the store is then the one that never had them.

    ``reviews`` is anything :func:`append` takes (those of its reviews that the
    store holds are removed); ``ids`` review ids; ``first`` and ``last`` a
    range of dates (``datetime.date`` or ``YYYY-MM-DD``, both included). The
    ones given must all hold for a review to go; at least one is needed.
    ``organisation`` restricts the run to that organisation (needed with
    ``ids`` in a store of several). Nothing to remove is no error: the
    report's ``changed`` is False and the store is unchanged. Returns a
    :class:`RunReport` (``removed``, ``missing``, ``from_date`` per
    organisation).
    """
    table = None
    if reviews is not None:
        if organisation is not None:
            read_options["organisation"] = organisation
        table = reviews if hasattr(reviews, "table") else inputs.read_history(reviews,
                                                                              **read_options)
    return runs.remove(target, table, ids=ids, first=first, last=last,
                       organisation=organisation, schema=schema, wait=wait,
                       progress=progress, dry_run=dry_run)


def rebuild(source: Any, target: Any, *, organisation: str | None = None,
            bounds: Mapping[str, float] | None = None, threshold: float | None = None,
            keep_file_order: bool | None = None, rank_by: str | None = None,
            exploded: bool | None = None, max_comparisons: int | None = None,
            source_schema: str | None = None, schema: str | None = None,
            wait: float | None = None, executor: Any = None, client: Any = None,
            progress: ProgressFn | None = None, dry_run: bool = False,
            rating_scale: tuple[float, float] | None = None) -> runs.RunReport:
    """A new store at ``target`` replayed from the reviews and initial scores of the store
    at ``source``, with the settings given (the source's for the others); no original
    file is needed and ``source`` is only read. A target that holds a store is refused.
    Bounds, a threshold or a ``rating_scale`` given hold for every organisation; those
    not given stay as the source has them, an organisation's own included.
    """
    own = None
    if client is not None and executor is None:
        from .parallel import make_executor
        executor = own = make_executor(client=client)
    try:
        return runs.rebuild(source, target, organisation=organisation, bounds=bounds,
                            threshold=threshold, keep_file_order=keep_file_order,
                            rank_by=rank_by, exploded=exploded,
                            max_comparisons=max_comparisons, source_schema=source_schema,
                            schema=schema, wait=wait, executor=executor, progress=progress,
                            dry_run=dry_run, rating_scale=rating_scale)
    finally:
        if own is not None:
            own.close()


def _run(mode: str, reviews: Any, target: Any, initial_scores: Any, *, client: Any, executor: Any,
         organisation: str | None, **options: Any) -> runs.RunReport:
    read_options = {k: options.pop(k) for k in list(options)
                    if k not in ("replace_changed", "bounds", "threshold", "keep_file_order",
                                 "rank_by", "max_comparisons", "exploded", "schema", "wait",
                                 "progress", "dry_run", "rating_scale")}
    if organisation is not None:
        organisation = inputs.selected_organisation(organisation)
        read_options["organisation"] = organisation
    own = None
    if client is not None and executor is None:
        from .parallel import make_executor
        executor = own = make_executor(client=client)
    try:
        # A folder partitioned by organisation is read by the workers (here without).
        table = reviews
        if reviews is not None and not hasattr(reviews, "table"):
            table = inputs.read_history(reviews, executor, **read_options)
        initial = _checked(initial_scores, "read_initial_scores",
                           **({"organisation": organisation} if organisation is not None else {}),
                           **({"max_input_bytes": read_options["max_input_bytes"]}
                              if "max_input_bytes" in read_options else {}))
        return runs.run(target, table, initial, mode=mode, organisation=organisation,
                         executor=executor, **options)
    finally:
        if own is not None:
            own.close()


def write_report(target: Any, out: Any, *, names: Any = None, organisation: str | int | None = None,
                 schema: str | None = None, wait: float | None = None,
                 workers: int | str | None = None, explain_last: bool = False,
                 hide_reviewers: bool = False) -> Any:
    """Write the HTML report of the store at ``target`` into the folder ``out``: an overview
    (``index.html``), a page per organisation when there are several, and a page per member.

    ``names``: a CSV file of ``to_member_id,name`` (with ``organisation_id`` for several
    organisations) or a mapping of member ids (or ``(organisation_id, member)``) to display
    names; ``organisation``: report only that one. The store is only read, and the folder
    is written all or nothing (an existing folder only replaced when it is a report of
    this tool). ``workers``: processes that render the member pages (default: this
    process alone; ``"auto"``: by the organisations' size and the machine's cores);
    ``explain_last``: each member page also explains its last update in full (the pairs,
    weights and increments of :func:`explain`). Needs Jinja2 and matplotlib
    (``pip install "velkor[report]"``). ``hide_reviewers``: a report for the members
    themselves: no file of it names a reviewer or a review (a change is from "a reviewer"),
    and the pages that show reviewers are left out (refused with ``explain_last``).
    Returns a :class:`velkor_replay.views.pages.WrittenReport`.
    """
    from .views.pages import write_report as write

    return write(target, out, names=names, organisation=organisation, schema=schema, wait=wait,
                 workers=workers, explain_last=explain_last, hide_reviewers=hide_reviewers)
def verify(target: Any, *, organisation: str | None = None, schema: str | None = None,
           wait: float | None = None, limit: int = 1000) -> Verification:
    """Verify the store at ``target`` by recomputing it from its own reviews and settings.

    Every row of its tables is compared with the recomputation, floats bit for
    bit, and the database's own checks run where it has them (SQLite's
    ``quick_check``; PostgreSQL's amcheck when installed). Only reads, from one
    snapshot. Returns a :class:`~velkor_replay.views.verify.Verification`:
    iterate it for the differences (table, organisation, key, column, stored and
    recomputed value); ``ok`` when there are none and nothing is damaged. With
    ``organisation``, only that organisation's rows are compared.
    """
    from .views.verify import verify as verify_store

    return verify_store(target, organisation=organisation, schema=schema, wait=wait,
                        limit=limit)

"""Replay review histories through the Peer Rank engine of :mod:`velkor`.

:func:`build` replays a history into a score store (an SQLite file or a
PostgreSQL database, given as a path or URL) and :func:`append` adds new
reviews to one, giving the same tables as one replay of everything.
:func:`replay` replays a history in memory and returns a
:class:`ReplayResult`; :func:`summary_text` and :func:`plot_trajectories`
report it. The ``velkor-replay`` command (:func:`velkor_replay.cli.main`)
does all of it.
"""

from typing import Any

from .errors import ReplayInputError, StoreError, UsageError
from .inputs import ReviewTable, ScoreTable, read_initial_scores, read_reviews
from .replay import (
    BOUND_NAMES,
    DEFAULT_MAX_COMPARISONS,
    DEFAULT_THRESHOLD,
    DIMENSIONS,
    ReplayResult,
    Settings,
    replay,
)
from .report import plot_trajectories, summary_text
from .store import open_store
from .store._sync import OrgReport, RunReport

#: The words of the trend labels: 1 rising, -1 falling, 0 flat.
TREND_NAMES = {1: "rising", -1: "falling", 0: "flat"}

__all__ = [
    "BOUND_NAMES",
    "DEFAULT_MAX_COMPARISONS",
    "DEFAULT_THRESHOLD",
    "DIMENSIONS",
    "OrgReport",
    "ReplayInputError",
    "ReplayResult",
    "ReviewTable",
    "RunReport",
    "ScoreTable",
    "Settings",
    "TREND_NAMES",
    "StoreError",
    "UsageError",
    "append",
    "build",
    "open_store",
    "plot_trajectories",
    "read_initial_scores",
    "read_reviews",
    "replay",
    "summary_text",
]

def _checked(source: Any, reader: str, **options: Any) -> Any:
    if source is None or hasattr(source, "table"):
        return source
    from . import inputs

    return getattr(inputs, reader)(source, **options)


def build(reviews, target, initial_scores=None, *, replace=False, organisation=None,  # type: ignore[no-untyped-def]
          bounds=None, threshold=None, keep_file_order=None, rank_by=None,
          max_comparisons=None, exploded=None, schema=None, wait=None, executor=None,
          client=None, progress=None, **read_options) -> RunReport:
    """Build a score store at ``target`` (path, ``sqlite:///...`` or ``postgresql://...``).

    ``reviews`` and ``initial_scores`` are anything :func:`velkor_replay.inputs.read_reviews`
    reads (a path, a DataFrame, a pyarrow Table, ``velkor.Review`` objects) or an
    already read table, or a folder of Parquet files partitioned by organisation
    (``organisation_id=X/``, read by the workers of ``client`` or ``executor``
    when given). A target that already holds a store is refused
    (:class:`UsageError`) unless ``replace``. ``client`` is a
    ``dask.distributed.Client`` to replay the organisations on. Returns a
    :class:`RunReport`.
    """
    return _run("replace" if replace else "create", reviews, target, initial_scores,
                replace_changed=False, organisation=organisation, bounds=bounds,
                threshold=threshold, keep_file_order=keep_file_order, rank_by=rank_by,
                max_comparisons=max_comparisons, exploded=exploded, schema=schema, wait=wait,
                executor=executor, client=client, progress=progress, **read_options)


def append(reviews, target, initial_scores=None, *, replace_changed=False,  # type: ignore[no-untyped-def]
           organisation=None, bounds=None, threshold=None, keep_file_order=None,
           rank_by=None, max_comparisons=None, exploded=None, schema=None, wait=None,
           executor=None, client=None, progress=None, **read_options) -> RunReport:
    """Add ``reviews`` to the store at ``target`` (created when absent); see :func:`build`.

    Settings given must equal the stored ones; those left None come from the
    store. A review stored with other values is an error unless
    ``replace_changed``.
    """
    return _run("append", reviews, target, initial_scores, replace_changed=replace_changed,
                organisation=organisation, bounds=bounds, threshold=threshold,
                keep_file_order=keep_file_order, rank_by=rank_by,
                max_comparisons=max_comparisons, exploded=exploded, schema=schema, wait=wait,
                executor=executor, client=client, progress=progress, **read_options)


def _run(mode: str, reviews: Any, target: Any, initial_scores: Any, *, client: Any, executor: Any,
         organisation: str | None, **options: Any) -> RunReport:
    from .store import _sync

    read_options = {k: options.pop(k) for k in list(options)
                    if k not in ("replace_changed", "bounds", "threshold", "keep_file_order",
                                 "rank_by", "max_comparisons", "exploded", "schema", "wait",
                                 "progress")}
    if organisation is not None:
        read_options["organisation"] = organisation
    own = None
    if client is not None and executor is None:
        from .parallel import make_executor
        executor = own = make_executor(client=client)
    try:
        # A folder partitioned by organisation is read by the workers (here without).
        table = reviews
        if reviews is not None and not hasattr(reviews, "table"):
            from .parallel import read_input
            table = read_input(reviews, executor, **read_options)
        initial = _checked(initial_scores, "read_initial_scores",
                           **({"organisation": organisation} if organisation is not None else {}))
        return _sync.run(target, table, initial, mode=mode, organisation=organisation,
                         executor=executor, **options)
    finally:
        if own is not None:
            own.close()

"""A new store replayed from the reviews and initial scores that another store holds,
with other settings where given: no original file is needed, and the store it comes
from is only read.

The reviews are passed in the order in which they were added (``seq``), which is
the order in which the store passed them, so that a rebuild with the same
settings gives the same tables; an organisation's own bounds and threshold are
kept unless the rebuild gives new ones, which then hold for every organisation.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from typing import Any

import pyarrow as pa

from ..errors import UsageError
from ..inputs._schema import ReviewTable, ScoreTable
from ..layout import BOUND_NAMES, DEFAULT_MAX_COMPARISONS
from ..replay import ProgressFn
from ..store import open_store
from ..store._base import Backend
from .outcome import RunReport
from .settings import given_rows, settings_from_rows
from .store_run import open_checked, run

__all__ = ["rebuild", "read_store_history"]

_U32 = ("content_type_id", "from_member_id", "to_member_id", "id")


def read_store_history(backend: Backend, organisation: str | None
                       ) -> tuple[pa.Table, pa.Table, Any]:
    """The reviews (as a canonical review table, in the order they were added, ``line``
    their ``seq``), the initial scores and the settings of the store (of one
    organisation if given)."""
    display = backend.display_target
    is_store, _, stored = open_checked(backend, display)
    if not is_store:
        schema = getattr(backend, "schema", "")
        where = f" in schema {schema!r}" if schema else ""
        raise UsageError(f"{display}: holds no velkor store{where} to rebuild from")
    reviews = backend.read("velkor_reviews", organisation=organisation)
    initial = backend.read("velkor_initial_scores", organisation=organisation)
    columns = {name: reviews.column(name) for name in reviews.column_names}
    table = pa.table({
        "organisation_id": columns["organisation_id"], "date": columns["date"],
        "cycle": columns["cycle"],
        **{name: columns[name].cast(pa.uint32()) for name in _U32[:3]},
        "id": columns["id"].cast(pa.uint32()),
        **{name: columns[name] for name in ("skill", "teamwork", "aggregate")},
        "line": columns["seq"]})
    return table, initial.set_column(
        1, "to_member_id", initial.column("to_member_id").cast(pa.uint32())), stored


def rebuild(source: str | os.PathLike[str], target: str | os.PathLike[str], *,
            organisation: str | None = None, bounds: Mapping[str, float] | None = None,
            threshold: float | None = None, keep_file_order: bool | None = None,
            rank_by: str | None = None, exploded: bool | None = None,
            max_comparisons: int | None = None, source_schema: str | None = None,
            schema: str | None = None, wait: float | None = None, executor: Any = None,
            progress: ProgressFn | None = None, dry_run: bool = False,
            before_commit: Callable[[Backend, RunReport], None] | None = None,
            rating_scale: tuple[float, float] | None = None) -> RunReport:
    """Replay the reviews and initial scores stored in ``source`` into a new store at
    ``target``, with the settings given and the source's for the others.

    ``organisation``: only that organisation's part. Bounds, a threshold or a rating
    scale given hold for every organisation rebuilt (their own ones in the source are then
    left behind); those not given stay as the source has them, per organisation.
    ``source`` is opened read-only and read in one snapshot (a run that writes to
    it meanwhile is neither waited for nor half seen); a ``target`` that already
    holds a store is refused. ``source_schema`` and ``schema`` are the
    PostgreSQL schemas of the two.
    """
    if organisation is not None:
        organisation = str(organisation)
    given = given_rows(bounds, threshold, keep_file_order, rank_by, exploded, rating_scale)
    max_cmp = DEFAULT_MAX_COMPARISONS if max_comparisons is None else max_comparisons
    backend = open_store(source, schema=source_schema, wait=wait, read_only=True)
    with backend.session():
        with backend.reading():
            reviews, initial, stored = read_store_history(backend, organisation)
        shown = backend.display_target
    if reviews.num_rows == 0:
        who = f" of organisation {organisation}" if organisation is not None else ""
        raise UsageError(f"{shown}: holds no reviews{who}: nothing to rebuild a store from")
    # The source's own settings are sound, or made so by those given.
    settings_from_rows({**stored.defaults, **given}, max_cmp, target=shown)
    settings, with_exploded = settings_from_rows({**stored.defaults, **given}, max_cmp,
                                                 stored=False)
    own = {org: {k: v for k, v in own_rows.items() if k not in given}
           for org, own_rows in stored.own.items()
           if organisation is None or org == organisation}
    return run(target, ReviewTable(reviews, shown, "review", True, "review"),
               ScoreTable(initial, shown, "row", True, "initial score") if initial.num_rows
               else None,
               mode="create", bounds={b: settings.bounds[b] for b in BOUND_NAMES},
               threshold=settings.threshold, keep_file_order=settings.keep_file_order,
               rank_by=settings.rank_by, exploded=with_exploded, max_comparisons=max_cmp,
               rating_scale=settings.rating_scale,
               organisation=organisation, schema=schema, wait=wait, executor=executor,
               progress=progress, dry_run=dry_run, own_settings=own, source=shown,
               before_commit=before_commit)

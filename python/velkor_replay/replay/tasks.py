"""One organisation's replay as a task: what a worker is sent and what it sends back
(everything in and out is picklable)."""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterable
from dataclasses import dataclass

import numpy as np
import pyarrow as pa

from ..layout import BOUND_NAMES
from .loop import replay_organisation
from .order import _date_bounds, _days
from .settings import Settings
from .sinks import CollectingSink, Sink
from .state import OrgState, OrgSummary


@dataclass
class Task:
    """One organisation's work, as shipped to a worker (picklable)."""

    reviews: pa.Table
    state: OrgState
    settings: Settings
    exploded: bool = False
    source: str = ""

    @property
    def organisation_id(self) -> str:
        return self.state.organisation_id

    def run(self) -> OrgOutput:
        """The task's replay, here (:func:`run_task`)."""
        return run_task(self)

    @property
    def size(self) -> int:
        """What the task costs, roughly (its reviews): large tasks go first."""
        return int(self.reviews.num_rows)


@dataclass
class OrgOutput:
    """What :func:`run_task` sends back: the collected tables, the members table and counts.

    ``scores``, ``changes``, ``dates`` and ``exploded`` (``None`` without
    exploded rows) are as a :class:`CollectingSink` collected them;
    :meth:`feed` replays them into another sink date by date.
    """

    organisation_id: str
    scores: pa.Table
    changes: pa.Table
    dates: pa.Table
    exploded: pa.Table | None
    members: pa.Table
    summary: OrgSummary
    #: Tables a worker wrote into the store's staging tables itself: per store
    #: table, the staging table's name and its number of rows (their rows are
    #: then not among the tables above).
    staged: dict[str, tuple[str, int]] | None = None

    def feed(self, sink: Sink) -> None:
        """Send the collected results to ``sink`` as :func:`replay_organisation` would have."""
        n_dates = self.dates.num_rows
        if n_dates == 0:
            return
        date_col = self.dates.column("date").to_pylist()
        reviews = self.dates.column("reviews").to_pylist()
        rows = self.dates.column("rows").to_pylist()
        bounds = [self.dates.column(n).to_pylist() for n in BOUND_NAMES]
        score_slicer, change_slicer = _DateSlicer(self.scores), _DateSlicer(self.changes)
        exploded_slicer = _DateSlicer(self.exploded) if self.exploded is not None else None
        for i, day in enumerate(date_col):
            s, c = score_slicer.take(day), change_slicer.take(day)
            e = exploded_slicer.take(day) if exploded_slicer is not None else None
            sink.date(self.organisation_id, day, s, c,
                      {n: bounds[k][i] for k, n in enumerate(BOUND_NAMES)}, e,
                      reviews=reviews[i], rows=rows[i])


class _DateSlicer:
    """Consecutive per-date slices of a table in date order, as single RecordBatches."""

    def __init__(self, table: pa.Table) -> None:
        self.table = table.combine_chunks()
        days = _days(self.table) if self.table.num_rows else np.zeros(0, np.int32)
        self.days = days
        self.pos = 0
        self.empty = pa.RecordBatch.from_pylist([], table.schema)

    def take(self, day: dt.date) -> pa.RecordBatch:
        key = (day - dt.date(1970, 1, 1)).days
        lo = self.pos
        hi = lo
        n = self.days.size
        if lo < n and self.days[lo] == key:
            hi = int(np.searchsorted(self.days, key, side="right"))
        self.pos = hi
        if hi == lo:
            return self.empty
        batches = self.table.slice(lo, hi - lo).to_batches()
        return batches[0] if len(batches) == 1 else pa.Table.from_batches(
            batches).combine_chunks().to_batches()[0]


def run_task(task: Task) -> OrgOutput:
    """Run one organisation into a :class:`CollectingSink` (what a Dask worker does)."""
    sink = CollectingSink()
    summary = replay_organisation(task.reviews, task.state, task.settings, sink,
                                  exploded=task.exploded, source=task.source)
    tables = sink.tables()
    scores, changes, dates = tables["scores"], tables["changes"], tables["dates"]
    assert scores is not None and changes is not None and dates is not None
    return OrgOutput(task.organisation_id, scores, changes, dates, tables["exploded"],
                     summary.members, summary)


def iter_dates(table: pa.Table) -> Iterable[tuple[dt.date, pa.Table]]:
    """The rows of a table ordered by date, one slice per date (for tools and tests)."""
    if table.num_rows == 0:
        return
    days = _days(table)
    starts, ends = _date_bounds(days)
    for lo, hi in zip(starts.tolist(), ends.tolist()):
        yield dt.date(1970, 1, 1) + dt.timedelta(days=int(days[lo])), table.slice(lo, hi - lo)

"""What a run wrote, checked by another path before it commits.

A run resumes from a state it rebuilt from the store (members table, score
rows, bounds) and replays from the first date D it touched. Before it commits,
the first date it replayed is computed again the way ``explain`` does it: from
the stored reviews of that date alone, the bounds after the last date before
it and each of that date's members' last stored score before it (else the
initial score). Its scores, changes and bounds must be the stored ones, bit for
bit; if not, the run's own state was wrong (a fault of the tool), and the run
is rolled back with :class:`SelfCheckError`, naming the date and member.

What it reads grows with that one date's reviews and members (an index step
per member), never with the history.
"""

from __future__ import annotations

import datetime as dt
import struct
from typing import Any

import numpy as np
import pyarrow as pa

from ..errors import StoreError
from ..layout import BOUND_NAMES, DIMENSIONS, REVIEW_FIELDS
from ..replay import CollectingSink, OrgState, Settings, replay_organisation
from ..store._base import Backend, state_before
from .outcome import RunReport

__all__ = ["SelfCheckError", "check_written"]

_DAY = dt.timedelta(days=1)
_CHANGES = tuple(f"{d}_change" for d in DIMENSIONS)


class SelfCheckError(StoreError):
    """A run's results that a recomputation from the stored state does not bear out."""


def _bits(x: Any) -> bytes:
    return struct.pack("<d", float(x))


def _first_difference(fresh: pa.Table, stored: pa.Table, columns: tuple[str, ...]) -> int | None:
    """The lowest member whose row differs between the recomputed rows of a date and the
    stored ones (in member order, as the store reads them), floats bit for bit; None when
    they are the same."""
    ida = fresh.column("to_member_id").to_numpy()
    order = np.argsort(ida, kind="stable")
    ida = ida[order]
    idb = stored.column("to_member_id").to_numpy()
    if ida.size != idb.size or not np.array_equal(ida, idb):
        odd = np.setxor1d(ida, idb)
        return int(odd[0] if odd.size else ida[np.flatnonzero(ida != idb)[0]])
    bad = np.zeros(ida.size, dtype=bool)
    for c in columns:
        x, y = fresh.column(c).to_numpy()[order], stored.column(c).to_numpy()
        if x.dtype.kind == "f":
            x, y = x.view(np.uint64), y.view(np.uint64)
        bad |= x != y
    return int(ida[np.flatnonzero(bad)[0]]) if bad.any() else None


def check_written(backend: Backend, report: RunReport) -> None:
    """Raise :class:`SelfCheckError` when the first date that the run replayed, per
    organisation, is not what a recomputation of that date from the store gives."""
    for org, part in report.organisations.items():
        start = part.from_date
        if start is None or part.emptied or part.settings is None:
            continue
        dates = backend.read("velkor_dates", organisation=org, from_date=start,
                             columns=["date", *BOUND_NAMES])
        if dates.num_rows == 0:
            continue
        day = dates.column("date")[0].as_py()
        _check_date(backend, org, day, part.settings,
                    {b: dates.column(b)[0].as_py() for b in BOUND_NAMES})


def _check_date(backend: Backend, org: str, day: dt.date, settings: Settings,
                stored_bounds: dict[str, float]) -> None:
    after = day + _DAY if day < dt.date.max else None
    reviews = backend.read("velkor_reviews", organisation=org, from_date=day, before=after,
                           columns=list(REVIEW_FIELDS))
    members = sorted(set(reviews.column("from_member_id").to_pylist())
                     | set(reviews.column("to_member_id").to_pylist()))
    bounds, records = state_before(backend, org, day, members, settings.bounds)
    sink = CollectingSink()
    replay_organisation(reviews, OrgState(org, bounds, records), settings, sink)
    fresh = sink.tables()
    stored = backend.read("velkor_scores", organisation=org, from_date=day, before=after,
                          columns=["to_member_id", *DIMENSIONS, *_CHANGES, "changes"])
    who = f" of organisation {org!r}" if org else ""
    scores = fresh["scores"] if fresh["scores"] is not None else stored.slice(0, 0)
    m = _first_difference(scores, stored,
                          (*DIMENSIONS, *_CHANGES, "changes"))
    if m is not None:
        raise SelfCheckError(
            f"{backend.display_target}: internal error: the scores this run computed for "
            f"member {m}{who} on {day.isoformat()} differ from a recomputation of that "
            "date from the stored state before it; the run was rolled back and the store "
            "is as it was; please report this fault of velkor-replay")
    dates = fresh["dates"]
    if dates is not None and dates.num_rows:
        for b in BOUND_NAMES:
            if _bits(dates.column(b)[0].as_py()) != _bits(stored_bounds[b]):
                raise SelfCheckError(
                    f"{backend.display_target}: internal error: the bounds this run computed"
                    f"{who} after {day.isoformat()} ({b}) differ from a recomputation of that "
                    "date from the stored state before it; the run was rolled back and the "
                    "store is as it was; please report this fault of velkor-replay")

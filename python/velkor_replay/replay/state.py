"""One organisation's state between dates, and what a replay of it returns."""

from __future__ import annotations

import datetime as dt
from array import array
from collections.abc import Mapping
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa

from ..layout import BOUND_NAMES, DIMENSIONS
from .settings import Settings
from .trend import TrendCarry

Record = tuple[dt.date, float, float, float]
Series = tuple["array[float]", "array[float]", "array[float]"]


@dataclass
class OrgState:
    """One organisation's state before the first date to process.

    ``bounds``: the engine's six bounds before that date (the settings' bounds
    before the first date ever, else the bounds after the last processed date).
    ``records``: member -> (date, skill, teamwork, aggregate), the member's
    current scores (initial score or last update). ``series``: member -> three
    ``array('d')`` (skill, teamwork, aggregate), the member's score series so
    far, initial score first. ``initial``: the members with an initial score.
    ``trends``: the trend averages carried to the end of members' series
    (:class:`TrendCarry`); a member in it may lack its ``series`` (a state read
    from a store holds only the averages of the members it did not need to
    rebuild), and is then given no series afterwards either. After
    :func:`replay_organisation` it covers every member with a series.
    Members that were only ever reviewers (never updated, no initial score) are
    in none of these: the engine gives them its default record, as it did the
    first time.

    :func:`replay_organisation` advances the state in place to the state after
    its last date.
    """

    organisation_id: str
    bounds: dict[str, float]
    records: dict[int, Record] = field(default_factory=dict)
    series: dict[int, Series] = field(default_factory=dict)
    initial: set[int] = field(default_factory=set)
    trends: TrendCarry | None = None

    @classmethod
    def start(cls, organisation_id: str, settings: Settings,
              initial_scores: pa.Table | None = None) -> OrgState:
        """The state before the first date of a new store.

        ``initial_scores`` (this organisation's rows only) has at least the
        columns to_member_id, date, skill, teamwork, aggregate; a member given
        twice keeps its later row, as the engine's dictionary would.
        """
        state = cls(organisation_id, dict(settings.bounds))
        if initial_scores is not None and initial_scores.num_rows:
            cols = [initial_scores.column(n).to_pylist()
                    for n in ("to_member_id", "date", "skill", "teamwork", "aggregate")]
            for m, d, s, t, a in zip(*cols):
                m = int(m)
                state.records[m] = (d, s, t, a)
                state.series[m] = (array("d", [s]), array("d", [t]), array("d", [a]))
                state.initial.add(m)
        return state

    @classmethod
    def from_outputs(cls, organisation_id: str, settings: Settings, bounds: Mapping[str, float],
                     initial_scores: pa.Table | None, scores: pa.Table) -> OrgState:
        """The state before a date D, rebuilt from what earlier runs wrote.

        ``bounds``: the bounds after the last processed date before D (the
        settings' bounds when there is none); ``scores``: this organisation's
        score rows of the dates before D in the order they were written (date
        order, then the engine's order), columns as :data:`SCORE_SCHEMA` (only
        to_member_id, date, skill, teamwork, aggregate are read).
        """
        state = cls.start(organisation_id, settings, initial_scores)
        state.bounds = {name: float(bounds[name]) for name in BOUND_NAMES}
        if scores.num_rows == 0:
            return state
        ids = scores.column("to_member_id").to_numpy()
        dates = scores.column("date").to_pylist()
        vals = [scores.column(d).to_numpy() for d in DIMENSIONS]
        order = np.argsort(ids, kind="stable")
        sids = ids[order]
        cuts = np.flatnonzero(np.diff(sids)) + 1
        starts = np.concatenate(([0], cuts))
        ends = np.concatenate((cuts, [len(sids)]))
        sorted_vals = [v[order] for v in vals]
        for lo, hi in zip(starts.tolist(), ends.tolist()):
            m = int(sids[lo])
            old = state.series.get(m)
            parts = []
            for k in range(3):
                a = array("d", old[k]) if old is not None else array("d")
                a.frombytes(sorted_vals[k][lo:hi].tobytes())
                parts.append(a)
            state.series[m] = (parts[0], parts[1], parts[2])
            last = int(order[hi - 1])
            state.records[m] = (dates[last], float(vals[0][last]), float(vals[1][last]),
                                float(vals[2][last]))
        return state


@dataclass
class OrgSummary:
    """What :func:`replay_organisation` returns.

    ``state`` is the state after the last date (the one passed in, advanced);
    ``members`` the organisation's members table (:data:`MEMBER_SCHEMA`) over
    its whole history. The counts cover the dates of this call only.
    """

    organisation_id: str
    state: OrgState
    members: pa.Table
    reviews: int = 0
    dates: int = 0
    first_date: dt.date | None = None
    last_date: dt.date | None = None
    score_rows: int = 0
    change_rows: int = 0
    exploded_rows: int = 0
    self_reviews: int = 0
    #: The score dimensions whose ratings, over the reviews of this call, span no more
    #: than the engine's dead zone (:data:`~velkor_replay.layout.DEAD_ZONE`): no pair of
    #: them moves a score in that dimension.
    narrow: tuple[str, ...] = ()
    #: The pairs the engine compared in this call, and those of them that carried no
    #: weight in any dimension (a spread weight of 0.0 in all three); counted when
    #: ``narrow`` names a dimension (else ``dead_pairs`` is 0).
    pairs: int = 0
    dead_pairs: int = 0
    #: The dates of this call, in order (so that several organisations' dates are
    #: counted once each).
    days: list[dt.date] = field(default_factory=list)

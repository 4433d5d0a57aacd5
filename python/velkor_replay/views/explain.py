"""Why a member's score moved: one date's changes and compared pairs, straight from a store.

For one member on one date the engine added one change per review that the
member received (in the order it met them), each the cube root of the sum of
the increments of every compared pair that review took part in. The store
keeps the changes (``velkor_changes``) and, built with ``--exploded``, the
pairs (``velkor_exploded_rows``). Where it kept the pairs they are read;
where it did not, they are recomputed, exactly:

- an engine is made from the store's state just before the date: the bounds
  after the previous processed date (``velkor_dates``; the settings' bounds
  before the first) and each member's last stored score before it
  (``velkor_scores``, else its initial score, else the engine's default);
- the date's stored reviews are put in the order the replay passed them (the
  order in which they were added, then, unless the store keeps the file's
  order, sorted by cycle, content type and reviewer, stable) and the runs of
  one reviewer, cycle and content type that hold a review of the member are
  processed by :func:`~velkor_replay.replay.replay_organisation`. A run's
  pairs depend only on its own reviews and on that state (the engine moves
  no score before every pair of the date is made), so they are the date's own
  pairs, bit for bit, and each keeps its place (``row``) among the date's
  rows. A long run is processed in parts (:func:`_segments`), so that a
  reviewer's thousands of reviews cost the member's pairs, not the run's
  millions.

What is read grows with that date's reviews and the members of those runs
(one index step each), not with the history. Either way the explanation is
checked to add up before it is returned: the increments of each change's
pairs, summed in row order, have the stored change as their cube root, and
the score before plus the changes, in order, is the stored score after, as the
engine adds them.
"""

from __future__ import annotations

import datetime as dt
import math
import os
import struct
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ..errors import StoreError, UsageError
from ..layout import BOUND_NAMES, DIMENSIONS
from ..replay import CollectingSink, OrgState, Settings, replay_organisation, sort_keys
from ..store import arrow_schema
from ..store._base import command_target, state_before
from .reader import StoreReader, as_date, member_id, nearby_dates, next_day, reading

__all__ = ["BEFORE_SCHEMA", "SUM_SCHEMA", "Explanation", "explain"]

#: The member's scores just before each date explained, and where they come from
#: (``source``): its last stored update (``"update"``, ``score_date`` its date), its
#: initial score (``"initial"``, ``score_date`` the initial score's) or the engine's
#: default 0.0 (``"default"``, ``score_date`` null).
BEFORE_SCHEMA = pa.schema([
    ("organisation_id", pa.string()), ("date", pa.date32()), ("to_member_id", pa.int64()),
    ("skill", pa.float64()), ("teamwork", pa.float64()), ("aggregate", pa.float64()),
    ("source", pa.string()), ("score_date", pa.date32()),
])
#: Per change, the sum of its pairs' increments (each negated where the change's
#: review is the pair's second), added in row order: the change is its cube root.
SUM_SCHEMA = pa.schema([
    ("organisation_id", pa.string()), ("date", pa.date32()), ("to_member_id", pa.int64()),
    ("position", pa.int64()), ("survey_request_id", pa.int64()),
    ("skill", pa.float64()), ("teamwork", pa.float64()), ("aggregate", pa.float64()),
])
_INCREMENTS = tuple(f"{d}_increment" for d in DIMENSIONS)
_NO_LIMIT = 1 << 62     # the dates were replayed once: no comparison limit applies again


@dataclass(frozen=True)
class Explanation:
    """The explanation of a member's updates on one or more dates.

    ``changes`` (laid out as ``velkor_changes``) holds every change of the
    member on the dates explained, in the order the engine added them;
    ``pairs`` (laid out as ``velkor_exploded_rows``) every compared pair in
    which a review that the member received took part, in row order;
    ``before`` (:data:`BEFORE_SCHEMA`) and ``after`` (laid out as
    ``velkor_scores``) the member's three scores around each date; ``sums``
    (:data:`SUM_SCHEMA`) each change's sum of increments; ``reviews`` (laid
    out as ``velkor_reviews``) the reviews of the pairs: the member's and those
    compared with them, in the order the engine was given them. ``recomputed``
    says per date whether its pairs were recomputed (the store kept none) or
    read.
    """

    target: str
    organisation_id: str
    member: int
    dates: tuple[dt.date, ...]
    recomputed: tuple[bool, ...]
    before: pa.Table
    after: pa.Table
    changes: pa.Table
    pairs: pa.Table
    sums: pa.Table
    reviews: pa.Table

    def to_text(self, names: Mapping[int, str] | None = None) -> str:
        """The explanation for a terminal: aligned, numbers rounded for reading; with
        ``names`` (member ids to display names) each member named beside its id."""
        from .format import explanation_text

        return explanation_text(self, names)

    def to_json(self, names: Mapping[int, str] | None = None) -> str:
        """The explanation as JSON, every float exact (see :func:`.format.explanation_json`);
        ``names`` adds the member's ``name`` and each review's ``from_member_name``."""
        from .format import explanation_json

        return explanation_json(self, names)

    def to_csv(self, table: str = "changes", names: Mapping[int, str] | None = None) -> str:
        """One of the tables as CSV with exact floats: ``changes`` (each change with its
        review and sums), ``pairs``, ``scores`` (before and after) or ``reviews``;
        ``names`` adds a name column after each member id column."""
        from .format import explanation_csv

        return explanation_csv(self, table, names)


def explain(target: str | os.PathLike[str], member: int, date: dt.date | str | None = None, *,
            organisation: str | int | None = None, since: dt.date | str | None = None,
            schema: str | None = None, wait: float | None = None,
            recompute: bool = False) -> Explanation:
    """Explain the updates of ``member`` in the store at ``target``, read-only.

    ``date``: the date of one update (a ``datetime.date`` or ``YYYY-MM-DD``);
    ``since``: every update on that date or later; neither: the member's last
    update. ``organisation`` may be left out when the store holds one, or only
    one organisation has the member. ``recompute`` recomputes the pairs even
    where the store kept them (a check of the kept rows). An unknown member,
    organisation or date is a :class:`UsageError` naming what is near it; a
    target that is not a store too; results that do not add up (a store
    changed by hand) are a :class:`StoreError`.
    """
    member = member_id(member)
    day = as_date(date)
    start = as_date(since, "--since")
    if day is not None and start is not None:
        raise UsageError("give a date or --since, not both")
    with reading(target, schema=schema, wait=wait) as reader:
        org = reader.organisation(organisation, member)
        reader.member_row(org, member)   # an unknown member names those near it
        scores = _updates(reader, org, member, day, start)
        parts = [_explain_date(reader, org, member, row, recompute)
                 for row in scores.to_pylist()]
    return Explanation(
        target=reader.target, organisation_id=org, member=member,
        dates=tuple(p["date"] for p in parts), recomputed=tuple(p["recomputed"] for p in parts),
        before=pa.Table.from_pylist([p["before"] for p in parts], BEFORE_SCHEMA),
        after=scores,
        changes=_concat([p["changes"] for p in parts], arrow_schema("velkor_changes")),
        pairs=_concat([p["pairs"] for p in parts], arrow_schema("velkor_exploded_rows")),
        sums=_concat([p["sums"] for p in parts], SUM_SCHEMA),
        reviews=_concat([p["reviews"] for p in parts], arrow_schema("velkor_reviews")))


def _concat(tables: Sequence[pa.Table], schema: pa.Schema) -> pa.Table:
    return pa.concat_tables([schema.empty_table(), *tables]).combine_chunks()


def _updates(reader: StoreReader, org: str, member: int, day: dt.date | None,
             since: dt.date | None) -> pa.Table:
    """The member's score rows to explain (``velkor_scores``), in date order."""
    backend = reader.backend
    who = f"member {member}{reader.named(org)}"
    if day is not None:
        rows = backend.read("velkor_scores", organisation=org, members=[member], from_date=day,
                            before=next_day(day))
        if rows.num_rows:
            return rows
        dates = reader.member_dates(org, member)
        processed = backend.read("velkor_dates", organisation=org, from_date=day,
                                 before=next_day(day), columns=["date"]).num_rows
        why = ("the organisation was processed on that date, but the member's reviews, if "
               "any, were compared with none" if processed else
               "no reviews of the organisation were processed on that date")
        raise UsageError(f"{reader.target}: {who} was not updated on {day.isoformat()} ({why}); "
                         f"its updates nearest it: {nearby_dates(dates, day)}")
    if since is not None:
        rows = backend.read("velkor_scores", organisation=org, members=[member],
                            from_date=since)
        if rows.num_rows:
            return rows
        dates = reader.member_dates(org, member)
        last = dates[-1].isoformat() if dates else "none"
        raise UsageError(f"{reader.target}: {who} has no update on {since.isoformat()} or "
                         f"later (its last update: {last})")
    last_row = reader.member_row(org, member)
    if int(last_row.column("updates")[0].as_py()) == 0:
        raise UsageError(f"{reader.target}: {who} has no update to explain (only its "
                         "initial score)")
    last = last_row.column("date")[0].as_py()
    return backend.read("velkor_scores", organisation=org, members=[member], from_date=last,
                        before=next_day(last))


# --------------------------------------------------------------------------- one date


@dataclass
class _Runs:
    """One date's reviews in passing order, cut into the engine's runs (groups).

    ``order``: the stored reviews' positions in passing order; ``starts`` and
    ``lengths``: each run's first position in that order and its length;
    ``offsets``: the row of each run's first pair among the date's rows.
    """

    reviews: pa.Table
    order: np.ndarray
    starts: np.ndarray
    lengths: np.ndarray
    offsets: np.ndarray
    keys: list[np.ndarray]

    @classmethod
    def of(cls, reviews: pa.Table, keep_file_order: bool) -> _Runs:
        # Stored order (seq) is the order in which the run passed them; sort_indices is
        # stable, as the replay's sort.
        order = pc.sort_indices(reviews, sort_keys=sort_keys(keep_file_order)).to_numpy()
        keys = [_column(reviews, c)[order] for c in ("cycle", "content_type_id",
                                                      "from_member_id")]
        n = order.size
        change = np.zeros(n, dtype=bool)
        if n:
            change[0] = True
        for k in keys:
            change[1:] |= k[1:] != k[:-1]
        starts = np.flatnonzero(change)
        lengths = np.diff(np.append(starts, n))
        pairs = lengths * (lengths - 1) // 2
        return cls(reviews, order, starts, lengths, np.cumsum(pairs) - pairs, keys)

    def of_member(self, member: int) -> np.ndarray:
        """The runs (ascending) that hold a review of ``member`` and make pairs."""
        to = _column(self.reviews, "to_member_id")[self.order]
        run_of = np.repeat(np.arange(self.starts.size), self.lengths)
        runs = np.unique(run_of[to == member])
        making: np.ndarray = runs[self.lengths[runs] > 1]
        return making

    def positions(self, runs: np.ndarray) -> np.ndarray:
        """The stored positions of the reviews of ``runs``, in passing order."""
        if runs.size == 0:
            return np.zeros(0, dtype=np.int64)
        return np.concatenate([self.order[self.starts[r]:self.starts[r] + self.lengths[r]]
                               for r in runs.tolist()])

    def key(self, run: int) -> tuple[int, int, int]:
        at = int(self.starts[run])
        return (int(self.keys[0][at]), int(self.keys[1][at]), int(self.keys[2][at]))


def _column(table: pa.Table, name: str) -> np.ndarray:
    col = table.column(name).combine_chunks()
    if pa.types.is_date32(col.type):
        col = col.view(pa.int32())
    out: np.ndarray = col.to_numpy(zero_copy_only=False)
    return out


def _explain_date(reader: StoreReader, org: str, member: int, after: dict[str, Any],
                  recompute: bool) -> dict[str, Any]:
    backend = reader.backend
    day: dt.date = after["date"]
    end = next_day(day)
    reviews = backend.read("velkor_reviews", organisation=org, from_date=day, before=end)
    runs = _Runs.of(reviews, reader.settings_of(org).keep_file_order)
    mine = runs.of_member(member)
    involved = reviews.take(pa.array(runs.positions(mine), pa.int64()))
    before = _before(reader, org, member, day)
    changes = backend.read("velkor_changes", organisation=org, from_date=day, before=end,
                           members=[member])
    kept = reader.exploded and not recompute
    if kept:
        pairs = backend.read("velkor_exploded_rows", organisation=org, from_date=day,
                             before=end, members=[member])
    else:
        pairs = _recompute(reader, org, member, day, runs, mine)
    sums = _check(reader, org, member, day, before, after, changes, pairs)
    return {"date": day, "recomputed": not kept, "before": before, "changes": changes,
            "pairs": pairs, "sums": sums, "reviews": involved}


def _before(reader: StoreReader, org: str, member: int, day: dt.date) -> dict[str, Any]:
    """The member's scores just before ``day``: its last stored score, else its initial
    score, else the engine's default."""
    backend = reader.backend
    cols = ["date", *DIMENSIONS]
    row = backend.latest("velkor_scores", organisation=org, before=day, members=[member],
                         columns=cols)
    source = "update"
    if row.num_rows == 0:
        row = backend.read("velkor_initial_scores", organisation=org, members=[member],
                           columns=cols)
        source = "initial"
    out: dict[str, Any] = {"organisation_id": org, "date": day, "to_member_id": member}
    if row.num_rows:
        values = row.slice(row.num_rows - 1).to_pylist()[0]
        out.update({d: values[d] for d in DIMENSIONS}, source=source,
                   score_date=values["date"])
    else:
        out.update({d: 0.0 for d in DIMENSIONS}, source="default", score_date=None)
    return out


def _state(reader: StoreReader, org: str, day: dt.date, members: Sequence[int]
           ) -> tuple[dict[str, float], dict[int, tuple[dt.date, float, float, float]]]:
    """The engine's bounds and the scores of ``members`` just before ``day``."""
    return state_before(reader.backend, org, day, members, reader.settings_of(org).bounds)


#: A run of more compared pairs than this is recomputed in parts (see :func:`_segments`).
WHOLE_RUN_PAIRS = 20_000
#: Reviews of such a run, besides the member's and the extremes, per part.
PART_REVIEWS = 64


def _segments(runs: _Runs, run: int, member: int) -> list[np.ndarray]:
    """The reviews of ``run`` to pass to the engine, as groups (each its positions within
    the run, ascending), so that every pair of the run with a review of ``member`` is
    made by one of them.

    A run of few pairs is one group. In a larger one, each pair's weights depend on
    its two reviews, the run's spread (the highest rating minus the lowest, per
    dimension), the reviewer and the state before the date, and on nothing else: so
    groups made of the member's reviews, the reviews that hold the run's lowest and
    highest ratings, and a part of the others, in the run's order, give the run's own
    pairs of the member's reviews with every other review, at a small share of the
    run's pairs.
    """
    n = int(runs.lengths[run])
    if n * (n - 1) // 2 <= WHOLE_RUN_PAIRS:
        return [np.arange(n)]
    picked = runs.order[runs.starts[run]:runs.starts[run] + n]
    to = _column(runs.reviews, "to_member_id")[picked]
    fixed = set(np.flatnonzero(to == member).tolist())
    for d in DIMENSIONS:
        ratings = _column(runs.reviews, d)[picked]
        fixed |= {int(np.argmin(ratings)), int(np.argmax(ratings))}
    rest = np.setdiff1d(np.arange(n), np.fromiter(fixed, np.int64))
    base = np.fromiter(sorted(fixed), np.int64)
    if rest.size == 0:
        return [base]
    return [np.union1d(base, rest[k:k + PART_REVIEWS])
            for k in range(0, rest.size, PART_REVIEWS)]


def _pair_places(m: int) -> tuple[np.ndarray, np.ndarray]:
    """The two positions of each of the m(m-1)/2 pairs of a group of m, in row order."""
    count = m - 1 - np.arange(m)
    first = np.repeat(np.arange(m), count)
    offset = np.arange(first.size) - np.repeat(np.cumsum(count) - count, count)
    return first, first + 1 + offset


def _recompute(reader: StoreReader, org: str, member: int, day: dt.date, runs: _Runs,
               mine: np.ndarray) -> pa.Table:
    """The pairs of ``member`` on ``day``, made again by the replay from the stored state."""
    schema = arrow_schema("velkor_exploded_rows")
    if mine.size == 0:
        return schema.empty_table()
    reviews = runs.reviews
    involved = reviews.take(pa.array(runs.positions(mine), pa.int64()))
    members = sorted(set(_column(involved, "from_member_id").tolist())
                     | set(_column(involved, "to_member_id").tolist()))
    bounds, records = _state(reader, org, day, members)
    stored = reader.settings_of(org)
    settings = Settings(bounds=dict(stored.bounds), threshold=stored.threshold,
                        keep_file_order=True, rank_by=stored.rank_by, max_comparisons=_NO_LIMIT,
                        rating_scale=stored.rating_scale)
    # The groups go to the engine in passing order (so kept in that order). Two groups
    # of the same key next to each other would merge: such a group begins a call of
    # its own.
    calls: list[list[tuple[int, np.ndarray]]] = []
    for run in mine.tolist():
        for segment in _segments(runs, run, member):
            if calls and runs.key(calls[-1][-1][0]) != runs.key(run):
                calls[-1].append((run, segment))
            else:
                calls.append([(run, segment)])
    reviewed = _column(reviews, "to_member_id")
    reviewers = _column(reviews, "from_member_id")
    parts = []
    for call in calls:
        at = np.concatenate([runs.order[runs.starts[r] + seg] for r, seg in call])
        table = reviews.take(pa.array(at, pa.int64()))
        who = set(reviewed[at].tolist()) | set(reviewers[at].tolist())
        state = OrgState(org, dict(bounds), {m: r for m, r in records.items() if m in who})
        sink = CollectingSink()
        replay_organisation(table, state, settings, sink, exploded=True)
        rows = sink.tables()["exploded"]
        assert rows is not None
        # Each pair's place among the date's rows: its run's first row plus the place
        # of its two reviews' pair within the run.
        places = []
        for r, seg in call:
            first, second = _pair_places(seg.size)
            i, j, n = seg[first], seg[second], int(runs.lengths[r])
            places.append(runs.offsets[r] + i * (2 * n - i - 1) // 2 + (j - i - 1))
        place = np.concatenate(places) if places else np.zeros(0, np.int64)
        rows = rows.set_column(rows.column_names.index("row"), "row",
                               pa.array(place.astype(np.int64)))
        ours = pc.or_(pc.equal(rows.column("to_member_id_1"), member),
                      pc.equal(rows.column("to_member_id_2"), member))
        parts.append(rows.filter(ours).select(schema.names).cast(schema))
    pairs = pa.concat_tables(parts)
    # A pair of two reviews that every part holds (the member's, the extremes) came
    # from each part: it is kept once, and the pairs go in row order.
    row = pairs.column("row").to_numpy()
    _, first = np.unique(row, return_index=True)
    return pairs.take(pa.array(first)).combine_chunks()


# --------------------------------------------------------------------------- adding up


def _bits(x: float) -> bytes:
    return struct.pack("<d", x)


def _check(reader: StoreReader, org: str, member: int, day: dt.date, before: dict[str, Any],
           after: dict[str, Any], changes: pa.Table, pairs: pa.Table) -> pa.Table:
    """The sums of the changes' increments, once the explanation is seen to add up."""

    def fault(what: str) -> StoreError:
        command = command_target(reader.backend)
        return StoreError(
            f"{reader.target}: the stored results of member {member}{reader.named(org)} "
            f"on {day.isoformat()} do not add up ({what}); the store does not agree with "
            f"its own history: 'velkor-replay verify {command}' lists every "
            f"difference; 'velkor-replay rebuild {command} -o NEW' replays its own "
            "reviews, initial scores and settings into a new store")

    # Per review of the member, its pairs' increments in row order (the first one as
    # it is, then each added), negated where the review is the pair's second.
    sums: dict[int, list[float]] = {}
    cols = [pairs.column(c).to_pylist() for c in
            ("id_1", "to_member_id_1", "id_2", "to_member_id_2", *_INCREMENTS)]
    for id_1, m_1, id_2, m_2, *inc in zip(*cols):
        for review, reviewed, sign in ((id_1, m_1, 1.0), (id_2, m_2, -1.0)):
            if reviewed != member:
                continue
            acc = sums.get(review)
            if acc is None:
                sums[review] = [x if sign > 0 else -x for x in inc]
            elif sign > 0:
                sums[review] = [a + x for a, x in zip(acc, inc)]
            else:
                sums[review] = [a - x for a, x in zip(acc, inc)]
    ccols = [changes.column(c).to_pylist() for c in ("position", "survey_request_id",
                                                     *DIMENSIONS)]
    if len(ccols[0]) != after["changes"]:
        raise fault(f"{len(ccols[0])} stored changes, the score row counts {after['changes']}")
    if set(ccols[1]) != set(sums):
        raise fault("the compared pairs and the changes name different reviews")
    rows = []
    score = [before[d] for d in DIMENSIONS]
    for position, review, *change in zip(*ccols):
        total = sums[review]
        if any(_bits(math.cbrt(t)) != _bits(c) for t, c in zip(total, change)):
            raise fault(f"the pairs of review {review} do not sum to its change")
        score = [s + c for s, c in zip(score, change)]
        rows.append({"organisation_id": org, "date": day, "to_member_id": member,
                     "position": position, "survey_request_id": review,
                     **dict(zip(DIMENSIONS, total))})
    for k, d in enumerate(DIMENSIONS):
        if _bits(score[k]) != _bits(after[d]) or \
                _bits(after[d] - before[d]) != _bits(after[f"{d}_change"]):
            raise fault(f"the score before and the changes do not make the stored {d}")
    return pa.Table.from_pylist(rows, SUM_SCHEMA)


"""What the report shows of one organisation, read from a store in a few bulk reads.

Each table is read once for the whole organisation (its members, dates,
score rows, changes, the reviewers of the reviews behind the changes and the
initial scores) and put in member order with one stable sort, so that each
member's rows are one slice of each column: the cost grows with the store's
rows, not with one query (or one Arrow conversion) per member.
"""

from __future__ import annotations

import datetime as dt
from dataclasses import dataclass, field
from functools import cached_property

import numpy as np
import pyarrow as pa

from ...layout import DIMENSIONS
from ...replay import Settings
from ...store import Backend
from ..percentiles import percentile_ranks

__all__ = ["Columns", "MemberRows", "OrgData", "read_organisation"]

_CHANGES = tuple(f"{d}_change" for d in DIMENSIONS)
_TRENDS = tuple(f"{d}_trend" for d in DIMENSIONS)


def _array(col: pa.ChunkedArray | pa.Array) -> np.ndarray:
    """A column as numpy: dates as days since 1970 (int64), nulls of ids as -1."""
    if isinstance(col, pa.ChunkedArray):
        col = col.combine_chunks()
    if pa.types.is_date32(col.type):
        col = col.view(pa.int32())
    if col.null_count:
        col = col.fill_null(-1)
    return np.asarray(col.to_numpy(zero_copy_only=False))


@dataclass(frozen=True)
class Columns:
    """A table's columns as numpy arrays in member order (a stable sort, so each member's
    rows keep the table's order), and each member's slice of them."""

    arrays: dict[str, np.ndarray]
    slices: dict[int, tuple[int, int]]

    @classmethod
    def of(cls, table: pa.Table) -> Columns:
        members = _array(table.column("to_member_id"))
        order = np.argsort(members, kind="stable")
        arrays = {name: _array(table.column(name))[order] for name in table.column_names}
        ordered = arrays["to_member_id"]
        keys, starts = np.unique(ordered, return_index=True)
        ends = np.append(starts[1:], ordered.size)
        return cls(arrays, {int(k): (int(a), int(b))
                            for k, a, b in zip(keys.tolist(), starts.tolist(), ends.tolist())})

    def of_member(self, member: int) -> dict[str, np.ndarray]:
        a, b = self.slices.get(member, (0, 0))
        return {name: arr[a:b] for name, arr in self.arrays.items()}


@dataclass(frozen=True)
class MemberRows:
    """One member's rows as numpy columns: its score updates (``velkor_scores``, in date
    order), its changes (``velkor_changes`` in the engine's order, with the reviewer of
    each review as ``from_member_id``, -1 where the review is missing) and its initial
    score, if any."""

    member: int
    updates: dict[str, np.ndarray]
    changes: dict[str, np.ndarray]
    initial: tuple[dt.date | None, float, float, float] | None


@dataclass
class OrgData:
    """One organisation of a store, as the report shows it."""

    organisation_id: str
    settings: Settings
    members: pa.Table          # velkor_members, by rank
    dates: pa.Table            # velkor_dates, by date
    scores: Columns            # velkor_scores (the columns shown), with the percentiles then
    changes: Columns           # velkor_changes with the review's from_member_id (see reviewers)
    initial: dict[int, tuple[dt.date | None, float, float, float]]
    names: dict[int, str] = field(default_factory=dict)
    #: Whether the rows name the reviewers (the review and its reviewer of each change).
    #: Without them ``changes`` holds no ``survey_request_id`` nor ``from_member_id``:
    #: what is never read can reach no page.
    reviewers: bool = True

    @property
    def rank_by(self) -> str:
        return self.settings.rank_by

    @property
    def last_date(self) -> dt.date | None:
        return self.dates.column("date")[-1].as_py() if self.dates.num_rows else None

    @property
    def first_date(self) -> dt.date | None:
        return self.dates.column("date")[0].as_py() if self.dates.num_rows else None

    @property
    def updates(self) -> int:
        """The organisation's score updates (rows of ``velkor_scores``)."""
        return int(self.scores.arrays["to_member_id"].size)

    @cached_property
    def member_list(self) -> list[int]:
        """Every member, by rank."""
        return [int(m) for m in self.members.column("to_member_id").to_pylist()]

    def summary_only(self) -> OrgData:
        """The organisation without its rows of scores and changes (what the list of
        organisations needs)."""
        empty = Columns({k: v[:0] for k, v in self.scores.arrays.items()}, {})
        return OrgData(self.organisation_id, self.settings, self.members, self.dates,
                       empty, Columns({k: v[:0] for k, v in self.changes.arrays.items()}, {}),
                       {}, self.names, self.reviewers)

    def rows_of(self, member: int) -> MemberRows:
        return MemberRows(member, self.scores.of_member(member), self.changes.of_member(member),
                          self.initial.get(member))

    def score_as_of(self, day: dt.date) -> dict[int, float]:
        """Each member's ``rank_by`` score as it stood after ``day`` (its last update on or
        before it, else its initial score when dated on or before it); members without
        either are left out."""
        k = DIMENSIONS.index(self.rank_by)
        out: dict[int, float] = {}
        for m, (d, *values) in self.initial.items():
            if d is not None and d <= day:
                out[m] = values[k]
        limit = (day - dt.date(1970, 1, 1)).days
        days = self.scores.arrays["date"]
        values = self.scores.arrays[self.rank_by]  # type: ignore[assignment]
        for m, (a, b) in self.scores.slices.items():
            # The member's rows are in date order: the last one on or before the day.
            j = a + int(np.searchsorted(days[a:b], limit, side="right")) - 1
            if j >= a:
                out[m] = float(values[j])
        return out


def _percentiles_at_updates(scores: dict[str, np.ndarray],
                            initial: dict[int, tuple[dt.date | None, float, float, float]]
                            ) -> dict[str, np.ndarray]:
    """Per dimension, at each row of ``scores`` (a member's update), the member's percentile
    rank within the organisation as the scores stood at the end of that date: among each
    member's last update on or before it, else its initial score when dated on or before
    it (what :meth:`OrgData.score_as_of` reads). One pass over the dates, each ranked
    once."""
    ids = scores["to_member_id"]
    days = scores["date"]
    out = {f"{d}_percentile": np.full(ids.size, np.nan) for d in DIMENSIONS}
    if not ids.size:
        return out
    dated = sorted(((d - dt.date(1970, 1, 1)).days, m, v) for m, (d, *v) in initial.items()
                   if d is not None)
    members = np.unique(np.concatenate([ids, np.array([m for _, m, _ in dated],
                                                      dtype=ids.dtype)]))
    where = np.searchsorted(members, ids)
    current = np.full((len(DIMENSIONS), members.size), np.nan)
    updated = np.zeros(members.size, dtype=bool)
    order = np.argsort(days, kind="stable")
    bounds = np.flatnonzero(np.diff(days[order])) + 1
    k = 0
    for rows in np.split(order, bounds):
        day = int(days[rows[0]])
        while k < len(dated) and dated[k][0] <= day:
            _, m, values = dated[k]
            one = int(np.searchsorted(members, m))
            if not updated[one]:
                current[:, one] = values
            k += 1
        at = where[rows]
        updated[at] = True
        for j, d in enumerate(DIMENSIONS):
            current[j, at] = scores[d][rows]
            out[f"{d}_percentile"][rows] = percentile_ranks(current[j])[at]
    return out


def _joined_changes(changes: pa.Table, reviews: pa.Table) -> pa.Table:
    """``changes`` in their order with each review's reviewer (null where the review is not
    found; the first review of a key that the store holds twice)."""
    changes = changes.append_column("_row", pa.array(np.arange(changes.num_rows), pa.int64()))
    reviews = reviews.rename_columns(["date", "survey_request_id", "to_member_id",
                                      "from_member_id"])
    key = ["date", "survey_request_id", "to_member_id"]
    if reviews.num_rows:
        # One review per key: the store may hold a key twice (--allow-duplicates).
        reviews = reviews.append_column("_seq", pa.array(np.arange(reviews.num_rows),
                                                         pa.int64()))
        firsts = reviews.group_by(key, use_threads=False).aggregate([("_seq", "min")])
        reviews = reviews.take(firsts.column("_seq_min").combine_chunks().sort())
        reviews = reviews.drop_columns(["_seq"])
    joined = changes.join(reviews, keys=key, join_type="left outer", use_threads=False)
    return joined.sort_by([("_row", "ascending")]).drop_columns(["_row"])


def read_organisation(backend: Backend, organisation: str, settings: Settings,
                      names: dict[int, str] | None = None, *, reviewers: bool = True
                      ) -> OrgData:
    """The organisation's rows of the store, read in one bulk read per table.

    ``reviewers=False``: the changes without their reviews and reviewers (neither the
    review ids nor the reviews are read), for a report given to the members themselves.
    """
    org = organisation
    members = backend.read("velkor_members", organisation=org)
    members = members.sort_by([("rank", "ascending"), ("to_member_id", "ascending")])
    dates = backend.read("velkor_dates", organisation=org)
    scores = backend.read("velkor_scores", organisation=org, columns=[
        "date", "to_member_id", *DIMENSIONS, *_CHANGES, *_TRENDS])
    if reviewers:
        changes = backend.read("velkor_changes", organisation=org, columns=[
            "date", "to_member_id", "survey_request_id", *DIMENSIONS])
        reviews = backend.read("velkor_reviews", organisation=org, columns=[
            "date", "id", "to_member_id", "from_member_id"])
        changes = _joined_changes(changes, reviews)
    else:
        changes = backend.read("velkor_changes", organisation=org, columns=[
            "date", "to_member_id", *DIMENSIONS])
    initial_rows = backend.read("velkor_initial_scores", organisation=org,
                                columns=["to_member_id", "date", *DIMENSIONS])
    initial = {int(m): (d, s, t, a) for m, d, s, t, a in
               zip(*(initial_rows.column(c).to_pylist() for c in initial_rows.column_names))}
    names = dict(names or {})
    if not reviewers and names:
        # Only the members' own names: a names file may name reviewers that are not.
        ids = set(members.column("to_member_id").to_pylist())
        names = {m: n for m, n in names.items() if m in ids}
    scores_by_member = Columns.of(scores)
    scores_by_member.arrays.update(_percentiles_at_updates(scores_by_member.arrays, initial))
    return OrgData(org, settings, members, dates, scores_by_member, Columns.of(changes),
                   initial, names, reviewers)

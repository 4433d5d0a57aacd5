"""Peer Rank scores for review histories.

Every member of an organisation has a current score in three dimensions,
``skill``, ``teamwork`` and ``aggregate``. A :class:`PeerRank` engine holds
those scores and moves them as members review one another: call
:meth:`PeerRank.process_date` once per date with that date's :class:`Review`
objects. :func:`get_trend_type_values` labels a series of scores rising,
falling or flat.

All classes are final (they cannot be subclassed), their attributes are
read-only, and every object is a snapshot: nothing returned by the engine
follows later updates. Identifiers are integers from 0 to 4294967295; a value
outside that range raises ``OverflowError``. A wrong argument type raises
``TypeError`` naming the argument. An element of a list argument that cannot
be converted (for example a non-``Review`` in ``reviews_list``) is treated as
an internal failure and raises ``NativePanic``, an exception class that
derives directly from ``BaseException`` (so ``except Exception`` does not
catch it) and is not an attribute of the module.

Results are deterministic: the same engine state and input give the same
output, in the same order, on every run.
"""

import datetime
from typing import final

__all__ = ["PeerRank", "PeerRankScoreData", "Review", "ExplodedRow", "get_trend_type_values"]

@final
class Review:
    """One review: what one member (the reviewer) rated about another member in one cycle.

    Construct it with all nine values, by position or by keyword; there are
    no defaults. No value is checked beyond its type: a member may review
    themselves and ratings may be any float. The engine copies the review,
    so the object can be reused or dropped after a call.
    """

    def __new__(
        cls,
        date: datetime.date,
        cycle: datetime.date,
        content_type_id: int,
        from_member_id: int,
        to_member_id: int,
        id: int,
        skill: float,
        teamwork: float,
        aggregate: float,
    ) -> Review:
        """Build a review.

        ``date`` and ``cycle`` take a ``datetime.date`` (a ``datetime.datetime``
        counts by its calendar date); the four ids take integers from 0 to
        4294967295; the three ratings take floats (an ``int`` is accepted).
        The first argument that cannot be converted raises ``TypeError`` or
        ``OverflowError`` under its name.
        """

    @property
    def date(self) -> datetime.date:
        """The date of the review (a new object at every access). The engine does not use it."""

    @property
    def cycle(self) -> datetime.date:
        """The review cycle, identified by a date; part of the key that groups reviews."""

    @property
    def content_type_id(self) -> int:
        """The content type reviewed; part of the key that groups reviews."""

    @property
    def from_member_id(self) -> int:
        """The reviewer; part of the key that groups reviews."""

    @property
    def to_member_id(self) -> int:
        """The reviewed member, whose scores the review moves."""

    @property
    def id(self) -> int:
        """The review's id; it reappears as ``id_1``/``id_2`` of exploded rows and as
        ``survey_request_id`` of the changes it causes."""

    @property
    def skill(self) -> float:
        """The rating in the skill dimension."""

    @property
    def teamwork(self) -> float:
        """The rating in the teamwork dimension."""

    @property
    def aggregate(self) -> float:
        """The rating in the aggregate dimension."""

@final
class PeerRankScoreDeltaData:
    """One change of one member's three scores on one date, caused by one review.

    Found only in :attr:`PeerRankScoreData.deltas`: the class is not an
    attribute of the module at run time and has no constructor (calling it
    raises ``TypeError``). Import it for annotations only, under
    ``typing.TYPE_CHECKING``.
    """

    @property
    def survey_request_id(self) -> int:
        """The ``id`` of the review whose score increments this change accumulates."""

    @property
    def to_member_id(self) -> int:
        """The member whose scores change."""

    @property
    def teamwork(self) -> float:
        """The change of the teamwork score."""

    @property
    def skill(self) -> float:
        """The change of the skill score."""

    @property
    def aggregate(self) -> float:
        """The change of the aggregate score."""

    @property
    def date(self) -> datetime.date:
        """The date of the ``process_date`` call that made the change (a new object at every access)."""

    def massage(self) -> None:
        """Replace ``skill``, ``teamwork`` and ``aggregate`` by their real cube roots, in place.

        The engine applies this to every change it accumulates. Calling it on
        an object taken from ``deltas`` changes only that object, never the
        score record it came from.
        """

@final
class PeerRankScoreData:
    """A member's score record: the three current scores, their date and the latest changes.

    Records built from Python have no changes. Records returned by the engine
    are copies and do not follow later updates.
    """

    def __new__(
        cls,
        to_member_id: int,
        date: datetime.date,
        skill: float,
        teamwork: float,
        aggregate: float,
    ) -> PeerRankScoreData:
        """Build a score record with an empty ``deltas``.

        ``to_member_id`` takes an integer from 0 to 4294967295, ``date`` a
        ``datetime.date``, the scores floats (an ``int`` is accepted).
        """

    @property
    def to_member_id(self) -> int:
        """The member whose scores these are."""

    @property
    def date(self) -> datetime.date:
        """The date on which the scores were last set (1970-01-01 for a member the engine
        created on first sight); a new object at every access."""

    @property
    def skill(self) -> float:
        """The current skill score."""

    @property
    def teamwork(self) -> float:
        """The current teamwork score."""

    @property
    def aggregate(self) -> float:
        """The current aggregate score."""

    @property
    def deltas(self) -> list[PeerRankScoreDeltaData]:
        """The changes of the member's latest update, in the order in which they were added.

        A new list of new objects at every access; changing it does not change
        the record. Empty for a record built from Python.
        """

@final
class ExplodedRow:
    """The record of one compared pair of reviews: one reviewer's two reviews in one cycle
    for one content type, with the weights and the increment of every dimension.

    Produced only by :meth:`PeerRank.process_date`; no constructor (calling
    the class raises ``TypeError``).
    """

    @property
    def content_type_id(self) -> int:
        """The content type that the pair's reviews share."""

    @property
    def from_member_id(self) -> int:
        """The reviewer who gave both reviews."""

    @property
    def date(self) -> datetime.date:
        """The date passed to ``process_date``."""

    @property
    def cycle(self) -> datetime.date:
        """The cycle that the pair's reviews share."""

    @property
    def id_1(self) -> int:
        """The ``id`` of the pair's first review (earlier in the list)."""

    @property
    def id_2(self) -> int:
        """The ``id`` of the pair's second review."""

    @property
    def to_member_id_1(self) -> int:
        """The member reviewed by the first review."""

    @property
    def to_member_id_2(self) -> int:
        """The member reviewed by the second review."""

    @property
    def skill_reviewer_weight(self) -> float:
        """The reviewer's weight in skill: 1.0 at the lower bound to 4.0 at the upper one
        (2.5 when the bounds give no range); the same in every row of one reviewer's run."""

    @property
    def skill_spread_weight(self) -> float:
        """How far apart the two skill ratings are, relative to the run's spread (0.0 for a
        gap of 5.0 or less)."""

    @property
    def skill_expectation_weight(self) -> float:
        """How surprising the skill comparison is given the current scores (0.01 to 1.0)."""

    @property
    def skill_increment(self) -> float:
        """The pair's skill increment: positive when the first member was rated higher."""

    @property
    def teamwork_reviewer_weight(self) -> float:
        """The reviewer's weight in teamwork; see ``skill_reviewer_weight``."""

    @property
    def teamwork_spread_weight(self) -> float:
        """The spread weight of the two teamwork ratings; see ``skill_spread_weight``."""

    @property
    def teamwork_expectation_weight(self) -> float:
        """The expectation weight in teamwork; see ``skill_expectation_weight``."""

    @property
    def teamwork_increment(self) -> float:
        """The pair's teamwork increment; see ``skill_increment``."""

    @property
    def aggregate_reviewer_weight(self) -> float:
        """The reviewer's weight in aggregate; see ``skill_reviewer_weight``."""

    @property
    def aggregate_spread_weight(self) -> float:
        """The spread weight of the two aggregate ratings; see ``skill_spread_weight``."""

    @property
    def aggregate_expectation_weight(self) -> float:
        """The expectation weight in aggregate; see ``skill_expectation_weight``."""

    @property
    def aggregate_increment(self) -> float:
        """The pair's aggregate increment; see ``skill_increment``."""

    def to_list(self) -> list[int | float | datetime.date]:
        """The twenty fields as a new list: ``content_type_id``, ``from_member_id``, ``date``,
        ``cycle``, ``id_1``, ``id_2``, ``to_member_id_1``, ``to_member_id_2``, then for skill,
        teamwork and aggregate in turn the reviewer weight, spread weight, expectation weight
        and increment."""

@final
class PeerRank:
    """The Peer Rank engine: the current score record of every known member and six bounds.

    Build it once from the members' current records, then call
    :meth:`process_date` once per date, in date order, and read scores back
    with :meth:`get_prs`. A member the engine does not know starts with the
    default record: scores 0.0, dated 1970-01-01.

    A method called on an engine that is already inside one of its own
    methods (re-entrantly) raises ``RuntimeError``.
    """

    def __new__(
        cls,
        prs_by_employee_id: dict[int, PeerRankScoreData],
        *,
        min_skill: float = 0.0,
        max_skill: float = 0.0,
        min_teamwork: float = 0.0,
        max_teamwork: float = 0.0,
        min_aggregate: float = 0.0,
        max_aggregate: float = 0.0,
    ) -> PeerRank:
        """Build an engine from a copy of every record of ``prs_by_employee_id``.

        The dictionary's key, not the record's ``to_member_id``, is the id the
        record is stored under. The six bounds give the range of each
        dimension (0.0 when not given); they are not checked, are never
        narrowed, and widen after every date to take in the new scores.
        Scores are never clamped to them. Other keyword names are accepted
        and ignored at run time, so a misspelt bound silently stays 0.0.
        """

    def process_date(
        self, reviews_list: list[Review], date: datetime.date
    ) -> tuple[list[PeerRankScoreData], list[ExplodedRow]]:
        """Process the reviews of one date and update the scores.

        The list is cut into runs of consecutive reviews with the same
        (``cycle``, ``content_type_id``, ``from_member_id``); every pair of
        reviews within a run is compared, with the scores as they stood
        before the date. Reviews with the same key that are not next to each
        other are not compared, so sort each date's reviews by that key
        first. Each review's increments become one change per (review id,
        reviewed member id), compressed by a cube root, and every reviewed
        member's changes are added to its score.

        Returns the new score records (one per member reviewed in at least
        one pair) and the exploded rows (one per pair, runs in list order,
        pairs (0, 1), (0, 2), ..., (1, 2), ... within a run). The order is
        deterministic: the changes are taken in the order in which their key
        (review id, reviewed member id) is first met in the rows; the new
        records come in the order in which each member is first met among
        those changes, and a record's ``deltas`` follow the same order.

        ``reviews_list`` must be a ``list`` (a tuple raises ``TypeError``) of
        :class:`Review`; any other element raises ``NativePanic`` and leaves
        the engine unchanged. ``date`` becomes the date of every row, change
        and new record.
        """

    def get_prs(self, employee_id: int) -> PeerRankScoreData:
        """A copy of the member's current record, creating the default record
        (scores 0.0, dated 1970-01-01) if the engine does not know the member."""

def get_trend_type_values(prs_values: list[float], threshold: float) -> list[int]:
    """Label every point of a score series rising (1), falling (-1) or flat (0).

    The label at position i is 1 if the signal line of a moving-average
    convergence/divergence with spans 12, 26 and 9 (exponentially weighted
    means over all values so far) is above ``threshold``, -1 if it is below
    ``-threshold``, else 0. Position i depends only on values 0 to i.
    ``prs_values`` must be a non-empty ``list`` of numbers; an empty list or an
    element that is not a number raises ``NativePanic``.
    """

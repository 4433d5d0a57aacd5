"""Views of results: an in-memory replay's :class:`~.result.ReplayResult` and its summary
text, and views read straight from a store, never writing to it: why a member's score
moved (:func:`explain`), the usual tables of the scores (:mod:`.show`) and, for the people
who audit the reviews, the reviewers, the members who review each other and how far the
scores can be compared (:mod:`.audit`)."""

from .audit import components, coverage, raters, reciprocity
from .explain import Explanation, explain
from .result import Change, MemberSummary, ReplayResult, ScoreUpdate, member_summaries
from .show import falling, member_history, movers, ranking, rising
from .summary import summary_text

__all__ = ["Change", "Explanation", "MemberSummary", "ReplayResult", "ScoreUpdate",
           "components", "coverage", "explain", "falling", "member_history", "member_summaries",
           "movers", "ranking", "raters", "reciprocity", "rising", "summary_text"]

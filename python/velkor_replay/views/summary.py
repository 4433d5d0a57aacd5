"""The summary text of an in-memory replay: counts, top and bottom members, who rises and falls."""

from __future__ import annotations

import datetime as dt
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING

from ..layout import DIMENSIONS, TREND_NAMES, counted

if TYPE_CHECKING:  # pragma: no cover - types only
    from ..replay import OrgSummary
    from .result import MemberSummary, ReplayResult

__all__ = ["summary_text"]


# --------------------------------------------------------------------------- summary


def _table(members: Sequence[MemberSummary], rank_by: str) -> list[str]:
    dims = [rank_by] + [d for d in DIMENSIONS if d != rank_by]
    head = f"  {'rank':>4}  {'member':>10}  " + "  ".join(f"{d:>9}" for d in dims) + "  trend"
    lines = [head]
    for m in members:
        values = "  ".join(f"{m.score(d):9.3f}" for d in dims)
        lines.append(f"  {m.rank:>4}  {m.to_member_id:>10}  {values}  "
                     f"{TREND_NAMES[m.trend(rank_by)]}")
    return lines


def _ids(members: Sequence[MemberSummary], limit: int) -> str:
    shown = ", ".join(str(m.to_member_id) for m in members[:limit])
    if len(members) > limit:
        shown += f", ... ({len(members) - limit} more)"
    return shown or "none"


def _span(first: dt.date | None, last: dt.date | None) -> str:
    return f" ({first.isoformat()} to {last.isoformat()})" if first and last else ""


def _dates_of(summaries: Sequence[OrgSummary]) -> int:
    """The dates replayed, each counted once however many organisations it holds."""
    if all(len(x.days) == x.dates for x in summaries):
        return len({d for x in summaries for d in x.days})
    return max((x.dates for x in summaries), default=0)


def _members_part(result: ReplayResult, top: int, organisation: str | None) -> list[str]:
    """The top and bottom ``top`` members of one organisation, who rises and who falls."""
    rank_by = result.rank_by
    ranked = result.ranked(organisation)
    lines: list[str] = []
    n = min(top, len(ranked))
    if n:
        lines += ["", f"Top {counted(n, 'member')}:"] + _table(result.top(n, organisation),
                                                               rank_by)
        lines += ["", f"Bottom {counted(n, 'member')}:"] + _table(
            result.bottom(n, organisation), rank_by)
    rising, falling = result.rising(organisation), result.falling(organisation)
    lines += ["", f"Rising ({len(rising)}): {_ids(rising, 2 * max(top, 1))}",
              f"Falling ({len(falling)}): {_ids(falling, 2 * max(top, 1))}"]
    return lines


def summary_text(result: ReplayResult, top: int = 5, *, organisations_shown: int = 20,
                 thresholds: Mapping[str, float] | None = None) -> str:
    """The summary printed after a run.

    The counts (each date counted once, however many organisations it holds),
    then the top and bottom ``top`` members and who rises and who falls. With
    several organisations: first one line per organisation with its leading
    member, then those lists for each organisation (at most
    ``organisations_shown`` of them). ``thresholds``: each organisation's trend
    threshold, where they are not all that of ``result.settings`` (an organisation of a
    rating scale of its own): those that differ are named beside it.
    """
    s = result.summaries
    firsts = [x.first_date for x in s.values() if x.first_date]
    lasts = [x.last_date for x in s.values() if x.last_date]
    members = result.members.num_rows
    updates = sum(x.score_rows for x in s.values())
    n_dates = _dates_of(list(s.values()))
    orgs = f" in {len(s)} organisations" if len(s) > 1 else ""
    lines = [f"Replayed {counted(result.reviews, 'review')} on {counted(n_dates, 'date')}"
             f"{_span(min(firsts, default=None), max(lasts, default=None))}{orgs}: "
             f"{counted(updates, 'score update')} of {counted(members, 'member')}."]
    if result.self_reviews:
        n = result.self_reviews
        lines.append(f"{n} self-review{'' if n == 1 else 's'} (a member reviewing themselves) "
                     f"{'is' if n == 1 else 'are'} part of the replay.")
    rank_by = result.rank_by
    threshold = result.settings.threshold
    own = [f"organisation {org}: {t!r}" for org, t in sorted((thresholds or {}).items())
           if org in s and t != threshold]
    lines.append(f"Ranking by {rank_by}; trend threshold {threshold!r}"
                 + (f" ({', '.join(own)})." if own else "."))
    if not members:
        return "\n".join(lines) + "\n"
    if len(s) == 1:
        return "\n".join(lines + _members_part(result, top, None)) + "\n"
    shown = list(s)[:organisations_shown]
    lines += ["", f"  {'organisation':>14}  {'reviews':>9}  {'members':>8}  "
                  f"{'top member':>10}  {rank_by:>9}"]
    for org in shown:
        ranked = result.ranked(org)
        best = ranked[0] if ranked else None
        lines.append(f"  {org:>14}  {s[org].reviews:>9}  {len(ranked):>8}  "
                     + (f"{best.to_member_id:>10}  {best.score(rank_by):9.3f}" if best else ""))
    if len(s) > organisations_shown:
        lines.append(f"  ... ({len(s) - organisations_shown} more organisations)")
    for org in shown:
        x = s[org]
        lines += ["", f"Organisation {org or '(none)'}: {counted(x.reviews, 'review')} on "
                      f"{counted(x.dates, 'date')}{_span(x.first_date, x.last_date)}, "
                      f"{counted(len(result.ranked(org)), 'member')}."]
        lines += _members_part(result, top, org)[1:]
    if len(s) > organisations_shown:
        lines += ["", f"The other {len(s) - organisations_shown} organisations are not shown; "
                      "--organisation ID replays one alone."]
    return "\n".join(lines) + "\n"

"""What a run did: per organisation (new, skipped, replaced and removed reviews, the date
it replayed from) and the settings it ran with; or, for a dry run, what it would do.
"""

from __future__ import annotations

import datetime as dt
from dataclasses import dataclass, field

import pyarrow as pa

from ..layout import counted
from ..replay import (
    OrgSummary,
    Settings,
)


def _share(percent: float) -> str:
    """A percentage that shows 100% only for all and 0% only for none."""
    if percent >= 100.0 or percent <= 0.0:
        return f"{percent:.0f}%"
    return f"{min(max(percent, 0.1), 99.9):.1f}%"


@dataclass
class OrgReport:
    """What a run did to one organisation."""

    organisation_id: str
    new: int = 0                 # reviews added
    skipped: int = 0             # reviews already stored with the same values
    replaced: int = 0            # stored reviews given new values (--replace-changed)
    from_date: dt.date | None = None   # the earliest date replayed
    summary: OrgSummary | None = None
    members: pa.Table | None = None    # the organisation's members table after the run
    removed: int = 0             # stored reviews taken out (remove; replace: dropped)
    missing: int = 0             # reviews asked to be removed that the store does not hold
    emptied: bool = False        # remove took out every review of the organisation
    settings: Settings | None = None   # the settings it ran with (its own bounds, threshold)
    own_settings: dict[str, str] = field(default_factory=dict)  # its rows of its own


@dataclass
class RunReport:
    """What a run did: per organisation, and the settings it ran with.

    ``settings`` are the store's (the defaults of its organisations); an
    organisation with a rating scale of its own has its settings in its
    :class:`OrgReport`. A ``dry_run`` report says what the run would do: the
    store was not changed.
    """

    target: str
    mode: str
    settings: Settings
    exploded: bool
    created: bool
    organisations: dict[str, OrgReport] = field(default_factory=dict)
    dry_run: bool = False
    source: str | None = None          # rebuild: the store the reviews came from
    asked: str = ""                    # remove: which reviews were asked for, in words

    @property
    def changed(self) -> bool:
        """Whether the run changed the store (False: the input brought nothing new, or there
        was nothing to remove); for a dry run, whether it would."""
        return self.created or any(o.new or o.replaced or o.removed
                                   for o in self.organisations.values())

    @property
    def new(self) -> int:
        return sum(o.new for o in self.organisations.values())

    @property
    def skipped(self) -> int:
        return sum(o.skipped for o in self.organisations.values())

    @property
    def replaced(self) -> int:
        return sum(o.replaced for o in self.organisations.values())

    @property
    def removed(self) -> int:
        return sum(o.removed for o in self.organisations.values())

    @property
    def missing(self) -> int:
        return sum(o.missing for o in self.organisations.values())

    @property
    def from_date(self) -> dt.date | None:
        """The earliest date replayed (or to replay), over the organisations."""
        starts = [o.from_date for o in self.organisations.values() if o.from_date is not None]
        return min(starts) if starts else None

    def message(self) -> str:
        """One line saying what the run did to the store (or, dry, what it would do)."""
        if self.mode == "remove":
            return self._removal_message()
        if not self.changed:
            held = ("the 1 review is" if self.skipped == 1
                    else f"all {self.skipped} reviews are")
            line = (f"Nothing new: {held} already in {self.target}; "
                    "the store is unchanged.")
            return f"Dry run: {line}" if self.dry_run else line
        if self.source and not self.dry_run:
            return (f"Built {self.target} from the {counted(self.new, 'review')}"
                    f"{self._organisations()} in {self.source}.")
        parts = [counted(self.new, "new review")]
        if self.skipped:
            parts.append(f"{self.skipped} already stored (skipped)")
        if self.replaced:
            parts.append(f"{self.replaced} replaced")
        if self.dry_run and self.removed:
            parts.append(f"{counted(self.removed, 'stored review')} dropped")
        start = self.from_date
        when = f", replayed from {start.isoformat()}" if start and not self.created else ""
        origin = f" from the reviews of {self.source}" if self.source else ""
        if self.dry_run:
            verb = "would build" if self.created or self.mode == "replace" else "would update"
            when = when.replace("replayed", "replaying")
            return (f"Dry run: {verb} {self.target}{origin}: {', '.join(parts)}{when}; "
                    "nothing was changed.")
        verb = "Built" if self.created else "Updated"
        return f"{verb} {self.target}{origin}: {', '.join(parts)}{when}."

    def warnings(self) -> list[str]:
        """One line per organisation whose ratings, in some dimension, span no more than
        the engine's dead zone over the reviews this run replayed: no pair of them moves a
        score in that dimension. Each line names the dimensions, the share of the compared
        pairs that carried no weight in any dimension, and the cure."""
        from ..layout import DEAD_ZONE, DIMENSIONS

        lines = []
        for org, o in sorted(self.organisations.items()):
            s = o.summary
            if s is None or not s.narrow or not s.pairs:   # no comparison: nothing lost
                continue
            who = f"organisation {org}: " if org else ""
            dims = [d for d in DIMENSIONS if d in s.narrow]
            named = (" and ".join(dims) if len(dims) < 3
                     else f"{dims[0]}, {dims[1]} and {dims[2]}")
            share = 100.0 * s.dead_pairs / s.pairs
            lines.append(
                f"{who}the {named} ratings span {DEAD_ZONE:g} or less, the engine's dead zone "
                f"(a rating gap of {DEAD_ZONE:g} or less gives a pair no weight): "
                f"{_share(share)} of the {s.pairs:,} compared pairs carried no weight; "
                "give their scale with --rating-scale LOW HIGH to map them onto 0 to 100")
        return lines

    def _organisations(self) -> str:
        n = len(self.organisations)
        return f" of {n} organisations" if n > 1 else ""

    def _removal_message(self) -> str:
        asked = self.asked or "the reviews asked for"
        if not self.removed:
            line = f"Nothing to remove: {self.target} holds none of {asked}"
            if self.missing:
                line += f" ({self.missing} asked for)"
            line += "; the store is unchanged."
            return f"Dry run: {line}" if self.dry_run else line
        missing = f"; {self.missing} of those asked for were not found" if self.missing else ""
        emptied = sorted(o.organisation_id for o in self.organisations.values() if o.emptied)
        left = (f"; organisation {', '.join(emptied)} is left without reviews"
                if emptied else "")
        start = self.from_date
        when = f", replayed from {start.isoformat()}" if start else ""
        if self.dry_run:
            return (f"Dry run: would remove {counted(self.removed, 'review')} ({asked}) from "
                    f"{self.target}{when.replace('replayed', 'replaying')}{missing}{left}; "
                    "nothing was changed.")
        return (f"Removed {counted(self.removed, 'review')} ({asked}) from "
                f"{self.target}{when}{missing}{left}.")

    def plan_text(self) -> str:
        """What the run did (or would do) per organisation: a table of its counts and the
        date replayed from, then :meth:`message`."""
        lines = [f"  {'organisation':<16} {'new':>9} {'skipped':>9} {'replaced':>9} "
                 f"{'removed':>9}  replay from"]
        for org, o in sorted(self.organisations.items()):
            name = org if org else "(none)"
            start = o.from_date.isoformat() if o.from_date is not None else "-"
            lines.append(f"  {name:<16} {o.new:>9} {o.skipped:>9} {o.replaced:>9} "
                         f"{o.removed:>9}  {start}")
        return "\n".join([*lines, self.message()])

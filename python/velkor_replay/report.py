"""What a run shows: the summary text, the progress display and the trajectory plot."""

from __future__ import annotations

import datetime as dt
import os
import sys
import time
from collections.abc import Sequence
from typing import IO, Any, TextIO, cast

from .replay import DIMENSIONS, MemberSummary, ReplayResult

__all__ = ["TREND_NAMES", "Progress", "plot_trajectories", "summary_text"]

TREND_NAMES = {1: "rising", -1: "falling", 0: "flat"}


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


def summary_text(result: ReplayResult, top: int = 5, *, organisations_shown: int = 20) -> str:
    """The summary printed after a run.

    One organisation: the counts, then the top and bottom ``top`` members and
    who rises and who falls. Several: the totals and one line per organisation
    (at most ``organisations_shown``), each with its leading member.
    """
    s = result.summaries
    firsts = [x.first_date for x in s.values() if x.first_date]
    lasts = [x.last_date for x in s.values() if x.last_date]
    members = result.members.num_rows
    updates = sum(x.score_rows for x in s.values())
    n_dates = sum(x.dates for x in s.values())
    orgs = f" in {len(s)} organisations" if len(s) > 1 else ""
    lines = [f"Replayed {result.reviews} reviews on {n_dates} dates"
             f"{_span(min(firsts, default=None), max(lasts, default=None))}{orgs}: "
             f"{updates} score updates of {members} members."]
    if result.self_reviews:
        n = result.self_reviews
        lines.append(f"{n} self-review{'' if n == 1 else 's'} (a member reviewing themselves) "
                     f"{'is' if n == 1 else 'are'} part of the replay.")
    rank_by = result.rank_by
    lines.append(f"Ranking by {rank_by}; trend threshold {result.settings.threshold!r}.")
    if not members:
        return "\n".join(lines) + "\n"
    if len(s) > 1:
        lines += ["", f"  {'organisation':>14}  {'reviews':>9}  {'members':>8}  "
                      f"{'top member':>10}  {rank_by:>9}"]
        for org in list(s)[:organisations_shown]:
            ranked = result.ranked(org)
            best = ranked[0] if ranked else None
            lines.append(f"  {org:>14}  {s[org].reviews:>9}  {len(ranked):>8}  "
                         + (f"{best.to_member_id:>10}  {best.score(rank_by):9.3f}" if best else ""))
        if len(s) > organisations_shown:
            lines.append(f"  ... ({len(s) - organisations_shown} more organisations)")
        return "\n".join(lines) + "\n"
    n = min(top, members)
    if n:
        lines += ["", f"Top {n} members:"] + _table(result.top(n), rank_by)
        lines += ["", f"Bottom {n} members:"] + _table(result.bottom(n), rank_by)
    rising, falling = result.rising(), result.falling()
    lines += ["", f"Rising ({len(rising)}): {_ids(rising, 2 * max(top, 1))}",
              f"Falling ({len(falling)}): {_ids(falling, 2 * max(top, 1))}"]
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------- progress


class Progress:
    """The progress of a run over its phases: reading, replaying, writing.

    ``mode``: ``None`` shows a bar when ``stream`` is a terminal and nothing
    otherwise; ``True`` (``--progress``) shows the bar on a terminal and plain
    log lines elsewhere (one when a phase starts and ends, and one every
    ``interval`` seconds: date reached, rows written, elapsed time); ``False``
    shows nothing. The bar needs rich; without it a terminal gets the plain lines.

    Use :meth:`phase` to start a phase, :meth:`replayed` as the ``progress``
    callback of :func:`velkor_replay.replay.replay_organisation`, and
    :meth:`close` (or ``with``) at the end.
    """

    def __init__(self, mode: bool | None = None, *, stream: TextIO | None = None,
                 interval: float = 5.0) -> None:
        self.stream = stream if stream is not None else sys.stderr
        tty = bool(getattr(self.stream, "isatty", lambda: False)())
        self.enabled = mode is not False and (tty or mode is True)
        self.bar = None
        if self.enabled and tty:
            try:
                from rich.console import Console
                from rich.progress import (BarColumn, MofNCompleteColumn, TextColumn,
                                           TimeElapsedColumn)
                from rich.progress import Progress as RichProgress
            except ImportError:
                pass
            else:
                self.bar = RichProgress(TextColumn("{task.description}"), BarColumn(),
                                        MofNCompleteColumn(), TextColumn("{task.fields[info]}"),
                                        TimeElapsedColumn(), transient=True,
                                        console=Console(file=self.stream))
                self.bar.start()
        self.interval = interval
        self.start = time.monotonic()
        self.name = ""
        self.total: int | None = None
        self.done = 0
        self.rows = 0
        self.date: dt.date | None = None
        self.last_line = self.start
        self.task: Any = None

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _elapsed(self) -> str:
        return f"{time.monotonic() - self.start:.1f} s"

    def _line(self, text: str) -> None:
        print(f"velkor-replay: {text} [{self._elapsed()}]", file=self.stream, flush=True)
        self.last_line = time.monotonic()

    def phase(self, name: str, total: int | None = None, detail: str = "") -> None:
        """Start a phase (``"reading"``, ``"replaying"``, ``"writing"``); ``total`` counts its
        steps (dates when replaying)."""
        if not self.enabled:
            return
        self._end_phase()
        self.name, self.total, self.done = name, total, 0
        if self.bar is not None:
            self.task = self.bar.add_task(name.capitalize() + (f" {detail}" if detail else ""),
                                          total=total, info="")
        else:
            self._line(f"{name}{' ' + detail if detail else ''}"
                       + (f" ({total} dates)" if total is not None and name == "replaying" else "")
                       + " ...")

    def replayed(self, date: dt.date, reviews: int, rows: int) -> None:
        """One date done (the ``progress`` callback of the replay)."""
        if not self.enabled:
            return
        self.done += 1
        self.rows += rows
        self.date = date
        if self.bar is not None and self.task is not None:
            self.bar.update(self.task, advance=1,
                            info=f"{date.isoformat()}  {self.rows:,} rows")
        elif time.monotonic() - self.last_line >= self.interval:
            of = f"/{self.total}" if self.total is not None else ""
            self._line(f"replaying: date {date.isoformat()} ({self.done}{of} dates), "
                       f"{self.rows:,} rows written")

    def _end_phase(self) -> None:
        if not self.name:
            return
        if self.bar is not None:
            if self.task is not None:
                self.bar.remove_task(self.task)
                self.task = None
        elif self.name == "replaying":
            self._line(f"replayed {self.done} dates"
                       + (f" up to {self.date.isoformat()}" if self.date else "")
                       + f", {self.rows:,} rows written")
        else:
            self._line(f"{self.name}: done")
        self.name = ""

    def close(self) -> None:
        if not self.enabled:
            return
        self._end_phase()
        if self.bar is not None:
            self.bar.stop()
            self.bar = None
        self.enabled = False


# --------------------------------------------------------------------------- plot


def plot_trajectories(result: ReplayResult, path: str | os.PathLike[str] | IO[bytes],
                      *, top: int = 8, organisation: str | None = None) -> None:
    """Draw the score trajectories of the ``top`` members, labelled with their trends, as PNG.

    Needs matplotlib (imported here only); the figure is drawn on the Agg
    canvas and leaves pyplot's global state alone.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    dim = result.rank_by
    fig = Figure(figsize=(10, 6), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    leaders = result.top(top, organisation)
    for m in leaders:
        history = result.history(m.to_member_id, organisation)
        xs: list[Any] = [u.date for u in history]
        ys: list[Any] = [u.score(dim) if hasattr(u, "score") else getattr(u, dim)
                           for u in history]
        start = result.initial_score(m.to_member_id, organisation)
        if start is not None and start[0] is not None:
            xs.insert(0, start[0])
            ys.insert(0, start[1 + DIMENSIONS.index(dim)])
        label = f"{m.to_member_id} ({TREND_NAMES[m.trend(dim)]})"
        ax.plot(cast(Any, xs), ys, marker=".", markersize=3, linewidth=1.2, label=label)
    ax.set_title(f"{dim} of the top {len(leaders)} members")
    ax.set_xlabel("date")
    ax.set_ylabel(dim)
    ax.grid(True, alpha=0.3)
    if leaders:
        ax.legend(title="member (trend)", fontsize="small", loc="best")
    fig.autofmt_xdate()
    fig.tight_layout()
    if isinstance(path, (str, os.PathLike)):
        fig.savefig(os.fspath(path), format="png")
    else:
        fig.savefig(path, format="png")

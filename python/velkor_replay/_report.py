"""The terminal summary, the progress bar and the trajectory plot of a replay."""

from __future__ import annotations

import os
import sys
from collections.abc import Iterable, Sequence
from typing import IO, Any, TextIO, TypeVar, cast

from ._replay import MemberSummary, ReplayResult

__all__ = ["TREND_NAMES", "plot_trajectories", "progress_bar", "summary_text"]

TREND_NAMES = {1: "rising", -1: "falling", 0: "flat"}
_T = TypeVar("_T")


def _table(members: Sequence[MemberSummary], result: ReplayResult) -> list[str]:
    dims = [result.rank_by] + [d for d in ("skill", "teamwork", "aggregate") if d != result.rank_by]
    head = f"  {'rank':>4}  {'member':>10}  " + "  ".join(f"{d:>9}" for d in dims) + "  trend"
    lines = [head]
    for m in members:
        values = "  ".join(f"{m.score(d):9.3f}" for d in dims)
        lines.append(f"  {m.rank:>4}  {m.to_member_id:>10}  {values}  "
                     f"{TREND_NAMES[m.trend(result.rank_by)]}")
    return lines


def _ids(members: Sequence[MemberSummary], limit: int) -> str:
    shown = ", ".join(str(m.to_member_id) for m in members[:limit])
    if len(members) > limit:
        shown += f", ... ({len(members) - limit} more)"
    return shown or "none"


def summary_text(result: ReplayResult, top: int = 5) -> str:
    """The summary printed after a replay: the top and bottom members, who rises and who falls."""
    lines: list[str] = []
    span = (f" ({result.dates[0].isoformat()} to {result.dates[-1].isoformat()})"
            if result.dates else "")
    lines.append(f"Replayed {result.reviews} reviews on {len(result.dates)} dates{span}: "
                 f"{len(result.updates)} score updates of {len(result.members)} members.")
    lines.append(f"Ranking by {result.rank_by}; trend threshold {result.threshold!r}.")
    if not result.members:
        return "\n".join(lines) + "\n"
    n = min(top, len(result.members))
    lines += ["", f"Top {n} members:"] + _table(result.top(n), result)
    lines += ["", f"Bottom {n} members:"] + _table(result.bottom(n), result)
    rising, falling = result.rising(), result.falling()
    lines += ["", f"Rising ({len(rising)}): {_ids(rising, 2 * top)}",
              f"Falling ({len(falling)}): {_ids(falling, 2 * top)}"]
    return "\n".join(lines) + "\n"


def progress_bar(dates: Sequence[_T], *, stream: TextIO | None = None,
                 force: bool | None = None, minimum: int = 20) -> Iterable[_T]:
    """Wrap ``dates`` in a progress bar when ``stream`` (stderr) is a terminal.

    Uses rich, else tqdm, else nothing. ``force`` True or False overrides the
    terminal test; without it, histories of fewer than ``minimum`` dates get
    no bar.
    """
    stream = stream if stream is not None else sys.stderr
    show = force if force is not None else (stream.isatty() and len(dates) >= minimum)
    if not show:
        return dates
    try:
        from rich.console import Console  # type: ignore[import-not-found, unused-ignore]
        from rich.progress import track  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        pass
    else:
        return track(dates, description="Replaying dates", transient=True,
                     console=Console(file=stream))
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        return dates
    return tqdm(dates, desc="Replaying dates", unit="date", leave=False, file=stream)  # type: ignore[no-any-return, unused-ignore]


def plot_trajectories(result: ReplayResult, path: str | os.PathLike[str] | IO[bytes],
                      *, top: int = 8) -> None:
    """Draw the score trajectories of the ``top`` members, labelled with their trends, as PNG.

    Needs matplotlib; the figure is drawn with the Agg canvas and does not
    touch pyplot's global state.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg  # type: ignore[import-not-found, unused-ignore]
    from matplotlib.figure import Figure  # type: ignore[import-not-found, unused-ignore]

    dim = result.rank_by
    fig = Figure(figsize=(10, 6), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    for m in result.top(top):
        history = result.history(m.to_member_id)
        xs = [u.date for u in history]
        ys: list[float] = [getattr(u, dim) for u in history]
        start = result.initial_scores.get(m.to_member_id)
        if start is not None:
            xs.insert(0, start.date)
            ys.insert(0, getattr(start, dim))
        label = f"{m.to_member_id} ({TREND_NAMES[m.trend(dim)]})"
        ax.plot(cast(Any, xs), ys, marker=".", markersize=3, linewidth=1.2, label=label)
    ax.set_title(f"{dim} of the top {min(top, len(result.members))} members")
    ax.set_xlabel("date")
    ax.set_ylabel(dim)
    ax.grid(True, alpha=0.3)
    if result.members:
        ax.legend(title="member (trend)", fontsize="small", loc="best")
    fig.autofmt_xdate()
    fig.tight_layout()
    if isinstance(path, (str, os.PathLike)):
        fig.savefig(os.fspath(path), format="png")
    else:
        fig.savefig(path, format="png")

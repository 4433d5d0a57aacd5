"""The report's charts, as inline SVG.

An organisation's charts (the distribution of the ranking score, the timeline
of its dates) are drawn by matplotlib's SVG backend with text kept as text
(``svg.fonttype`` ``none``), without a display, and cleaned for inlining: no
XML prolog, no metadata (so the same store gives the same bytes), ids unique
to each chart, the size left to the page. They hold no text from the data
(only numbers and fixed words), so matplotlib never sees a name or an id.

A member's trajectory is drawn by the member page's template from the
geometry computed here (:func:`trajectory`): one polyline per dimension, ticks
from matplotlib's own locators. matplotlib takes about a tenth of a second
for a figure, which over the thousands of members of a large organisation
would be minutes; the template draws one in well under a millisecond.
"""

from __future__ import annotations

import datetime as dt
import io
import math
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from markupsafe import Markup

from ...layout import DIMENSIONS

__all__ = ["COLOURS", "TREND_CLASSES", "Trajectory", "date_ticks", "distribution_svg",
           "leniency_svg",
           "timeline_svg", "trajectory"]

#: A colour per dimension (Okabe and Ito's palette, told apart with colour blindness).
COLOURS = {"skill": "#0072B2", "teamwork": "#D55E00", "aggregate": "#6A3D9A"}
#: The dash pattern of each dimension's line, so that the lines differ without colour too.
DASHES = {"skill": "", "teamwork": "6 3", "aggregate": "2 2"}
#: The CSS class of each trend label.
TREND_CLASSES = {1: "up", -1: "down", 0: "flat"}

_EPOCH = dt.date(1970, 1, 1)
_PROLOG = re.compile(r"\A.*?(?=<svg\b)", re.S)
_METADATA = re.compile(r"<metadata>.*?</metadata>\s*", re.S)
_SIZE = re.compile(r'(<svg\b[^>]*?)\s(?:width|height)="[^"]*"')


# --------------------------------------------------------------------------- matplotlib


def _figure(width: float, height: float) -> Any:
    from matplotlib.backends.backend_svg import FigureCanvasSVG
    from matplotlib.figure import Figure

    fig = Figure(figsize=(width, height), dpi=72)
    FigureCanvasSVG(fig)
    return fig


def _rc(name: str) -> dict[str, Any]:
    return {"svg.fonttype": "none", "svg.hashsalt": f"velkor-{name}", "font.size": 9,
            "font.family": "sans-serif", "axes.spines.top": False, "axes.spines.right": False,
            "svg.image_inline": True, "path.simplify": True}


def _svg(fig: Any, name: str, label: str) -> Markup:
    """The figure as an ``<svg>`` element to put in a page (trusted: it holds no data text)."""
    import matplotlib

    buf = io.StringIO()
    with matplotlib.rc_context(_rc(name)):
        fig.savefig(buf, format="svg", metadata={"Date": None, "Creator": None})
    text = _METADATA.sub("", _PROLOG.sub("", buf.getvalue(), count=1), count=1)
    for _ in range(2):
        text = _SIZE.sub(r"\1", text, count=1)
    # The chart's accessible name, and a class for the page's style.
    text = text.replace("<svg ", f'<svg role="img" aria-label="{_attr(label)}" '
                        f'class="chart" ', 1)
    return Markup(text.strip())


def _attr(text: str) -> str:
    from markupsafe import escape

    return str(escape(text))


def distribution_svg(values: Sequence[float], dimension: str) -> Markup:
    """A histogram of the members' final ``dimension`` scores."""
    import matplotlib

    data = np.asarray(values, dtype=np.float64)
    data = data[np.isfinite(data)]
    with matplotlib.rc_context(_rc("distribution")):
        fig = _figure(7.0, 2.4)
        ax = fig.add_subplot()
        if data.size:
            bins = int(min(40, max(5, math.ceil(math.sqrt(data.size)))))
            ax.hist(data, bins=bins, color=COLOURS[dimension], edgecolor="white", linewidth=0.5)
        ax.set_xlabel(f"{dimension} score")
        ax.set_ylabel("members")
        ax.grid(True, axis="y", alpha=0.3)
        fig.tight_layout(pad=0.4)
    return _svg(fig, "distribution", f"Histogram of the members' {dimension} scores")


def timeline_svg(days: Sequence[dt.date], reviews: Sequence[int],
                 bounds: dict[str, Sequence[float]]) -> Markup:
    """Reviews per processed date (bars) above the engine's bounds after each date (steps)."""
    import matplotlib
    from matplotlib import dates as mdates

    x = np.array([(d - _EPOCH).days for d in days], dtype=np.float64)
    with matplotlib.rc_context(_rc("timeline")):
        fig = _figure(7.0, 3.6)
        top, bottom = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [1, 1.3]})
        if x.size:
            gaps = np.diff(x)
            width = float(min(gaps.min() * 0.8, 5.0)) if gaps.size else 1.0
            top.bar(x, np.asarray(reviews, dtype=np.float64), width=max(width, 0.5),
                    color="#4B5563")
            for dim in DIMENSIONS:
                for end, style in (("max", "-"), ("min", "--")):
                    ys = np.asarray(bounds[f"{end}_{dim}"], dtype=np.float64)
                    bottom.step(x, ys, where="post", color=COLOURS[dim], linestyle=style,
                                linewidth=1.2, label=f"{dim} {end}")
            bottom.legend(fontsize=7, ncols=3, loc="best", frameon=False)
        top.set_ylabel("reviews")
        top.grid(True, axis="y", alpha=0.3)
        bottom.set_ylabel("bounds")
        bottom.grid(True, axis="y", alpha=0.3)
        locator = mdates.AutoDateLocator(minticks=3, maxticks=8)
        bottom.xaxis.set_major_locator(locator)
        bottom.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
        fig.tight_layout(pad=0.4)
    return _svg(fig, "timeline", "Reviews per date and the engine's bounds after each date")


# --------------------------------------------------------------------------- trajectories


@dataclass(frozen=True)
class Panel:
    """One dimension's trajectory: its line, its y ticks and its trend strip."""

    dimension: str
    colour: str
    dash: str
    top: float
    height: float
    points: str                              # the polyline's "x,y x,y ..."
    yticks: list[tuple[str, str]]            # (y, label)
    strip: list[tuple[str, str, str, str]]   # (x, width, trend class, title)
    marker: tuple[str, str] | None           # a lone point (one value only)
    final: str                               # the trend after the last point, as a word


@dataclass(frozen=True)
class Trajectory:
    width: int
    height: int
    left: int
    right: int
    panels: list[Panel]
    xticks: list[tuple[str, str]]            # (x, label)
    axis_y: str


# The geometry of a member's chart, in the SVG's own units.
_W, _LEFT, _RIGHT = 640, 52, 10
_PANEL, _GAP, _STRIP, _AXIS = 84, 26, 6, 22
_TREND_WORDS = {1: "rising", -1: "falling", 0: "flat"}


def _fmt(v: float) -> str:
    return f"{v:.1f}"


def date_ticks(first: dt.date, last: dt.date, width: float = _W - _LEFT - _RIGHT
               ) -> list[tuple[float, str]]:
    """Ticks of the dates from ``first`` to ``last`` over ``width`` units: (offset, label),
    placed by matplotlib's date locator."""
    from matplotlib import dates as mdates

    lo, hi = (first - _EPOCH).days, (last - _EPOCH).days
    if hi <= lo:
        return [(width / 2, first.isoformat())]
    locator = mdates.AutoDateLocator(minticks=3, maxticks=7)
    start = dt.datetime(first.year, first.month, first.day)
    end = dt.datetime(last.year, last.month, last.day)
    values = [v for v in locator.tick_values(start, end) if lo <= v <= hi]
    span = hi - lo
    out = []
    for v in values:
        day = _EPOCH + dt.timedelta(days=int(round(v)))
        label = (str(day.year) if span > 3 * 366 and day.month == 1 and day.day == 1
                 else day.strftime("%Y-%m") if day.day == 1 else day.isoformat())
        out.append(((v - lo) / span * width, label))
    return out


def _yticks(lo: float, hi: float) -> list[float]:
    from matplotlib.ticker import MaxNLocator

    values = MaxNLocator(nbins=4, steps=[1, 2, 2.5, 5, 10]).tick_values(lo, hi)
    return [float(v) for v in values if lo - 1e-9 * abs(lo) <= v <= hi + 1e-9 * abs(hi)]


def _tick_label(v: float, step: float) -> str:
    decimals = max(0, -int(math.floor(math.log10(step)))) if step > 0 else 0
    return f"{v:.{min(decimals, 6)}f}"


def trajectory(days: np.ndarray, values: dict[str, np.ndarray], trends: dict[str, np.ndarray],
               first: dt.date, last: dt.date, xticks: list[tuple[float, str]]) -> Trajectory:
    """The chart of one member: per dimension its scores at ``days`` (days since 1970, the
    initial score first when it has one) and the trend label at each point (0 where none).

    ``first`` and ``last`` span the x axis (the organisation's, so that members compare);
    ``xticks`` are :func:`date_ticks` of that span.
    """
    inner = _W - _LEFT - _RIGHT
    lo_day, hi_day = (first - _EPOCH).days, (last - _EPOCH).days
    span = max(hi_day - lo_day, 1)
    xs = _LEFT + (days.astype(np.float64) - lo_day) / span * inner
    if hi_day == lo_day:
        xs = np.full(days.shape, _LEFT + inner / 2)
    panels = []
    top = 18.0
    for dim in DIMENSIONS:
        ys_value = values[dim]
        finite = ys_value[np.isfinite(ys_value)]
        lo = float(finite.min()) if finite.size else 0.0
        hi = float(finite.max()) if finite.size else 1.0
        if hi - lo < 1e-9:
            pad = max(abs(hi) * 0.05, 1.0)
            lo, hi = lo - pad, hi + pad
        ticks = _yticks(lo, hi)
        if ticks:
            lo, hi = min(lo, ticks[0]), max(hi, ticks[-1])
        step = ticks[1] - ticks[0] if len(ticks) > 1 else abs(hi - lo)
        scale = _PANEL / (hi - lo)
        ys = top + (hi - ys_value) * scale
        points = " ".join(f"{_fmt(x)},{_fmt(y)}" for x, y in zip(xs.tolist(), ys.tolist()))
        yt = [(_fmt(top + (hi - v) * scale), _tick_label(v, step)) for v in ticks]
        strip = _strip(xs, days, trends[dim])
        marker = (_fmt(float(xs[0])), _fmt(float(ys[0]))) if xs.size == 1 else None
        final = _TREND_WORDS[int(trends[dim][-1])] if trends[dim].size else "flat"
        panels.append(Panel(dim, COLOURS[dim], DASHES[dim], top, _PANEL, points, yt, strip,
                            marker, final))
        top += _PANEL + _STRIP + _GAP
    height = int(top - _GAP + _AXIS)
    xt = [(_fmt(_LEFT + x), label) for x, label in xticks]
    return Trajectory(_W, height, _LEFT, _RIGHT, panels, xt, _fmt(top - _GAP + 2))


def _strip(xs: np.ndarray, days: np.ndarray, labels: np.ndarray
           ) -> list[tuple[str, str, str, str]]:
    """The trend strip: each stretch between two points coloured by the label at its end,
    runs of one label merged."""
    if xs.size < 2:
        return []
    ends = labels[1:]
    change = np.flatnonzero(np.diff(ends)) + 1
    starts = np.concatenate([[0], change])
    stops = np.concatenate([change, [ends.size]])
    out = []
    for a, b in zip(starts.tolist(), stops.tolist()):
        label = int(ends[a])
        x0, x1 = float(xs[a]), float(xs[b])
        d0 = _EPOCH + dt.timedelta(days=int(days[a]))
        d1 = _EPOCH + dt.timedelta(days=int(days[b]))
        out.append((_fmt(x0), _fmt(max(x1 - x0, 0.5)), TREND_CLASSES[label],
                    f"{_TREND_WORDS[label]} from {d0.isoformat()} to {d1.isoformat()}"))
    return out


# --------------------------------------------------------------------------- reviewers


def leniency_svg(leniency: np.ndarray, influence: np.ndarray, standing_out: Sequence[bool],
                 dimension: str) -> Markup:
    """Each rater as a point: its leniency (x) against its influence (y), those that stand
    out as red triangles; raters without a leniency (no one else rated their members in
    the same cycles) are left out. Only numbers: no id or name reaches the figure."""
    import matplotlib

    x = np.asarray(leniency, dtype=np.float64)
    y = np.asarray(influence, dtype=np.float64)
    out = np.asarray(standing_out, dtype=bool)
    shown = np.isfinite(x) & np.isfinite(y)
    with matplotlib.rc_context(_rc("leniency")):
        fig = _figure(7.0, 3.2)
        ax = fig.add_subplot()
        ax.axvline(0.0, color="#aab4be", linewidth=0.8)
        calm = shown & ~out
        ax.scatter(x[calm], y[calm], s=14, color=COLOURS[dimension], alpha=0.6,
                   linewidths=0, label="raters")
        if (shown & out).any():
            ax.scatter(x[shown & out], y[shown & out], s=26, color="#c62828", marker="^",
                       linewidths=0, label="standing out")
            ax.legend(fontsize=7, loc="best", frameon=False)
        ax.set_xlabel(f"{dimension} leniency (points above the other reviewers)")
        ax.set_ylabel("influence (sum of |change|)")
        ax.grid(True, alpha=0.3)
        fig.tight_layout(pad=0.4)
    return _svg(fig, "leniency", f"Each reviewer's {dimension} leniency against its influence")

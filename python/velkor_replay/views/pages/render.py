"""The report's pages from its Jinja2 templates, escaping on.

Every value from the data (organisation ids, names, member ids) reaches a page
only through a template with autoescape on, so ``<script>`` in a name is shown
as text. The only markup passed through as it is: the charts that matplotlib
drew (they hold no text from the data), and the page's own style sheet and
script, read from this package. Each page also carries a Content Security
Policy that lets nothing load and no script run but the page's own (by its
hash), so a page makes no request of any kind even if it were given markup.
"""

from __future__ import annotations

import base64
import datetime as dt
import hashlib
import math
import re
from collections.abc import Sequence
from dataclasses import dataclass
from functools import cached_property
from importlib import resources
from typing import Any

import numpy as np
import pyarrow as pa
from markupsafe import Markup

from ...layout import BOUND_NAMES, DIMENSIONS
from ..percentiles import percentile_ranks
from . import charts
from .data import MemberRows, OrgData

__all__ = ["Pages", "organisation_title"]

_WORDS = {1: "rising", -1: "falling", 0: "flat"}
_EPOCH = dt.date(1970, 1, 1)
#: Rising and falling members listed on an overview, at most, each.
MOVED_SHOWN = 10
#: The span over which the listed rising and falling members moved.
MOVED_WINDOW = dt.timedelta(weeks=13)
#: The biggest moves of the last date that lead an overview, at most.
LEAD_SHOWN = 10
#: The changes named as the causes of each of those moves, at most (the largest).
CAUSES_SHOWN = 3
#: How a report for the members names whoever gave a review.
A_REVIEWER = "a reviewer"


@dataclass(frozen=True)
class Trend:
    value: int
    css: str
    word: str


TRENDS = {v: Trend(v, charts.TREND_CLASSES[v], _WORDS[v]) for v in (1, -1, 0)}


def _score(x: float | None) -> str:
    return "" if x is None else f"{x:.3f}"


def _change(x: float | None) -> str:
    return "" if x is None else f"{x:+.3f}"


def _pct(x: float | None) -> str:
    """A percentile rank as the pages show it: rounded down to one decimal (so only what
    is above a mark reads as it); empty for none."""
    if x is None or x != x:
        return ""
    # (a tenth such as 57.3 is no double: its nearest may lie just below it, and a
    # percentile among n members is a multiple of 50/(n-1), far further from the next tenth)
    return f"{math.floor(x * 10 + 1e-9) / 10:.1f}"


def _sign(x: float | None) -> str:
    return "" if x is None or x == 0 else ("pos" if x > 0 else "neg")


def organisation_title(organisation: str) -> str:
    """How a page names an organisation (a store without organisations has the id "")."""
    return f"Organisation {organisation}" if organisation else "All members"


def _slug(organisation: str) -> str:
    """A file-name part for an organisation: its plain characters and a digest of the whole
    id, so that two ids never share a name and no id makes a path."""
    plain = re.sub(r"[^A-Za-z0-9_-]+", "-", organisation).strip("-")[:32]
    digest = hashlib.sha256(organisation.encode("utf-8")).hexdigest()[:8]
    return f"{plain}-{digest}" if plain else digest


class Layout:
    """The file of each page: ``index.html`` is the overview of the only organisation, or
    the list of organisations, each then with an overview ``o-<org>.html``; members are
    ``m-<id>.html`` (``m-<org>-<id>.html`` with several organisations)."""

    def __init__(self, organisations: Sequence[str]) -> None:
        self.several = len(organisations) > 1
        self.slugs = {o: _slug(o) for o in organisations}

    def overview(self, organisation: str) -> str:
        return f"o-{self.slugs[organisation]}.html" if self.several else "index.html"

    def page(self, organisation: str, kind: str) -> str:
        """An organisation's page beside its overview, ``kind`` one of plain letters
        (``reviewers``): ``o-<org>-<kind>.html``, never an overview's name (those end in
        the digest of the organisation's id)."""
        if not re.fullmatch(r"[a-z]+", kind):
            raise ValueError(f"a page's kind is plain letters, not {kind!r}")
        return f"o-{self.slugs[organisation]}-{kind}.html"

    def member(self, organisation: str, member: int) -> str:
        if self.several:
            return f"m-{self.slugs[organisation]}-{member}.html"
        return f"m-{member}.html"


def _static(name: str) -> str:
    return resources.files(__package__).joinpath("templates", name).read_text("utf-8")


def _environment() -> Any:
    import jinja2

    return jinja2.Environment(
        loader=jinja2.PackageLoader(__package__, "templates"),
        autoescape=True, undefined=jinja2.StrictUndefined,
        trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=True)


def _csp(script: str | None) -> str:
    if script:
        digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode()
        scripts = f"'sha256-{digest}'"
    else:
        scripts = "'none'"
    return (f"default-src 'none'; style-src 'unsafe-inline'; img-src 'none'; "
            f"script-src {scripts}; base-uri 'none'; form-action 'none'")


@dataclass(frozen=True)
class MemberRef:
    id: int
    href: str
    label: str          # as plain text
    rank: int
    html: str = ""      # as the body of a page shows it, its name isolated (see _label_html)
    text: str = ""      # in a title or an attribute, its name isolated (see _label_text)


class Pages:
    """Renders the pages of one report."""

    def __init__(self, layout: Layout, *, version: str, store: str, rank_by: str,
                 threshold: float, last_date: dt.date | None, reviewers: bool = True) -> None:
        self.layout = layout
        #: Whether the pages name reviewers and reviews (False: a report for the members).
        self.reviewers = reviewers
        self.env = _environment()
        self.script = _static("report.js")
        self.report = {"version": version, "store": store, "rank_by": rank_by,
                       "threshold": f"{threshold:g}",
                       "last_date": last_date.isoformat() if last_date else "",
                       "css": Markup(_static("report.css"))}
        self.templates = {name: self.env.get_template(f"{name}.html")
                          for name in ("organisation", "organisations", "member")}
        # Cells that hold no data, rendered once from their macros.
        macros = self.env.get_template("macros.html").module
        self.trend_cells = {v: Markup(macros.trend_cell(t)) for v, t in TRENDS.items()}
        self.trend_sort_cells = {v: Markup(macros.trend_sort_cell(t)) for v, t in TRENDS.items()}
        self.empty_cell = Markup(macros.empty_cell())

    @cached_property
    def _page_plain(self) -> dict[str, Any]:
        return {"csp": _csp(None), "script": None}

    def _report_of(self, threshold: float | None) -> dict[str, Any]:
        """What the footer says, with the trend threshold of the organisation shown (its own,
        where it has one)."""
        if threshold is None:
            return self.report
        return {**self.report, "threshold": f"{threshold:g}"}

    def _page(self, crumbs: list[tuple[str, str]], script: bool = False) -> dict[str, Any]:
        if script:
            return {"csp": _csp(self.script), "script": Markup(self.script), "crumbs": crumbs}
        return {**self._page_plain, "crumbs": crumbs}

    # -- the list of organisations ------------------------------------------------------
    def organisations(self, orgs: Sequence[OrgData]) -> str:
        rows = []
        for o in orgs:
            leader = None
            if o.members.num_rows:
                first = o.members.slice(0, 1).to_pylist()[0]
                m = int(first["to_member_id"])
                leader = {"href": self.layout.member(o.organisation_id, m),
                          "label": _label_html(m, o.names.get(m)),
                          "score": _score(first[o.rank_by])}
            rows.append({"href": self.layout.overview(o.organisation_id),
                         "title": organisation_title(o.organisation_id),
                         "members": o.members.num_rows, "n_dates": o.dates.num_rows,
                         "first_date": o.first_date, "last_date": o.last_date,
                         "n_reviews": _total(o.dates, "reviews"), "leader": leader})
        return str(self.templates["organisations"].render(
            report=self.report, page=self._page([("Organisations", "")]), orgs=rows,
            total_members=sum(o.members.num_rows for o in orgs),
            total_reviews=sum(_total(o.dates, "reviews") for o in orgs)))

    def _crumbs(self, org: OrgData, *more: tuple[str, str]) -> list[tuple[str, str]]:
        return self._crumbs_of(org.organisation_id, *more)

    def _crumbs_of(self, organisation: str, *more: tuple[str, str]) -> list[tuple[str, str]]:
        crumbs = [("Organisations", "index.html")] if self.layout.several else []
        title = organisation_title(organisation)
        here = not more
        crumbs.append((title, "" if here else self.layout.overview(organisation)))
        crumbs.extend(more)
        return crumbs

    def org_page(self, org: OrgData, title: str, template: str, *, script: bool = False,
                 **values: Any) -> str:
        """A page of ``org`` beside its overview (see :class:`.writer.OrgPage`): the
        template ``template`` of this package (one that extends ``base.html``) given
        ``values``, with the report's footer, its Content Security Policy and the crumbs
        that lead back to the overview; ``script``: with the pages' own script (which
        sorts and filters the table ``#ranking``)."""
        crumbs = self._crumbs(org, (title, ""))
        return str(self.env.get_template(template).render(
            report=self._report_of(org.settings.threshold), page=self._page(crumbs, script),
            **values))

    # -- an organisation's overview -----------------------------------------------------
    def overview(self, org: OrgData, context: OrgContext | None = None,
                 pages: Sequence[tuple[str, str]] = (), notices: Sequence[str] = ()) -> str:
        """The overview of ``org``: the biggest moves of its last date and their causes,
        then its ranking, who rises and falls, the distribution and the timeline.
        ``context``: the organisation's (for the command that explains a move);
        ``pages``: its other pages as (title, file), linked from it; ``notices``: warnings
        that lead it."""
        dim = org.rank_by
        members = org.members
        cols = {c: members.column(c).to_pylist() for c in
                ("to_member_id", "rank", "date", "updates", f"{dim}_trend", *DIMENSIONS)}
        pct = {d: percentile_ranks(members.column(d).to_numpy(zero_copy_only=False)).tolist()
               for d in DIMENSIONS}
        rows = []
        for i, m in enumerate(cols["to_member_id"]):
            name = org.names.get(m)
            rows.append({
                "rank": cols["rank"][i], "id": m, "name": name or "",
                "href": self.layout.member(org.organisation_id, m),
                "key": f"{m} {name or ''}".lower().strip(),
                "scores": [(repr(cols[d][i]), _score(cols[d][i]), repr(pct[d][i]),
                            _pct(pct[d][i])) for d in DIMENSIONS],
                "trend": self.trend_sort_cells[cols[f"{dim}_trend"][i]],
                "updates": cols["updates"][i],
                "last": cols["date"][i].isoformat() if cols["date"][i] else ""})
        lead = self._lead(org, cols, pct[dim], context)
        rising, falling, counts = self._moved(org, cols)
        values = np.asarray(cols[dim], dtype=np.float64)
        stats = None
        if values.size:
            q = np.percentile(values, [25, 50, 75])
            stats = {"min": _score(float(values.min())), "q1": _score(float(q[0])),
                     "median": _score(float(q[1])), "q3": _score(float(q[2])),
                     "max": _score(float(values.max())), "mean": _score(float(values.mean()))}
        dates = org.dates
        days = dates.column("date").to_pylist()
        bounds = {b: dates.column(b).to_pylist() for b in BOUND_NAMES}
        date_rows = [{"date": d.isoformat(), "reviews": r, "rows": n,
                      "bounds": [_score(bounds[b][i]) for b in BOUND_NAMES]}
                     for i, (d, r, n) in enumerate(zip(days, dates.column("reviews").to_pylist(),
                                                       dates.column("rows").to_pylist()))]
        o = {
            "title": organisation_title(org.organisation_id), "rank_by": dim, "dims": DIMENSIONS,
            "members": rows, "has_names": bool(org.names),
            "n_dates": dates.num_rows, "n_reviews": _total(dates, "reviews"),
            "n_updates": org.updates,
            "first_date": org.first_date, "last_date": org.last_date,
            "legend": {"up": TRENDS[1], "down": TRENDS[-1], "flat": TRENDS[0]},
            "rising": rising, "falling": falling, "n_rising": counts[1],
            "n_falling": counts[-1], "n_flat": counts[0], "moved_cut": MOVED_SHOWN,
            "window": f"{MOVED_WINDOW.days // 7} weeks",
            "stats": stats,
            "distribution": charts.distribution_svg(values.tolist(), dim),
            "timeline": charts.timeline_svg(days, dates.column("reviews").to_pylist(), bounds),
            "dates": date_rows, "bound_names": BOUND_NAMES,
            "lead": lead, "reviewers": self.reviewers, "pages": list(pages),
            "notices": list(notices)}
        return str(self.templates["organisation"].render(
            report=self._report_of(org.settings.threshold),
            page=self._page(self._crumbs(org), script=True), o=o))

    def _lead(self, org: OrgData, cols: dict[str, list[Any]], pct_now: list[float],
              context: OrgContext | None) -> dict[str, Any] | None:
        """The members whose ``rank_by`` score moved most on the last date (the largest
        change either way first, ties by rank), each with its percentile before and after
        and the changes that made the move, the largest first."""
        last = org.last_date
        if last is None:
            return None
        dim = org.rank_by
        day = (last - _EPOCH).days
        scores = org.scores.arrays
        on_day = scores["date"] == day
        ids = scores["to_member_id"][on_day].tolist()
        moves = scores[f"{dim}_change"][on_day].tolist()
        at = {m: i for i, m in enumerate(cols["to_member_id"])}
        change_of = dict(zip(ids, moves))
        listed = sorted(change_of, key=lambda m: (
            -abs(change_of[m]), cols["rank"][at[m]] if m in at else 0, m))[:LEAD_SHOWN]
        before = org.score_as_of(last - dt.timedelta(days=1))
        then = list(before)
        pct_then = dict(zip(then, percentile_ranks(np.array([before[m] for m in then],
                                                            dtype=np.float64)).tolist()))
        hint = (f"{context.explain_hint} MEMBER {last.isoformat()}{context.explain_option}"
                if context is not None and context.explain_hint and self.reviewers else "")
        hrefs = context.hrefs if context is not None else {}
        out = []
        for m in listed:
            i = at.get(m)
            change = change_of[m]
            out.append({
                "id": m, "href": self.layout.member(org.organisation_id, m),
                "name": org.names.get(m, ""),
                "rank": cols["rank"][i] if i is not None else "",
                "score": _score(cols[dim][i]) if i is not None else "",
                "change": _change(change), "change_css": _sign(change),
                "pct_before": _pct(pct_then[m]) if m in pct_then else "new",
                "pct_after": _pct(pct_now[i]) if i is not None else "",
                **self._causes(org, m, day, dim, hrefs)})
        return {"date": last.isoformat(), "moves": out, "n_moved": len(ids), "hint": hint,
                "shown": CAUSES_SHOWN}

    def _causes(self, org: OrgData, member: int, day: int, dim: str,
                hrefs: dict[int, str]) -> dict[str, Any]:
        """The member's changes of ``day`` in ``dim``: how many, the largest (each with its
        review and reviewer, or "a reviewer"), and what the others add together."""
        rows = org.changes.of_member(member)
        mine = np.flatnonzero(rows["date"] == day)
        added = rows[dim][mine].tolist()
        order = sorted(range(len(added)), key=lambda j: (-abs(added[j]), j))
        causes = []
        for j in order[:CAUSES_SHOWN]:
            cause: dict[str, Any] = {"added": _change(added[j]), "css": _sign(added[j])}
            if self.reviewers:
                reviewer = int(rows["from_member_id"][mine[j]])
                cause.update(review=int(rows["survey_request_id"][mine[j]]),
                             reviewer=reviewer if reviewer >= 0 else "",
                             href=hrefs.get(reviewer, ""))
            causes.append(cause)
        rest = [added[j] for j in order[CAUSES_SHOWN:]]
        return {"n_changes": len(added), "causes": causes, "n_rest": len(rest),
                "rest": _change(math.fsum(rest)) if rest else ""}

    def _moved(self, org: OrgData, cols: dict[str, list[Any]]
               ) -> tuple[list[dict[str, Any]], list[dict[str, Any]], dict[int, int]]:
        dim = org.rank_by
        last = org.last_date
        then = org.score_as_of(last - MOVED_WINDOW) if last else {}
        counts = {1: 0, -1: 0, 0: 0}
        moving: dict[int, list[tuple[float, int]]] = {1: [], -1: []}
        for i, m in enumerate(cols["to_member_id"]):
            label = int(cols[f"{dim}_trend"][i])
            counts[label] += 1
            if label:
                before = then.get(m)
                change = cols[dim][i] - before if before is not None else None
                moving[label].append((change, i))  # type: ignore[arg-type]

        def listed(label: int) -> list[dict[str, Any]]:
            # Rising: the largest gains first; falling: the largest losses first. Members
            # without a score then (new since) come after, by rank.
            items = sorted(moving[label], key=lambda ci: (
                ci[0] is None, -label * ci[0] if ci[0] is not None else 0.0, ci[1]))
            out = []
            for change, i in items[:MOVED_SHOWN]:
                m = cols["to_member_id"][i]
                out.append({"id": m, "href": self.layout.member(org.organisation_id, m),
                            "name": org.names.get(m, ""), "rank": cols["rank"][i],
                            "score": _score(cols[dim][i]),
                            "change": _change(change) if change is not None else "new",
                            "change_css": _sign(change)})
            return out

        return listed(1), listed(-1), counts

    # -- a member's page ----------------------------------------------------------------
    def member(self, org: OrgContext, item: MemberItem, explanation: Any = None,
               unexplained: str = "") -> str:
        """The page of one member (see :func:`member_items`), with its last update explained
        in full when ``explanation`` (a :class:`velkor_replay.views.explain.Explanation`)
        is given, or why it could not be (``unexplained``)."""
        me, info, rows = item.ref, item.info, item.rows
        ups = rows.updates
        days = ups["date"]
        n = int(days.size)
        start = rows.initial
        summary = []
        for k, d in enumerate(DIMENSIONS):
            final = info[d]
            initial = start[1 + k] if start is not None else None
            change = final - initial if initial is not None else None
            summary.append({"dimension": d, "score": _score(final), "initial": _score(initial),  # type: ignore[arg-type]
                            "percentile": _pct(item.percentiles[k]),
                            "percentile_exact": repr(item.percentiles[k]),
                            "change": _change(change), "change_css": _sign(change),
                            "trend": self.trend_cells[info[f"{d}_trend"]]})
        update_rows = self._update_rows(org, ups, rows.changes) if n else []
        m = {"label": me.html or me.label, "title": me.text or me.label,
             "rank": info["rank"], "updates": info["updates"],
             "percentile": _pct(item.percentiles[DIMENSIONS.index(org.rank_by)]),
             "last": _iso(int(days[-1])) if n else "",
             "initial": start[0].isoformat() if start is not None and start[0] else "",
             "has_start": start is not None, "summary": summary, "rows": update_rows,
             "chart": self._chart(rows, org.axis),
             "explained": explained(explanation, org.hrefs) if explanation is not None else None,
             "unexplained": unexplained,
             "explain_hint": (f"{org.explain_hint} {me.id} DATE{org.explain_option}"
                              if org.explain_hint and self.reviewers else "")}
        crumbs = self._crumbs_of(org.organisation_id, (me.html or me.label, ""))
        return str(self.templates["member"].render(
            report=self._report_of(org.threshold), page=self._page(crumbs), m=m, prev=item.prev, next=item.next,
            n_members=org.n_members, rank_by=org.rank_by, dims=DIMENSIONS,
            reviewers=self.reviewers, a_reviewer=A_REVIEWER,
            org_title=organisation_title(org.organisation_id),
            org_title_shown=bool(org.organisation_id)))

    def _update_rows(self, org: OrgContext, ups: dict[str, np.ndarray],
                     changes: dict[str, np.ndarray]) -> list[tuple[Any, ...]]:
        """The rows of the updates table, the latest first: (date, the one review of an
        update made by one, the three (score, percentile, change, trend cell), the changes of an
        update made by several). A review is (its id, its reviewer, the reviewer's page,
        what it added to each score); in a report without reviewers (id, "a reviewer",
        "", ...), the id None."""
        days = ups["date"].tolist()
        n = len(days)
        scores = [[_score(x) for x in ups[d].tolist()] for d in DIMENSIONS]
        pcts = [[_pct(x) for x in ups[f"{d}_percentile"].tolist()] for d in DIMENSIONS]
        moves = [[_change(x) for x in ups[f"{d}_change"].tolist()] for d in DIMENSIONS]
        trends = [ups[f"{d}_trend"].tolist() for d in DIMENSIONS]
        # The changes of each update: the member's changes are in date order.
        cdays = changes["date"]
        bounds = np.searchsorted(cdays, np.asarray(days, dtype=cdays.dtype), side="left").tolist()
        bounds.append(int(cdays.size))
        if self.reviewers:
            reviews = changes["survey_request_id"].tolist()
            reviewers = changes["from_member_id"].tolist()
        else:
            reviews = [None] * int(cdays.size)
            reviewers = [A_REVIEWER] * int(cdays.size)
        deltas = [[_change(x) for x in changes[d].tolist()] for d in DIMENSIONS]
        hrefs = org.hrefs
        cells, empty = self.trend_cells, self.empty_cell
        out = []
        for i in range(n - 1, -1, -1):
            a, b = bounds[i], bounds[i + 1]
            mine = [(reviews[j], reviewers[j] if not isinstance(reviewers[j], int)
                     or reviewers[j] >= 0 else "",
                     hrefs.get(reviewers[j], ""), deltas[0][j], deltas[1][j], deltas[2][j])
                    for j in range(a, b)]
            # One review: named in the update's own row (its change is the update's).
            one = mine[0][:3] if len(mine) == 1 else None
            out.append((
                _iso(days[i]), one,
                [(scores[k][i], pcts[k][i], moves[k][i],
                  cells[trends[k][i]] if i in (0, n - 1) or trends[k][i] != trends[k][i - 1]
                  else empty) for k in range(len(DIMENSIONS))],
                mine if one is None else ()))
        return out

    def _chart(self, rows: MemberRows, axis: tuple[dt.date, dt.date, list[tuple[float, str]]]
               ) -> charts.Trajectory | None:
        ups = rows.updates
        days = ups["date"]
        values = {d: ups[d] for d in DIMENSIONS}
        trends = {d: ups[f"{d}_trend"] for d in DIMENSIONS}
        start = rows.initial
        if start is not None and start[0] is not None:
            days = np.concatenate([np.array([(start[0] - _EPOCH).days], dtype=days.dtype), days])
            for k, d in enumerate(DIMENSIONS):
                values[d] = np.concatenate([np.array([start[1 + k]], dtype=np.float64), values[d]])
                trends[d] = np.concatenate([np.zeros(1, dtype=trends[d].dtype), trends[d]])
        if not days.size:
            return None
        first, last, xticks = axis
        return charts.trajectory(days.astype(np.int64),
                                 {d: v.astype(np.float64) for d, v in values.items()},
                                 {d: v.astype(np.int64) for d, v in trends.items()},
                                 first, last, xticks)


_ISO: dict[int, str] = {}


def _iso(day: int) -> str:
    """The ISO text of a day counted from 1970 (the few distinct dates cached)."""
    text = _ISO.get(day)
    if text is None:
        text = _ISO[day] = (_EPOCH + dt.timedelta(days=day)).isoformat()
    return text


def _label(member: int, name: str | None) -> str:
    return f"{name} ({member})" if name else f"Member {member}"


#: Unicode's first-strong isolate and pop directional isolate: what ``<bdi>`` is in text
#: that holds no markup (a page's title, an attribute).
_FSI, _PDI = "\u2068", "\u2069"


def _label_text(member: int, name: str | None) -> str:
    """:func:`_label` with the name isolated from what is around it, for a title or an
    attribute: a name's right-to-left characters or overrides (U+202E) reorder nothing
    beyond it, so the id beside it reads as it is."""
    return f"{_FSI}{name}{_PDI} ({member})" if name else f"Member {member}"


def _label_html(member: int, name: str | None) -> Markup:
    """:func:`_label` as a page's body shows it: the name in ``<bdi>`` (isolated)."""
    if not name:
        return Markup("Member {}").format(member)
    return Markup('<bdi class="name">{}</bdi> ({})').format(name, member)


def member_refs(org: OrgData, layout: Layout) -> list[MemberRef]:
    """Every member of ``org`` by rank, with its page and label."""
    ids = org.member_list
    ranks = org.members.column("rank").to_pylist()
    names = org.names
    return [MemberRef(m, layout.member(org.organisation_id, m), _label(m, names.get(m)), r,
                      _label_html(m, names.get(m)), _label_text(m, names.get(m)))
            for m, r in zip(ids, ranks)]


@dataclass(frozen=True)
class OrgContext:
    """What every member page of an organisation shares: its id, ranking dimension and
    size, every member's page (to link reviewers), the dates its charts span and their
    ticks, and how to explain a change in full."""

    organisation_id: str
    rank_by: str
    n_members: int
    hrefs: dict[int, str]
    axis: tuple[dt.date, dt.date, list[tuple[float, str]]]
    explain_hint: str = ""         # the command that explains an update, up to the member
    explain_option: str = ""       # and what follows the date (the organisation)
    threshold: float | None = None  # its trend threshold (its own, else the store's)


@dataclass(frozen=True)
class MemberItem:
    """One member's page to render: its place in the ranking (and its neighbours'), its row
    of ``velkor_members`` and its rows."""

    ref: MemberRef
    prev: MemberRef | None
    next: MemberRef | None
    info: dict[str, Any]
    rows: MemberRows
    #: its percentile rank in each dimension within the organisation, now
    percentiles: tuple[float, float, float] = (math.nan, math.nan, math.nan)


def org_context(org: OrgData, layout: Layout, store: str = "", several: bool = False
                ) -> OrgContext:
    """What the member pages of ``org`` share; ``store`` names the store in the command that
    explains an update, as the shell takes it (none without it), ``several``: the store
    holds other organisations."""
    import shlex

    first, last = chart_span(org)
    hint = f"velkor-replay explain {store}" if store else ""
    option = f" --organisation {shlex.quote(org.organisation_id)}" if several else ""
    return OrgContext(org.organisation_id, org.rank_by, org.members.num_rows,
                      {m: layout.member(org.organisation_id, m) for m in org.member_list},
                      (first, last, charts.date_ticks(first, last)), hint, option,
                      org.settings.threshold)


_WEIGHTS = ("reviewer_weight", "spread_weight", "expectation_weight")
_BEFORE = {"update": "its update of {}", "initial": "its initial score",
           "default": "the engine's default (the member had no score yet)"}


def _fine(x: float | None, sign: bool = False) -> str:
    """Four decimals; a value too small to show in them (but not zero) in exponent form."""
    if x is None:
        return ""
    if x != 0 and abs(x) < 5e-5:
        return f"{x:+.2e}" if sign else f"{x:.2e}"
    return f"{x:+.4f}" if sign else f"{x:.4f}"


def explained(e: Any, hrefs: dict[int, str]) -> dict[str, Any]:
    """An explanation of one date (the member's last update) as the member page shows it:
    the scores before and after, then each change with its review and its compared pairs."""
    before = e.before.to_pylist()[-1]
    after = e.after.to_pylist()[-1]
    day = after["date"]
    reviews = {(r["id"], r["to_member_id"]): r for r in e.reviews.to_pylist()}
    sums = {s["position"]: s for s in e.sums.to_pylist() if s["date"] == day}
    pairs = [p for p in e.pairs.to_pylist() if p["date"] == day]
    member = e.member

    def ratings(review: dict[str, Any] | None) -> str:
        return " / ".join(f"{review[d]:.1f}" for d in DIMENSIONS) if review else ""

    changes = []
    for c in (c for c in e.changes.to_pylist() if c["date"] == day):
        rid = c["survey_request_id"]
        review = reviews.get((rid, member))
        rows = []
        for p in pairs:
            for side, other in ((1, 2), (2, 1)):
                if p[f"id_{side}"] != rid or p[f"to_member_id_{side}"] != member:
                    continue
                sign = 1.0 if side == 1 else -1.0
                om = p[f"to_member_id_{other}"]
                rows.append({
                    "row": p["row"], "review": p[f"id_{other}"], "member": om,
                    "href": hrefs.get(om, ""),
                    "rated": ratings(reviews.get((p[f"id_{other}"], om))),
                    "dims": [(d, *(_fine(p[f"{d}_{w}"]) for w in _WEIGHTS),
                              _fine(sign * p[f"{d}_increment"], sign=True)) for d in DIMENSIONS]})
        total = sums.get(c["position"], {})
        reviewer = review["from_member_id"] if review else None
        changes.append({
            "review": rid, "reviewer": reviewer, "reviewer_href": hrefs.get(reviewer, ""),  # type: ignore[arg-type]
           
            "cycle": review["cycle"].isoformat() if review else "",
            "content_type": review["content_type_id"] if review else "",
            "rated": ratings(review),
            "dims": [(d, _fine(total.get(d), sign=True), _fine(c[d], sign=True))
                     for d in DIMENSIONS],
            "pairs": rows})
    since = before["score_date"]
    return {"date": day.isoformat(), "recomputed": e.recomputed[-1],
            "scores": [(d, _score(before[d]), _change(after[f"{d}_change"]), _score(after[d]))
                       for d in DIMENSIONS],
            "before": _BEFORE[before["source"]].format(since.isoformat() if since else "?"),
            "changes": changes, "n_pairs": len(pairs)}


def member_items(org: OrgData, layout: Layout) -> list[MemberItem]:
    """Every member's page of ``org`` to render, by rank."""
    refs = member_refs(org, layout)
    infos = org.members.to_pylist()
    pct = list(zip(*(percentile_ranks(org.members.column(d).to_numpy(zero_copy_only=False))
                     .tolist() for d in DIMENSIONS)))
    return [MemberItem(ref, refs[at - 1] if at else None,
                       refs[at + 1] if at + 1 < len(refs) else None, infos[at],
                       org.rows_of(ref.id), pct[at]) for at, ref in enumerate(refs)]


def chart_span(org: OrgData) -> tuple[dt.date, dt.date]:
    """The dates that every member chart of ``org`` spans: from the earliest initial score
    or processed date to the last processed date."""
    firsts = [d for d, *_ in org.initial.values() if d is not None]
    if org.first_date is not None:
        firsts.append(org.first_date)
    lasts = [d for d, *_ in org.initial.values() if d is not None]
    if org.last_date is not None:
        lasts.append(org.last_date)
    today = dt.date(1970, 1, 1)
    return (min(firsts, default=today), max(lasts, default=today))


def _total(table: pa.Table, column: str) -> int:
    import pyarrow.compute as pc

    if not table.num_rows:
        return 0
    return int(pc.sum(table.column(column)).as_py())

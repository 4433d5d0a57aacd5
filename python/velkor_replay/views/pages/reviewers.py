"""The page about an organisation's reviewers, and the warnings it puts on the overview.

The page shows the audits of :mod:`velkor_replay.views.audit` read in the report's
one snapshot of the store: the raters (sortable and filterable as the ranking is),
a chart of each rater's leniency against its influence, the pairs of members who
review each other (the flagged first) and the components of the comparison graph.
It names reviewers and what each gave whom, so a report for the members themselves
leaves it out (:class:`.writer.OrgPage` ``shows_reviewers``), with its warnings.

Two warnings name no reviewer and stay in such a report too (:func:`store_notices`):
the store failing the check that a run makes before it builds on the store, and
scores that lie in several components of the comparison graph.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa

from ...errors import DamagedStoreError
from ..audit import (DEFAULT_RECIPROCITY_THRESHOLD, coverage_of, raters_of, reciprocity_of,
                     sharing_reads)
from ..reader import StoreReader
from . import charts
from .data import OrgData
from .render import Pages, organisation_title

__all__ = ["COMPONENTS_SHOWN", "LENIENCY_THRESHOLD", "PAIRS_SHOWN", "notices", "render",
           "store_notices"]

#: A rater stands out when the mean of its ratings lies this many points (on a 0 to 100
#: scale; scaled to an organisation's own rating scale) or more above or below the mean
#: of what the other reviewers gave the same members in the same cycles.
LENIENCY_THRESHOLD = 10.0
#: Pairs of members who review each other listed, at most, beyond the flagged (all shown).
PAIRS_SHOWN = 50
#: Components of the comparison graph listed, at most (the largest first).
COMPONENTS_SHOWN = 50


@dataclass(frozen=True)
class _Audit:
    raters: pa.Table
    pairs: pa.Table
    members: pa.Table
    components: pa.Table
    leniency_points: float


# The audits of the organisation last reported (its page and its notices read them once),
# by the reader of the report's snapshot (held, so never mistaken for another) and a name.
_LAST: list[tuple[StoreReader, str, Any]] = []


def _cached(reader: StoreReader, name: str, make: Any) -> Any:
    for held, key, value in _LAST:
        if held is reader and key == name:
            return value
    value = make()
    _LAST[:] = [(reader, name, value), *_LAST[:1]]
    return value


def _scaled(reader: StoreReader, org: str, points: float) -> float:
    scale = reader.settings_of(org).rating_scale
    return points if scale is None else points * (scale[1] - scale[0]) / 100.0


def _coverage(data: OrgData, reader: StoreReader) -> tuple[pa.Table, pa.Table]:
    org = data.organisation_id
    return _cached(reader, "coverage " + org, lambda: coverage_of(reader, org))  # type: ignore[no-any-return]


def _audit(data: OrgData, reader: StoreReader) -> _Audit:
    org = data.organisation_id

    def make() -> _Audit:
        with sharing_reads(reader):         # (the organisation's reviews read once)
            members, comps = _coverage(data, reader)
            return _Audit(raters_of(reader, org),
                          reciprocity_of(reader, org, by=data.rank_by,
                                         threshold=DEFAULT_RECIPROCITY_THRESHOLD),
                          members, comps, _scaled(reader, org, LENIENCY_THRESHOLD))

    return _cached(reader, "audit " + org, make)  # type: ignore[no-any-return]


def _standing_out(audit: _Audit, dim: str) -> np.ndarray:
    """Per rater, whether its leniency in ``dim`` is at or beyond the threshold either way."""
    lenient = audit.raters.column(f"{dim}_leniency").to_numpy(zero_copy_only=False)
    with np.errstate(invalid="ignore"):
        out: np.ndarray = np.abs(lenient) >= audit.leniency_points
    return out


def _points(x: float) -> str:
    return f"{x:g}"


# --------------------------------------------------------------------------- notices


def store_notices(data: OrgData, reader: StoreReader) -> list[str]:
    """The warnings that name no reviewer: a store that fails the check a run makes
    before it builds on it, and scores in several components of the comparison graph.
    (In a report for the members, a failed check is told without its detail, which may
    name a reviewer.)"""
    out = []
    problem = _check(data, reader)
    if problem is not None:
        if data.reviewers:
            out.append(f"The store fails the check that a run makes before it adds to it: "
                       f"{problem}")
        else:
            out.append("The store fails the check that a run makes before it adds to it: "
                       "its scores do not agree with its own history, and velkor-replay "
                       "verify lists every difference.")
    # (where the reviewers' page follows, its audits with the components, read at once)
    comps = _audit(data, reader).components if data.reviewers else _coverage(data, reader)[1]
    if comps.num_rows > 1:
        sizes = comps.column("members").to_pylist()
        out.append(f"The members' scores lie in {comps.num_rows} components of the comparison "
                   f"graph (the largest of {sizes[0]} members, the smallest of {sizes[-1]}): "
                   "scores in different components are not comparable, as they were never "
                   "compared, directly or through others.")
    return out


def _check(data: OrgData, reader: StoreReader) -> str | None:
    """What the check before a run finds wrong with the organisation (None: nothing):
    the dates, the bounds after the last date and every member's row, as a run that
    adds a date after the last and touches every member checks them."""
    import datetime as dt

    from ...runs.check import check_organisation

    backend, org = reader.backend, data.organisation_id
    last = data.last_date
    start = last + dt.timedelta(days=1) if last is not None and last < dt.date.max \
        else (last or dt.date.min)
    members = backend.read("velkor_members", organisation=org)
    initial = backend.read("velkor_initial_scores", organisation=org)
    touched = set(members.column("to_member_id").to_pylist()) | set(data.initial)
    try:
        check_organisation(backend, org, target=backend.display_target,
                           settings=reader.settings_of(org), last=last, start=start,
                           touched=touched, members=members, initial=initial)
    except DamagedStoreError as exc:
        return str(exc)
    return None


def notices(data: OrgData, reader: StoreReader) -> list[str]:
    """The warnings about the reviewers: the raters who stand out (see
    :data:`LENIENCY_THRESHOLD`) and the flagged pairs of members who review each other."""
    audit = _audit(data, reader)
    dim = data.rank_by
    out = []
    n = int(_standing_out(audit, dim).sum())
    if n:
        out.append(f"{n} reviewer{' rates' if n == 1 else 's rate'} {_points(audit.leniency_points)} "
                   f"points or more above or below the other reviewers of the same members in "
                   f"the same cycles, on average ({dim} leniency at least "
                   f"{_points(audit.leniency_points)} either way): see Reviewers.")
    flagged = int(np.count_nonzero(audit.pairs.column("flagged").to_numpy(zero_copy_only=False)))
    if flagged:
        points = _scaled(reader, data.organisation_id, DEFAULT_RECIPROCITY_THRESHOLD)
        out.append(f"{flagged} pair{' of members rates' if flagged == 1 else 's of members rate'}"
                   f" each other at least {_points(points)} points above what the others gave "
                   f"them in the same cycles ({dim}): see Reviewers.")
    return out


# --------------------------------------------------------------------------- the page


def _num(x: float | None, fmt: str) -> tuple[str, str]:
    """(exact, shown) of a figure: the exact value for sorting, the shown one rounded;
    both empty-shown for none (NaN)."""
    if x is None or x != x:
        return "nan", ""
    return repr(x), format(x, fmt)


def _share(x: float | None) -> tuple[str, str]:
    if x is None or x != x:
        return "nan", ""
    return repr(x), f"{x * 100:.0f}%"


def render(pages: Pages, data: OrgData, reader: StoreReader) -> str:
    """The reviewers page of ``data``'s organisation."""
    audit = _audit(data, reader)
    dim = data.rank_by
    names = data.names
    org = data.organisation_id
    hrefs = {m: pages.layout.member(org, m) for m in data.member_list}
    r = {c: audit.raters.column(c).to_pylist() for c in audit.raters.column_names}
    out = _standing_out(audit, dim).tolist()
    raters = []
    for i, m in enumerate(r["from_member_id"]):
        name = names.get(m, "")
        raters.append({
            "id": m, "name": name, "href": hrefs.get(m, ""), "out": out[i],
            "key": f"{m} {name}".lower().strip(),
            "counts": [r[c][i] for c in ("reviews", "members", "runs")],
            "figures": [_num(r[f"{dim}_leniency"][i], "+.2f"),
                        (str(r[f"{dim}_leniency_reviews"][i]), str(r[f"{dim}_leniency_reviews"][i])),
                        _num(r[f"{dim}_spread"][i], ".2f"),
                        _share(r[f"{dim}_flat_share"][i]), _share(r[f"{dim}_dead_share"][i]),
                        _num(r[f"{dim}_weight"][i], ".3f"),
                        _num(r[f"{dim}_influence"][i], ".2f"),
                        _share(r[f"{dim}_influence_share"][i])]})
    p = {c: audit.pairs.column(c).to_pylist() for c in audit.pairs.column_names}
    n_pairs = audit.pairs.num_rows
    n_flagged = sum(1 for f in p["flagged"] if f)
    shown_pairs = max(n_flagged, min(n_pairs, n_flagged + PAIRS_SHOWN))
    pairs = []
    for i in range(shown_pairs):
        one, two = p["member_1"][i], p["member_2"][i]
        pairs.append({
            "members": [(one, names.get(one, ""), hrefs.get(one, "")),
                        (two, names.get(two, ""), hrefs.get(two, ""))],
            "flagged": p["flagged"][i],
            "figures": [_num(p[f"{dim}_1_to_2"][i], ".2f"), _num(p[f"{dim}_others_to_2"][i], ".2f"),
                        _num(p[f"{dim}_above_2"][i], "+.2f"), _num(p[f"{dim}_2_to_1"][i], ".2f"),
                        _num(p[f"{dim}_others_to_1"][i], ".2f"),
                        _num(p[f"{dim}_above_1"][i], "+.2f")],
            "reviews": (p["reviews_1_to_2"][i], p["reviews_2_to_1"][i])})
    comps = audit.components.slice(0, COMPONENTS_SHOWN).to_pylist()
    lenient = audit.raters.column(f"{dim}_leniency").to_numpy(zero_copy_only=False)
    influence = audit.raters.column(f"{dim}_influence").to_numpy(zero_copy_only=False)
    a = {"title": "Reviewers", "rank_by": dim, "raters": raters, "has_names": bool(names),
         "n_out": sum(out), "leniency_points": _points(audit.leniency_points),
         "threshold": _points(_scaled(reader, org, DEFAULT_RECIPROCITY_THRESHOLD)),
         "chart": charts.leniency_svg(lenient, influence, out, dim),
         "charted": int(np.count_nonzero(np.isfinite(lenient) & np.isfinite(influence))),
         "pairs": pairs, "n_pairs": n_pairs, "n_flagged": n_flagged,
         "components": comps, "n_components": audit.components.num_rows,
         "components_shown": COMPONENTS_SHOWN}
    return pages.org_page(data, "Reviewers", "reviewers.html", script=True, a=a,
                          org_title=organisation_title(org))

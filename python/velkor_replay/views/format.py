"""The views as text for a terminal, and as CSV and JSON for tools.

Text is aligned and rounded for reading (scores to 3 decimals, weights to 4,
increments to 4 significant digits). CSV and JSON carry the exact values:
every float is written in its shortest form that reads back as the same
double (Python's ``repr``; pyarrow's CSV writer does the same), so
``float(text)`` gives back every bit, ``-0.0`` included (``-0`` in CSV,
``-0.0`` in JSON). Dates are ``YYYY-MM-DD``. A non-finite float (which no
store holds) is ``null`` in JSON.
"""

from __future__ import annotations

import datetime as dt
import io
import json
import math
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv

from ..errors import UsageError
from ..layout import DIMENSIONS, TREND_NAMES

if TYPE_CHECKING:
    from .explain import Explanation

__all__ = ["FORMATS", "components_text", "coverage_text", "explanation_csv",
           "explanation_json", "explanation_text", "history_text", "json_value", "movers_text",
           "ranking_text", "raters_text", "reciprocity_text", "table_csv", "table_json"]

FORMATS = ("text", "csv", "json")
_WEIGHTS = ("reviewer_weight", "spread_weight", "expectation_weight")


# --------------------------------------------------------------------------- machine formats


def json_value(value: Any) -> Any:
    """``value`` as JSON writes it exactly: floats as they are (repr), dates as ISO text."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (dt.date, dt.datetime)):
        return value.isoformat()
    if isinstance(value, dict):
        return {k: json_value(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_value(v) for v in value]
    return value


def _dumps(value: Any) -> str:
    return json.dumps(json_value(value), indent=2, allow_nan=False) + "\n"


def table_json(table: pa.Table) -> str:
    """The rows of ``table`` as a JSON array of objects."""
    return _dumps(table.to_pylist())


#: The start of a text that a spreadsheet would take for a formula.
_FORMULA = r"^[=+\-@\t\r]"
#: A plain number, which a spreadsheet reads as one: no formula, no guard.
_NUMBER = r"^[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$"


def _no_formulas(table: pa.Table) -> pa.Table:
    """``table`` with each text that a spreadsheet would run as a formula (``=``, ``+``,
    ``-``, ``@``, a tab or a carriage return first, ``=HYPERLINK(...)`` say) behind a
    ``'``, as spreadsheets read it: text. Numbers are left as they are."""
    import pyarrow.compute as pc

    for i, field in enumerate(table.schema):
        if not (pa.types.is_string(field.type) or pa.types.is_large_string(field.type)):
            continue
        col = table.column(i)
        risky = pc.and_kleene(pc.match_substring_regex(col, _FORMULA),
                              pc.invert(pc.match_substring_regex(col, _NUMBER)))
        if pc.any(risky).as_py():
            guarded = pc.binary_join_element_wise(pa.scalar("'", field.type), col, "")
            table = table.set_column(i, field, pc.if_else(risky, guarded, col))
    return table


def table_csv(table: pa.Table) -> str:
    """``table`` as CSV with a header line, for people and their spreadsheets (pyarrow's
    writer: exact floats, never quoted; text quoted): a text that a spreadsheet would
    run as a formula starts with ``'``. An export (:mod:`velkor_replay.exports`) keeps
    every text as it is."""
    out = io.BytesIO()
    pacsv.write_csv(_no_formulas(table), out)
    return out.getvalue().decode("utf-8")


# --------------------------------------------------------------------------- text helpers


def _aligned(header: Sequence[str], rows: Sequence[Sequence[str]], align: str = "",
             indent: str = "  ") -> list[str]:
    """Columns two spaces apart; ``align`` says per column ``l`` (left) or ``r`` (right,
    the default for columns it does not reach)."""
    widths = [len(h) for h in header]
    for row in rows:
        widths = [max(w, len(c)) for w, c in zip(widths, row)]

    def line(cells: Sequence[str]) -> str:
        parts = [c.ljust(w) if align[i:i + 1] == "l" else c.rjust(w)
                 for i, (c, w) in enumerate(zip(cells, widths))]
        return (indent + "  ".join(parts)).rstrip()

    return [line(header), *(line(r) for r in rows)]


def _num(x: float | None, places: int = 3, sign: bool = False) -> str:
    if x is None:
        return ""
    if not math.isfinite(x):
        return str(x)
    text = f"{x:+.{places}f}" if sign else f"{x:.{places}f}"
    return text


def _fine(x: float, sign: bool = False) -> str:
    """Four decimals; a value too small to show in them (but not zero) in exponent form."""
    if not math.isfinite(x):
        return str(x)
    if x != 0.0 and abs(x) < 0.00005:
        return f"{x:+.1e}" if sign else f"{x:.1e}"
    return f"{x:+.4f}" if sign else f"{x:.4f}"


def _pct(x: float | None, places: int = 0) -> str:
    """A percentile as text: rounded down to ``places`` decimals, so that only the top
    (exactly 100) reads 100 and a lower one never reads as high as a higher one."""
    if x is None or not math.isfinite(x):
        return ""
    if x >= 100.0:
        return f"{100.0:.{places}f}"
    unit = 10 ** places
    # A hair of slack for a value such as 57.3 held as 57.29999...; never up to 100.
    steps = min(math.floor(x * unit + 1e-9), 100 * unit - 1)
    return f"{steps / unit:.{places}f}"


def _pct_places(rows: list[dict[str, Any]], columns: list[str]) -> int:
    """The fewest decimals (0 to 2) at which the distinct percentiles of each column of
    ``rows`` stay distinct."""
    for places in (0, 1):
        if all(len({_pct(v, places) for v in values}) == len(values)
               for values in ({r[c] for r in rows if r[c] is not None and math.isfinite(r[c])}
                              for c in columns)):
            return places
    return 2


def _of_org(org: str) -> str:
    """`` of organisation 'x'``, or nothing for the organisation of a store without them."""
    return f" of organisation {org!r}" if org else ""


# --------------------------------------------------------------------------- explanations


def explanation_text(e: Explanation, names: Mapping[int, str] | None = None) -> str:
    """An explanation for a terminal; ``names`` beside the member ids."""
    names = names or {}
    lines = [f"Member {_who(e.member, names.get(e.member))}{_of_org(e.organisation_id)}, "
             f"in {e.target}"]
    before = e.before.to_pylist()
    after = e.after.to_pylist()
    changes = e.changes.to_pylist()
    sums = e.sums.to_pylist()
    pairs = e.pairs.to_pylist()
    reviews = {(r["id"], r["to_member_id"]): r for r in e.reviews.to_pylist()}
    for day, recomputed, b, a in zip(e.dates, e.recomputed, before, after):
        mine = [c for c in changes if c["date"] == day]
        its_sums = {s["position"]: s for s in sums if s["date"] == day}
        its_pairs = [p for p in pairs if p["date"] == day]
        how = ("pairs recomputed from the store's state before the date" if recomputed
               else "pairs as the store kept them")
        lines += ["", f"{day.isoformat()}: {len(mine)} change{'s' if len(mine) != 1 else ''}, "
                      f"{len(its_pairs)} compared pair{'s' if len(its_pairs) != 1 else ''} "
                      f"({how})"]
        lines += _aligned(["", "before", "change", "after"], [
            [d, _num(b[d]), _num(a[f"{d}_change"], sign=True), _num(a[d])] for d in DIMENSIONS],
            align="l")
        since = b["score_date"]
        lines.append("  before: " + {
            "update": f"its update of {since.isoformat() if since else '?'}",
            "initial": "its initial score",
            "default": "the engine's default (the member had no score yet)"}[b["source"]])
        for k, change in enumerate(mine, start=1):
            lines += _change_text(e.member, k, len(mine), change, its_sums[change["position"]],
                                  its_pairs, reviews, names)
    if pairs:
        lines += ["", "adds: the pair's increment as it counts for this review (negated where "
                      "the review is the pair's second); a change is the cube root of their "
                      "sum, added to the score in the order shown."]
    return "\n".join(lines) + "\n"


def _ratings(review: dict[str, Any] | None) -> str:
    if review is None:
        return "?"
    return " / ".join(f"{review[d]:.1f}" for d in DIMENSIONS)


def _change_text(member: int, k: int, n: int, change: dict[str, Any], total: dict[str, Any],
                 pairs: list[dict[str, Any]], reviews: dict[tuple[int, int], dict[str, Any]],
                 names: Mapping[int, str]) -> list[str]:
    rid = change["survey_request_id"]
    review = reviews.get((rid, member))
    given = ""
    if review is not None:
        giver = review["from_member_id"]
        given = (f", given by member {_who(giver, names.get(giver))} (cycle "
                 f"{review['cycle'].isoformat()}, content type {review['content_type_id']})")
    lines = ["", f"  Change {k} of {n}: review {rid}{given}",
             f"    rated (skill / teamwork / aggregate): {_ratings(review)}"]
    lines += _aligned(["", "sum of increments", "added (cube root)"], [
        [d, _fine(total[d], sign=True), _fine(change[d], sign=True)] for d in DIMENSIONS],
        align="l", indent="    ")
    rows: list[list[str]] = []
    count = 0
    for p in pairs:
        for side, other in ((1, 2), (2, 1)):
            if p[f"id_{side}"] != rid or p[f"to_member_id_{side}"] != member:
                continue
            count += 1
            oid, om = p[f"id_{other}"], p[f"to_member_id_{other}"]
            sign = 1.0 if side == 1 else -1.0
            for j, d in enumerate(DIMENSIONS):
                head = [str(p["row"]), str(oid), _who(om, names.get(om)),
                        _ratings(reviews.get((oid, om)))] \
                    if j == 0 else ["", "", "", ""]
                rows.append(head + [d, *(_fine(p[f"{d}_{w}"]) for w in _WEIGHTS),
                                    _fine(sign * p[f"{d}_increment"], sign=True)])
    lines.append(f"    {count} compared pair{'s' if count != 1 else ''}:")
    lines += _aligned(["pair", "with review", "of member", "rated", "dimension", "reviewer",
                       "spread", "expectation", "adds"], rows, align="rrrll",
                     indent="      ")
    return lines


def explanation_json(e: Explanation, names: Mapping[int, str] | None = None) -> str:
    """The explanation as one JSON object: per date its scores, and per change its
    review, sums and pairs (every value exact); with ``names``, the member's ``name`` and
    each review's ``from_member_name``."""
    changes = e.changes.to_pylist()
    sums = {(s["date"], s["position"]): s for s in e.sums.to_pylist()}
    pairs = e.pairs.to_pylist()
    reviews = {(r["date"], r["id"], r["to_member_id"]): r for r in e.reviews.to_pylist()}
    dates = []
    for day, recomputed, b, a in zip(e.dates, e.recomputed, e.before.to_pylist(),
                                     e.after.to_pylist()):
        items = []
        for c in (c for c in changes if c["date"] == day):
            rid = c["survey_request_id"]
            review = reviews.get((day, rid, e.member))
            its = [p for p in pairs if p["date"] == day and any(
                p[f"id_{s}"] == rid and p[f"to_member_id_{s}"] == e.member for s in (1, 2))]
            shown = _review_json(review)
            if names is not None and shown is not None:
                shown["from_member_name"] = names.get(shown["from_member_id"])
            items.append({
                "position": c["position"], "survey_request_id": rid,
                "review": shown,
                "increments_sum": {d: sums[(day, c["position"])][d] for d in DIMENSIONS},
                "added": {d: c[d] for d in DIMENSIONS},
                "pairs": [{k: v for k, v in p.items() if k not in ("organisation_id", "date")}
                          for p in its]})
        dates.append({
            "date": day, "pairs_recomputed": recomputed,
            "before": {**{d: b[d] for d in DIMENSIONS}, "source": b["source"],
                       "score_date": b["score_date"]},
            "after": {d: a[d] for d in DIMENSIONS},
            "change": {d: a[f"{d}_change"] for d in DIMENSIONS},
            "trend": {d: a[f"{d}_trend"] for d in DIMENSIONS},
            "changes": items})
    head: dict[str, Any] = {"organisation_id": e.organisation_id, "member": e.member}
    if names is not None:
        head["name"] = names.get(e.member)
    return _dumps({**head, "dates": dates})


def _review_json(review: dict[str, Any] | None) -> dict[str, Any] | None:
    if review is None:
        return None
    return {k: review[k] for k in ("id", "from_member_id", "cycle", "content_type_id",
                                   *DIMENSIONS)}


_EXPLANATION_TABLES = ("changes", "pairs", "scores", "reviews")


def explanation_csv(e: Explanation, table: str = "changes",
                    names: Mapping[int, str] | None = None) -> str:
    """One table of the explanation as CSV: ``changes`` (the stored changes, each with
    its reviewer, its review's ratings and its sums of increments), ``pairs`` (the
    compared pairs, laid out as ``velkor_exploded_rows``), ``scores`` (per date the
    scores before and after) or ``reviews``."""
    if table not in _EXPLANATION_TABLES:
        raise UsageError(f"--table must be one of {', '.join(_EXPLANATION_TABLES)}, "
                         f"not {table!r}")

    def named(t: pa.Table) -> str:
        if names is not None:
            from .naming import with_names

            t = with_names(t, names)
        return table_csv(t)

    if table == "pairs":
        return named(e.pairs)
    if table == "reviews":
        return named(e.reviews)
    if table == "scores":
        out = e.after
        for d in reversed(DIMENSIONS):
            out = out.add_column(3, f"{d}_before", e.before.column(d))
        out = out.add_column(6, "before_source", e.before.column("source"))
        return named(out.add_column(7, "before_date", e.before.column("score_date")))
    reviews = {(r["date"], r["id"], r["to_member_id"]): r for r in e.reviews.to_pylist()}
    found = [reviews.get((c["date"], c["survey_request_id"], e.member))
             for c in e.changes.to_pylist()]
    out = e.changes
    out = out.append_column("from_member_id", pa.array(
        [r["from_member_id"] if r else None for r in found], pa.int64()))
    for d in DIMENSIONS:
        out = out.append_column(f"{d}_rating", pa.array([r[d] if r else None for r in found],
                                                        pa.float64()))
    for d in DIMENSIONS:
        out = out.append_column(f"{d}_increments_sum", e.sums.column(d))
    return named(out)


# --------------------------------------------------------------------------- the show views


def _sections(table: pa.Table) -> list[tuple[str, list[dict[str, Any]]]]:
    out: list[tuple[str, list[dict[str, Any]]]] = []
    for row in table.to_pylist():
        if not out or out[-1][0] != row["organisation_id"]:
            out.append((row["organisation_id"], []))
        out[-1][1].append(row)
    return out


def _titled(title: str, table: pa.Table, body: Callable[[list[dict[str, Any]]], list[str]],
            empty: str) -> str:
    sections = _sections(table)
    if not sections:
        return f"{title}: {empty}\n"
    lines: list[str] = []
    for org, rows in sections:
        if lines:
            lines.append("")
        lines.append(f"{title}{_of_org(org)}:")
        lines += body(rows)
    return "\n".join(lines) + "\n"


def _dims(by: str) -> list[str]:
    return [by] + [d for d in DIMENSIONS if d != by]


def ranking_text(table: pa.Table, by: str, title: str, empty: str = "no members",
                 gaps: bool = False) -> str:
    """Ranking rows (:data:`.show.RANKING_SCHEMA`) as a table per organisation; ``gaps``
    marks the ranks left out between the top and the bottom with ``...``."""
    dims = _dims(by)
    named = "name" in table.column_names

    def body(rows: list[dict[str, Any]]) -> list[str]:
        header = ["rank", "member", *(["name"] if named else []),
                  *(h for d in dims for h in (d, "pct")), "trend", "as of"]
        places = _pct_places(rows, [f"{d}_percentile" for d in dims])
        cells = []
        for k, r in enumerate(rows):
            if gaps and k and r["rank"] > rows[k - 1]["rank"] + 1:
                cells.append(["...", *[""] * (len(header) - 1)])   # the top, then the bottom
            cells.append([str(r["rank"]), str(r["to_member_id"]),
                          *([r["name"] or ""] if named else []),
                          *(c for d in dims
                            for c in (_num(r[d]), _pct(r[f"{d}_percentile"], places))),
                          TREND_NAMES.get(r[f"{by}_trend"], "?"),
                          r["date"].isoformat() if r["date"] else ""])
        return _aligned(header, cells, align="rrl" if named else "")

    return _titled(title, table, body, empty) + \
        "(pct: the percentile within the organisation, 100 = highest)\n"


def history_text(table: pa.Table, by: str) -> str:
    """A member's history (:data:`.show.HISTORY_SCHEMA`)."""
    dims = _dims(by)

    def body(rows: list[dict[str, Any]]) -> list[str]:
        header = ["date", *(h for d in dims for h in (d, "change", "pct")), "rank", "trend",
                  "changes"]
        places = _pct_places(rows, [f"{d}_percentile" for d in dims])
        cells = [[r["date"].isoformat(),
                  *(c for d in dims for c in (_num(r[d]), _num(r[f"{d}_change"], sign=True),
                                              _pct(r[f"{d}_percentile"], places))),
                  str(r["rank"]), TREND_NAMES.get(r[f"{by}_trend"], "?"), str(r["changes"])]
                 for r in rows]
        return _aligned(header, cells, align="l")

    member = table.column("to_member_id")[0].as_py() if table.num_rows else "?"
    if "name" in table.column_names and table.num_rows:
        member = _who(member, table.column("name")[0].as_py())
    return _titled(f"Member {member}", table, body, "no updates") + \
        f"(pct: the percentile within the organisation at that date; rank by {by})\n"


def movers_text(table: pa.Table, by: str, top: int) -> str:
    """The biggest rises and falls in ``by`` (:data:`.show.MOVER_SCHEMA` rows, biggest
    rise first), ``top`` of each, per organisation."""
    def body(rows: list[dict[str, Any]]) -> list[str]:
        first, last = rows[0]["from_date"], rows[0]["to_date"]
        up = [r for r in rows if r[f"{by}_change"] > 0][:top]
        down = [r for r in reversed(rows) if r[f"{by}_change"] < 0][:top]
        lines = [f"  {by} from before {first.isoformat()} to the end of {last.isoformat()}"]
        header = ["member", "from", "to", "change", "pct from", "pct to", "rank from", "rank to"]
        places = _pct_places(up + down, [f"{by}_percentile_from", f"{by}_percentile_to"])
        for word, part in (("Rising most", up), ("Falling most", down)):
            lines.append(f"  {word} ({len(part)}):")
            if part:
                lines += _aligned(header, [
                    [_who(r["to_member_id"], r.get("name")), _num(r[f"{by}_from"]),
                     _num(r[f"{by}_to"]),
                     _num(r[f"{by}_change"], sign=True),
                     _pct(r[f"{by}_percentile_from"], places),
                     _pct(r[f"{by}_percentile_to"], places), str(r["rank_from"]),
                     str(r["rank_to"])]
                    for r in part], indent="    ")
        return lines

    return _titled("Movers", table, body, "no member had a score at both ends")


# --------------------------------------------------------------------------- the audit views


def _who(member: object, name: str | None) -> str:
    return f"{member} ({name})" if name else str(member)


def _share_text(x: float | None) -> str:
    """A share as a whole percentage, rounded down (``""`` where there is none)."""
    if x is None or not math.isfinite(x):
        return ""
    return f"{math.floor(x * 100.0 + 1e-9):d}%"


def raters_text(table: pa.Table, by: str) -> str:
    """The reviewers (:data:`.audit.RATER_SCHEMA`), with the figures of ``by``."""
    named = "from_member_name" in table.column_names
    span = _span_text(table)

    def body(rows: list[dict[str, Any]]) -> list[str]:
        header = ["reviewer", *(["name"] if named else []), "reviews", "members", "runs",
                  "leniency", "on", "spread", "flat runs", "dead pairs", "weight",
                  "influence", "share"]
        cells = [[str(r["from_member_id"]), *([r["from_member_name"] or ""] if named else []),
                  str(r["reviews"]), str(r["members"]), str(r["runs"]),
                  _num(r[f"{by}_leniency"], 2, sign=True), str(r[f"{by}_leniency_reviews"]),
                  _num(r[f"{by}_spread"], 2), _share_text(r[f"{by}_flat_share"]),
                  _share_text(r[f"{by}_dead_share"]), _num(r[f"{by}_weight"], 3),
                  _num(r[f"{by}_influence"], 2), _share_text(r[f"{by}_influence_share"])]
                 for r in rows]
        return _aligned(header, cells, align="rl" if named else "")

    return _titled(f"Reviewers, {by}{span}", table, body, "no reviews") + (
        "(leniency: the mean of the reviewer's ratings minus the mean of the other "
        "reviewers' ratings of the same members in the same cycles, on that many of its "
        "reviews; spread: the standard deviation of its ratings; flat runs: its runs in "
        "which every rating is equal; dead pairs: its compared pairs 5 points apart or "
        "less, which move no score; weight: its reviewer weight now; influence: the sum "
        "of the absolute changes its reviews made, and its share of the organisation's)\n")


def _span_text(table: pa.Table) -> str:
    meta = table.schema.metadata or {}
    first, last = meta.get(b"from"), meta.get(b"to")
    if first and last:
        return f", reviews of {first.decode()} to {last.decode()}"
    if first:
        return f", reviews from {first.decode()} on"
    if last:
        return f", reviews up to {last.decode()}"
    return ""


def reciprocity_text(table: pa.Table, every: bool = False) -> str:
    """The pairs who review each other (:data:`.audit.RECIPROCITY_SCHEMA`): the flagged
    ones, or ``every`` one."""
    meta = table.schema.metadata or {}
    by = (meta.get(b"by") or b"aggregate").decode()
    threshold = (meta.get(b"threshold") or b"?").decode()
    named = "name_1" in table.column_names

    def body(rows: list[dict[str, Any]]) -> list[str]:
        flagged = [r for r in rows if r["flagged"]]
        shown = rows if every else flagged
        lines = [f"  {len(rows)} pair{'s' if len(rows) != 1 else ''} of members review "
                 f"each other; {len(flagged)} flagged (each gave the other at least "
                 f"{threshold} points above what the others gave, in {by})"]
        if shown:
            header = ["member 1", "member 2", "flagged", "1 gave 2", "others gave 2", "above",
                      "2 gave 1", "others gave 1", "above", "reviews 1>2", "reviews 2>1"]
            lines += _aligned(header, [
                [_who(r["member_1"], r.get("name_1")), _who(r["member_2"], r.get("name_2")),
                 "yes" if r["flagged"] else "no",
                 _num(r[f"{by}_1_to_2"], 2), _num(r[f"{by}_others_to_2"], 2),
                 _num(r[f"{by}_above_2"], 2, sign=True), _num(r[f"{by}_2_to_1"], 2),
                 _num(r[f"{by}_others_to_1"], 2), _num(r[f"{by}_above_1"], 2, sign=True),
                 str(r["reviews_1_to_2"]), str(r["reviews_2_to_1"])] for r in shown],
                align="ll" if named else "")
        return lines

    return _titled(f"Reciprocity{_span_text(table)}", table, body,
                   "no members review each other")


def components_text(table: pa.Table) -> str:
    """The components of the comparison graph (:data:`.audit.COMPONENT_SCHEMA`)."""
    def body(rows: list[dict[str, Any]]) -> list[str]:
        members = sum(r["members"] for r in rows)
        if len(rows) > 1:
            lines = [f"  {members} members in {len(rows)} components: scores in different "
                     "components were never compared, directly or through others, and are "
                     "not comparable"]
        else:
            lines = [f"  {members} member{'s' if members != 1 else ''} in one component: "
                     "every score was compared, directly or through others, with every other"]
        lines += _aligned(["component", "members", "lowest member", "reviews", "comparisons"],
                          [[str(r["component"]), str(r["members"]), str(r["lowest_member"]),
                            str(r["reviews"]), str(r["comparisons"])] for r in rows])
        return lines

    return _titled("Components of the comparison graph", table, body, "no members")


def coverage_text(members: pa.Table, parts: pa.Table, by: str, top: int | None) -> str:
    """The components (``parts``), then per organisation the ``top`` members with the
    fewest comparisons behind their score (every member when None)."""
    named = "name" in members.column_names

    def body(rows: list[dict[str, Any]]) -> list[str]:
        picked = sorted(rows, key=lambda r: (r["comparisons"], r["reviews"], r["to_member_id"]))
        if top is not None:
            picked = picked[:top]
        word = "every member" if top is None else f"the {len(picked)} with the fewest comparisons"
        places = _pct_places(picked, [f"{by}_percentile"])
        lines = [f"  Members ({word}):"]
        lines += _aligned(["member", *(["name"] if named else []), "component", "reviews",
                           "reviewers", "comparisons", by, "pct"],
                          [[str(r["to_member_id"]), *([r["name"] or ""] if named else []),
                            str(r["component"]), str(r["reviews"]), str(r["reviewers"]),
                            str(r["comparisons"]), _num(r[by]),
                            _pct(r[f"{by}_percentile"], places)] for r in picked],
                          align="rl" if named else "", indent="    ")
        return lines

    return components_text(parts) + "\n" + _titled("Coverage", members, body, "no members") + (
        "(comparisons: the compared pairs its reviews took part in; pct: the percentile "
        "rank within the organisation)\n")

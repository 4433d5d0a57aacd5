"""``velkor-replay show STORE VIEW``: views of a store's scores, read-only.

    velkor-replay show STORE ranking [--top N] [--bottom N] [--all] [--as-of DATE]
    velkor-replay show STORE member MEMBER
    velkor-replay show STORE rising|falling [--top N] [--as-of DATE]
    velkor-replay show STORE movers --from DATE [--to DATE] [--top N]

and, for the people who audit the reviews (they name reviewers and what each gave):

    velkor-replay show STORE raters [--from DATE] [--to DATE]
    velkor-replay show STORE reciprocity [--from DATE] [--to DATE] [--threshold POINTS] [--all]
    velkor-replay show STORE coverage [--top N] [--all]
    velkor-replay show STORE components

each with ``--by DIMENSION``, ``--organisation ID``, ``--format text|csv|json``,
``--names FILE``, ``--schema NAME`` and ``--wait SECONDS`` (also before VIEW).
"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Sequence
from typing import Any

from ._common import DIMENSIONS, STORES, add_common, run_view

__all__ = ["main", "parser"]


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velkor-replay show",
        description="Views of a store's scores, per organisation, each member's percentile "
                    "within its organisation beside its raw scores; read-only (another run "
                    "may append meanwhile).")
    p.add_argument("store", help=f"the store: {STORES}")
    views = p.add_subparsers(dest="view", required=True, metavar="VIEW")
    r = views.add_parser("ranking", help="the members by score (top and bottom)")
    r.add_argument("--top", type=int, metavar="N", help="the N highest (default: 10)")
    r.add_argument("--bottom", type=int, metavar="N", help="the N lowest")
    r.add_argument("--all", action="store_true", help="every member")
    r.add_argument("--as-of", metavar="DATE", help="as the scores stood at the end of DATE")
    m = views.add_parser("member", help="one member's updates, with its rank and percentiles")
    m.add_argument("member", help="the member (to_member_id)")
    for word, what in (("rising", "rising, best first"), ("falling", "falling, worst first")):
        t = views.add_parser(word, help=f"the members whose trend is {what}")
        t.add_argument("--top", type=int, metavar="N", help="only the first N")
        t.add_argument("--as-of", metavar="DATE", help="as the labels stood at the end of DATE")
    mv = views.add_parser("movers", help="the biggest rises and falls over a span of dates")
    mv.add_argument("--from", dest="start", required=True, metavar="DATE",
                    help="the first date of the span (the scores before it are the start)")
    mv.add_argument("--to", dest="end", metavar="DATE",
                    help="the last date of the span (default: the last date)")
    mv.add_argument("--top", type=int, default=None, metavar="N",
                    help="the N biggest rises and the N biggest falls (default: 10 in "
                         "text, every member in csv and json)")
    ra = views.add_parser("raters", help="per reviewer: reviews, leniency, spread, flat runs, "
                          "pairs without weight, weight and influence (for auditors)")
    rc = views.add_parser("reciprocity", help="the pairs of members who review each other, "
                          "flagged where both rate the other well above the others "
                          "(for auditors)")
    for sub in (ra, rc):
        sub.add_argument("--from", dest="start", metavar="DATE",
                         help="only the reviews of DATE or later")
        sub.add_argument("--to", dest="end", metavar="DATE",
                         help="only the reviews up to DATE (included)")
    rc.add_argument("--threshold", type=float, default=None, metavar="POINTS",
                    help="flag a pair when each gave the other at least POINTS more (on a "
                         "0 to 100 scale, scaled to an organisation's own rating scale) than "
                         "what the others gave in the same cycles, in the --by dimension "
                         "(default: 10)")
    rc.add_argument("--all", action="store_true", help="text: every pair, not only the flagged")
    cv = views.add_parser("coverage", help="the comparison graph's components and each "
                          "member's reviews and comparisons behind its score")
    cv.add_argument("--top", type=int, default=None, metavar="N",
                    help="text: the N members with the fewest comparisons (default: 10)")
    cv.add_argument("--all", action="store_true", help="text: every member")
    co = views.add_parser("components", help="the components of the comparison graph")
    for sub in (r, m, mv, *(views.choices[w] for w in ("rising", "falling")), ra, rc, cv, co):
        sub.add_argument("--by", choices=DIMENSIONS,
                         help="the dimension that ranks (default: the store's rank_by)")
        sub.add_argument("--names", metavar="FILE",
                         help="display names beside the member ids: a CSV file of "
                              "to_member_id,name (with organisation_id for several "
                              "organisations), as the report takes it")
        add_common(sub)
    return p


#: The options every view takes, each with a value: also taken before the view's name.
_SHARED = ("--by", "--organisation", "--format", "--names", "--schema", "--wait")


def _shared_after_view(argv: Sequence[str]) -> list[str]:
    """``argv`` with the options that every view takes, where given before the view's name
    (``show STORE --schema S ranking``), moved after it, in their order."""
    argv = list(argv)
    kept: list[str] = []
    moved: list[str] = []
    words = 0
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            break
        if token.split("=", 1)[0] in _SHARED:
            n = 1 if "=" in token else 2
            moved += argv[i:i + n]
            i += n
            continue
        kept.append(token)
        i += 1
        if token == "-" or not token.startswith("-"):
            words += 1
            if words == 2:            # STORE, then the view
                return kept + moved + argv[i:]
    return argv


def main(argv: Sequence[str]) -> int:
    """Run ``velkor-replay show ARGV``; the exit status."""
    return run_view(parser(), _shared_after_view(argv), _show)


def _show(args: argparse.Namespace) -> str:
    from ..views import format as fmt

    if args.view in _AUDITS:
        return _audit(args)
    from ..views import falling, member_history, movers, ranking, rising

    where: dict[str, Any] = dict(organisation=args.organisation, by=args.by, schema=args.schema,
                                 wait=args.wait)
    render: Callable[[Any, str], str]
    if args.view == "ranking":
        top = args.top
        if not args.all and top is None and args.bottom is None:
            top = 10
        if args.all:
            top = bottom = None
        else:
            bottom = args.bottom
        table = ranking(args.store, as_of=args.as_of, top=top, bottom=bottom, **where)
        when = f" at the end of {args.as_of}" if args.as_of else ""
        title = "Ranking" if args.all else " and ".join(
            part for part in (f"Top {top}" if top is not None else "",
                              f"bottom {bottom}" if bottom is not None else "") if part)
        title = f"{title[:1].upper()}{title[1:]}"

        def render(t: Any, by: str) -> str:
            return fmt.ranking_text(t, by, f"{title} by {by}{when}", gaps=True)
    elif args.view in ("rising", "falling"):
        fn = rising if args.view == "rising" else falling
        table = fn(args.store, as_of=args.as_of, top=args.top, **where)
        when = f" at the end of {args.as_of}" if args.as_of else ""
        word = "Rising" if args.view == "rising" else "Falling"
        def render(t: Any, by: str) -> str:
            return fmt.ranking_text(t, by, f"{word} in {by}{when}",
                                    empty=f"no member is {args.view}")
    elif args.view == "member":
        table = member_history(args.store, args.member, **where)
        render = fmt.history_text
    else:
        table = movers(args.store, args.start, args.end, top=args.top, **where)
        shown = 10 if args.top is None else args.top
        def render(t: Any, by: str) -> str:
            return fmt.movers_text(t, by, shown)
    table = _named(table, args.names)
    if args.format == "json":
        return fmt.table_json(table)
    if args.format == "csv":
        return fmt.table_csv(table)
    from ..views.show import ranked_by

    return render(table, ranked_by(table) or "aggregate")


_AUDITS = ("raters", "reciprocity", "coverage", "components")


def _named(table: Any, names: str | None) -> Any:
    if names is None:
        return table
    from ..views.naming import with_names

    return with_names(table, names)


def _audit(args: argparse.Namespace) -> str:
    from ..views import audit
    from ..views import format as fmt

    where: dict[str, Any] = dict(organisation=args.organisation, schema=args.schema,
                                 wait=args.wait)
    text: Callable[[], str]
    if args.view == "raters":
        table = _named(audit.raters(args.store, start=args.start, end=args.end, by=args.by,
                                    **where), args.names)
        text = lambda: fmt.raters_text(table, _by(table))   # noqa: E731
    elif args.view == "reciprocity":
        threshold = audit.DEFAULT_RECIPROCITY_THRESHOLD if args.threshold is None \
            else args.threshold
        table = _named(audit.reciprocity(args.store, start=args.start, end=args.end,
                                         by=args.by, threshold=threshold, **where), args.names)
        text = lambda: fmt.reciprocity_text(table, every=args.all)   # noqa: E731
    elif args.view == "coverage":
        from ..views.reader import reading

        with reading(args.store, schema=args.schema, wait=args.wait) as reader:
            dim = audit.check_dimension(reader, args.by)
            both = [audit.coverage_of(reader, org)
                    for org in reader.for_organisations(args.organisation)]
        table = _named(audit.joined([m for m, _ in both], audit.COVERAGE_SCHEMA, by=dim),
                       args.names)
        parts = audit.joined([c for _, c in both], audit.COMPONENT_SCHEMA)
        top = None if args.all else (10 if args.top is None else args.top)
        if top is not None and top < 0:
            from ..errors import UsageError
            raise UsageError(f"--top must be a whole number of 0 or more, not {top}")
        text = lambda: fmt.coverage_text(table, parts, dim, top)   # noqa: E731
    else:
        table = audit.components(args.store, **where)
        text = lambda: fmt.components_text(table)   # noqa: E731
    if args.format == "json":
        return fmt.table_json(table)
    if args.format == "csv":
        return fmt.table_csv(table)
    return text()


def _by(table: Any) -> str:
    from ..views.show import ranked_by

    return ranked_by(table) or "aggregate"

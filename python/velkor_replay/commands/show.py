"""``velkor-replay show STORE VIEW``: views of a store's scores, read-only.

    velkor-replay show STORE ranking [--top N] [--bottom N] [--all] [--as-of DATE]
    velkor-replay show STORE member MEMBER
    velkor-replay show STORE rising|falling [--top N] [--as-of DATE]
    velkor-replay show STORE movers --from DATE [--to DATE] [--top N]

each with ``--by DIMENSION``, ``--organisation ID``, ``--format text|csv|json``,
``--schema NAME`` and ``--wait SECONDS`` (also before VIEW).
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
    for sub in (r, m, mv, *(views.choices[w] for w in ("rising", "falling"))):
        sub.add_argument("--by", choices=DIMENSIONS,
                         help="the dimension that ranks (default: the store's rank_by)")
        add_common(sub)
    return p


#: The options every view takes, each with a value: also taken before the view's name.
_SHARED = ("--by", "--organisation", "--format", "--schema", "--wait")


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
    from ..views import falling, member_history, movers, ranking, rising
    from ..views import format as fmt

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
    if args.format == "json":
        return fmt.table_json(table)
    if args.format == "csv":
        return fmt.table_csv(table)
    from ..views.show import ranked_by

    return render(table, ranked_by(table) or "aggregate")

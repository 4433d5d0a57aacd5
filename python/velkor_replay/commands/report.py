"""``velkor-replay report STORE -o FOLDER``: the HTML report of a store."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from ._common import STORES, run_guarded

__all__ = ["build_parser", "main"]


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velkor-replay report",
        description="Write a store's report: a folder of static HTML pages (an overview "
                    "index.html, a page per organisation when there are several, a page per "
                    "member) that open from disk and load nothing from anywhere. The store "
                    "is only read. Needs Jinja2 and matplotlib: pip install 'velkor[report]'.")
    p.add_argument("store", help=f"the store: {STORES}")
    p.add_argument("-o", "--output", required=True, metavar="FOLDER",
                   help="the report's folder (written all at once; an existing folder is "
                        "replaced only when it is empty or a report of velkor-replay)")
    p.add_argument("--names", metavar="FILE",
                   help="display names: a CSV file of to_member_id,name (with organisation_id "
                        "for several organisations); without it members are shown by id")
    p.add_argument("--organisation", metavar="ID", help="only this organisation")
    p.add_argument("--schema", help="PostgreSQL schema of the store's tables")
    p.add_argument("--wait", type=float, default=None, metavar="SECONDS",
                   help="wait at most this long for the store (default: 5)")
    p.add_argument("--explain-last", action="store_true",
                   help="each member page also explains its last update in full: the "
                        "compared pairs, their weights and increments (as velkor-replay "
                        "explain; a fraction of a second a member on a large store)")
    p.add_argument("--hide-reviewers", action="store_true",
                   help="a report that may be given to the members themselves: no page or "
                        "file names a reviewer, a review or who reviewed whom (each change is "
                        "from \"a reviewer\"), and the pages about reviewers are left out "
                        "(not with --explain-last)")
    p.add_argument("--workers", type=int, metavar="N",
                   help="processes that render the member pages (default: this one for "
                        "fewer than 400 members, else one per core up to 8)")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    return p


def main(argv: Sequence[str]) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(list(argv))
    except SystemExit as exc:  # usage errors: status 2
        return exc.code if isinstance(exc.code, int) else 2

    def body() -> int:
        from ..api import write_report
        from ..store import arrow_reads

        with arrow_reads():
            written = write_report(args.store, args.output, names=args.names,
                                   organisation=args.organisation, schema=args.schema,
                                   wait=args.wait,
                                   workers="auto" if args.workers is None else args.workers,
                                   explain_last=args.explain_last,
                                   hide_reviewers=args.hide_reviewers)
        if not args.quiet:
            sys.stdout.write(written.message() + "\n")
        return 0

    return run_guarded(body, unchanged="the report folder is as it was")

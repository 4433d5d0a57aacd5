"""``velkor-replay``: replay a review history through the Peer Rank engine.

Exit status: 0 on success, 2 on bad input or a bad command line, 1 when the
output cannot be written.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

from ._inputs import ReplayInputError, detect_format, validate_table_name
from ._outputs import AtomicFiles, write_results
from ._replay import BOUND_NAMES, DEFAULT_THRESHOLD, DIMENSIONS, replay
from ._report import plot_trajectories, progress_bar, summary_text

__all__ = ["build_parser", "main"]

_OUTPUT_SUFFIXES = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet"}


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velkor-replay",
        description="Replay a review history date by date through the Peer Rank engine, "
                    "keep the score history, label every member's trend and summarise "
                    "who is on top, at the bottom, rising and falling.",
    )
    p.add_argument("reviews", help="review history: a CSV file, an SQLite database "
                   "(see --table) or a Parquet file (needs pyarrow)")
    p.add_argument("--input-format", choices=("csv", "sqlite", "parquet"),
                   help="format of the review history (default: from the file name or content)")
    p.add_argument("--table", default="reviews",
                   help="table of the SQLite database that holds the reviews (default: reviews)")
    p.add_argument("--initial-scores", metavar="FILE",
                   help="initial scores: CSV of to_member_id, date, skill, teamwork, aggregate")
    g = p.add_argument_group("engine bounds (0.0 when not given)")
    g.add_argument("--bounds", nargs=2, type=float, metavar=("MIN", "MAX"),
                   help="set the minimum and maximum of all three dimensions at once; "
                        "the options below override it per bound")
    for name in BOUND_NAMES:
        g.add_argument("--" + name.replace("_", "-"), dest=name, type=float, metavar="X")
    p.add_argument("--keep-file-order", action="store_true",
                   help="pass each date's reviews in file order instead of ordering them by "
                        "(cycle, content_type_id, from_member_id)")
    p.add_argument("-o", "--output", default="velkor_scores.sqlite",
                   help="output file (default: velkor_scores.sqlite)")
    p.add_argument("--output-format", choices=("sqlite", "csv", "parquet"),
                   help="output format (default: from the output's suffix .csv or .parquet, "
                        "else sqlite)")
    p.add_argument("--exploded", action="store_true",
                   help="also write the exploded rows (one per compared pair of reviews)")
    p.add_argument("--threshold", type=float, default=DEFAULT_THRESHOLD,
                   help=f"dead band of the trend labels (default: {DEFAULT_THRESHOLD})")
    p.add_argument("--rank-by", choices=DIMENSIONS, default="aggregate",
                   help="score dimension that ranks members and labels trends in the summary "
                        "(default: aggregate)")
    p.add_argument("--top", type=int, default=5, metavar="N",
                   help="members listed at the top and the bottom of the summary (default: 5)")
    p.add_argument("--plot", metavar="FILE.png",
                   help="draw the score trajectories of the top members (needs matplotlib)")
    p.add_argument("--plot-top", type=int, default=8, metavar="N",
                   help="members drawn by --plot (default: 8)")
    bar = p.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_const", const=True,
                     help="always show a progress bar over the dates")
    bar.add_argument("--no-progress", dest="progress", action="store_const", const=False,
                     help="never show a progress bar (default: only on a terminal)")
    p.add_argument("-q", "--quiet", action="store_true", help="print no summary")
    return p


def _bounds(args: argparse.Namespace) -> dict[str, float]:
    bounds: dict[str, float] = {}
    if args.bounds is not None:
        lo, hi = args.bounds
        for dim in DIMENSIONS:
            bounds[f"min_{dim}"], bounds[f"max_{dim}"] = lo, hi
    for name in BOUND_NAMES:
        value = getattr(args, name)
        if value is not None:
            bounds[name] = value
    return bounds


def _fail(message: str, status: int) -> int:
    print(f"velkor-replay: error: {message}", file=sys.stderr)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status (0, 1 or 2)."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # argparse reports usage errors with status 2
        return exc.code if isinstance(exc.code, int) else 2

    if args.top < 0 or args.plot_top < 1:
        return _fail("--top must be 0 or more and --plot-top 1 or more", 2)
    try:
        validate_table_name(args.table)
    except ValueError as exc:
        return _fail(str(exc), 2)
    out_fmt = args.output_format or _OUTPUT_SUFFIXES.get(
        os.path.splitext(args.output)[1].lower(), "sqlite")
    if out_fmt == "parquet" or (args.input_format or detect_format(args.reviews)) == "parquet":
        try:
            import pyarrow  # type: ignore[import-untyped, import-not-found, unused-ignore]  # noqa: F401
        except ImportError:
            return _fail("Parquet needs pyarrow: pip install 'velkor[parquet]'", 2)
    if args.plot:
        try:
            import matplotlib  # type: ignore[import-not-found, unused-ignore]  # noqa: F401
        except ImportError:
            return _fail("--plot needs matplotlib: pip install 'velkor[plot]'", 2)

    try:
        result = replay(
            args.reviews, args.initial_scores, table=args.table,
            input_format=args.input_format, bounds=_bounds(args), threshold=args.threshold,
            keep_file_order=args.keep_file_order, rank_by=args.rank_by,
            keep_exploded=args.exploded,
            progress=lambda dates: progress_bar(dates, force=args.progress),
        )
    except ReplayInputError as exc:
        return _fail(str(exc), 2)

    files = AtomicFiles()
    try:
        with files.session():
            paths = write_results(result, args.output, fmt=out_fmt, exploded=args.exploded,
                                  files=files)
            if args.plot:
                plot_trajectories(result, files.temp_for(args.plot), top=args.plot_top)
    except OSError as exc:
        return _fail(f"cannot write the output: {exc}", 1)

    if not args.quiet:
        sys.stdout.write(summary_text(result, top=args.top))
        written = list(paths.values()) + ([args.plot] if args.plot else [])
        sys.stdout.write("\nWrote " + ", ".join(written) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

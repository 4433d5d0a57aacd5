"""What the subcommands share: the common options of the views (``explain``, ``show``)
and of the runs that change a store (``remove``, ``rebuild``), the run of a view, of a
command that writes files or of a run (one line per error, the exit statuses of a run)
and its output."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Callable, Sequence

from ..errors import ReplayInputError, StoreError, UsageError
from ..layout import BOUND_NAMES, DIMENSIONS

__all__ = ["DIMENSIONS", "FORMATS", "STORES",
           "add_bounds", "add_common", "add_progress", "add_reading",
           "add_store", "bounds_of", "columns_of", "parse", "run_command", "run_guarded",
           "run_view"]

FORMATS = ("text", "csv", "json")

#: What the STORE argument of a command may be.
STORES = ("an SQLite or DuckDB (.duckdb) file, sqlite:///path, duckdb:///path or "
          "postgresql://user@host/db")


def add_common(p: argparse.ArgumentParser) -> None:
    """``--organisation``, ``--format``, ``--schema`` and ``--wait``."""
    p.add_argument("--organisation", metavar="ID",
                   help="the organisation (default: all of them; with several, a member's "
                        "own when only one has it)")
    p.add_argument("--format", choices=FORMATS, default="text",
                   help="text for a terminal (rounded), or csv or json with exact values "
                        "(default: text)")
    p.add_argument("--schema", help="PostgreSQL schema of the store's tables")
    p.add_argument("--wait", type=float, default=None, metavar="SECONDS",
                   help="wait at most this long while another run commits (default: 5)")


def run_view(parser: argparse.ArgumentParser, argv: list[str],
             view: Callable[[argparse.Namespace], str]) -> int:
    """Parse ``argv``, print what ``view`` makes of it; the exit status.

    0; 2 for a bad command line, an unknown member, organisation or date or a target
    that is not a store; 1 when the store cannot be read; 130 on Ctrl-C, 143 on
    SIGTERM. Every error is one line on standard error.
    """
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else 2
    from ..signals import exit_status, interrupt_message, interruptible

    from ..store import arrow_reads

    try:
        with interruptible(), arrow_reads():
            text = view(args)
        sys.stdout.write(text)
        sys.stdout.flush()
        return 0
    except BrokenPipeError:   # the reader went away (| head): nothing more to say
        _quiet_stdout()
        return 0
    except (ReplayInputError, UsageError) as exc:
        return _fail(str(exc), 2)
    except StoreError as exc:
        return _fail(str(exc), 1)
    except KeyboardInterrupt as exc:
        return _fail(interrupt_message(exc), exit_status(exc))


def run_guarded(body: Callable[[], int], *, unchanged: str) -> int:
    """Run ``body`` (a command that writes files) as :func:`run_command` does; ``unchanged``
    says what a failed or interrupted command left as it was (``"the report folder is as
    it was"``)."""
    return run_command(body, unchanged=unchanged)


def _fail(message: str, status: int) -> int:
    text = " ".join(str(message).split()) or "failed"
    print(f"velkor-replay: error: {text}", file=sys.stderr)
    return status


def _quiet_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


# --------------------------------------------------------------------------- runs


def parse(parser: argparse.ArgumentParser, argv: Sequence[str]) -> argparse.Namespace | int:
    """The parsed arguments, or the exit status of argparse (2 for a bad command line)."""
    try:
        return parser.parse_args(list(argv))
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else 2


def run_command(work: Callable[[], int], *,
                unchanged: str = "the store is as it was before the run") -> int:
    """``work()``'s exit status with SIGTERM and Ctrl-C handled, every failure turned into
    one line on standard error: 2 for bad input or a refused run, 1 for a store that cannot
    be read or written or an output that cannot be written, 130 for Ctrl-C and 143 for
    SIGTERM; ``unchanged`` says what a failed or interrupted command left as it was."""
    from ..signals import (exit_status, interrupt_message, interruptible, is_command,
                           late_message, when_late)

    def warn_late(signum: int) -> None:
        with contextlib.suppress(Exception):
            print(f"velkor-replay: warning: {late_message(signum)}", file=sys.stderr,
                  flush=True)

    try:
        # As the command, a run that has committed is not ended by a signal that comes
        # while the process prints, closes and exits: it is said in the warning.
        with interruptible(to_exit=is_command()):
            status = work()
        when_late(warn_late)
        return status
    except (ReplayInputError, UsageError) as exc:
        return _fail(str(exc), 2)
    except StoreError as exc:
        return _fail(str(exc), 1)
    except OSError as exc:
        from ..files import shown_path

        where = f"{shown_path(os.fsdecode(exc.filename))}: " if exc.filename else ""
        return _fail(f"{where}cannot write: {exc.strerror or exc}; {unchanged}", 1)
    except KeyboardInterrupt as exc:
        return _fail(f"{interrupt_message(exc)}; {unchanged}", exit_status(exc))


def add_store(parser: argparse.ArgumentParser, *, schema_help: str) -> None:
    parser.add_argument("--schema", help=schema_help)
    parser.add_argument("--wait", type=float, default=None, metavar="SECONDS",
                        help="wait at most this long for another run on the same store "
                             "(default: 5)")
    parser.add_argument("--dry-run", action="store_true",
                        help="say what the run would do (per organisation) and change nothing")


def add_progress(parser: argparse.ArgumentParser) -> None:
    bar = parser.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_const", const=True,
                     help="always show progress (plain lines when standard error is not a "
                          "terminal)")
    bar.add_argument("--no-progress", dest="progress", action="store_const", const=False,
                     help="never show progress (default: only on a terminal)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print nothing on success (a dry run still says what it would do)")


def add_reading(parser: argparse.ArgumentParser) -> None:
    i = parser.add_argument_group("reading the file of reviews")
    i.add_argument("--input-format", choices=("csv", "sqlite", "parquet"),
                   help="its format (default: from the file name or content)")
    i.add_argument("--table", default="reviews",
                   help="table of an SQLite database that holds the reviews (default: reviews)")
    i.add_argument("--delimiter", help="CSV field separator (default: from the header line)")
    i.add_argument("--encoding", help="CSV text encoding (default: UTF-8)")
    i.add_argument("--column", action="append", default=[], metavar="NAME=HEADER",
                   help="read column NAME from the header HEADER (repeatable)")
    i.add_argument("--date-format", metavar="FORMAT",
                   help="strptime format of the dates (default: ISO YYYY-MM-DD)")
    i.add_argument("--allow-duplicates", action="store_true",
                   help="accept the same review (organisation, date, id) more than once")


def columns_of(specs: Sequence[str]) -> dict[str, str] | None:
    if not specs:
        return None
    out: dict[str, str] = {}
    for spec in specs:
        name, sep, header = spec.partition("=")
        if not sep or not name.strip() or not header:
            raise UsageError(f"--column {spec!r}: expected NAME=HEADER")
        out[name.strip()] = header
    return out


def add_bounds(parser: argparse.ArgumentParser, title: str) -> None:
    g = parser.add_argument_group(title)
    g.add_argument("--bounds", nargs=2, type=float, metavar=("MIN", "MAX"),
                   help="set the minimum and maximum of all three dimensions at once; "
                        "the options below override it per bound")
    for name in BOUND_NAMES:
        g.add_argument("--" + name.replace("_", "-"), dest=name, type=float, metavar="X")


def bounds_of(args: argparse.Namespace) -> dict[str, float]:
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

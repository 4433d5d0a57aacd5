"""A store as a folder of static HTML pages that people read: the report.

:func:`write_report` reads a store (read-only) and writes a folder:

- ``index.html``: the overview of the store's organisation (its ranking,
  sortable and filterable, who rises and falls, the distribution of the ranking
  score, the timeline of its dates and the engine's bounds); with several
  organisations, the list of them, each with an overview page of its own;
- one page per member: the trajectory of each score with its trend, the table
  of its updates and, for each update, the changes that made it;
- ``velkor-report.json``: the marker that says the folder is a report of this
  tool, listing its files with the SHA-256 of each (only pages that still match
  are the tool's own to replace).

The pages open from disk with no server and load nothing: no script, style
sheet, font or picture from anywhere, their own Content Security Policy
forbidding it. Charts are inline SVG (see :mod:`.charts`). The folder is
written all at once (under a temporary name beside it, swapped in when
complete); a folder that is not a report of this tool, or that holds anything
a report does not, is never replaced.

Needs Jinja2 and matplotlib (``pip install "velkor[report]"``), imported only here.
"""

from __future__ import annotations

import json
import os
import re
import stat
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from ...errors import UsageError

__all__ = ["MARKER", "WrittenReport", "check_report_folder", "write_report"]

#: The marker file of a report folder.
MARKER = "velkor-report.json"


@dataclass(frozen=True)
class WrittenReport:
    """What :func:`write_report` wrote: the folder, its files (the marker included), the
    organisations reported and the pages' sizes in bytes."""

    folder: str
    files: tuple[str, ...]
    organisations: tuple[str, ...]
    members: int
    total_bytes: int
    largest_page: tuple[str, int]
    overview_bytes: int
    #: written for the members themselves: no reviewer or review named (``hide_reviewers``)
    reviewers_hidden: bool = False

    def message(self) -> str:
        orgs = len(self.organisations)
        of = f" of {orgs} organisations" if orgs > 1 else ""
        hidden = ", reviewers hidden" if self.reviewers_hidden else ""
        return (f"Wrote the report {self.folder}{of}: {len(self.files) - 1} pages, "
                f"{self.members} of them members' ({self.total_bytes / 1e6:.1f} MB{hidden}).")


def _read_marker(folder: str) -> dict[str, Any] | None:
    try:
        with open(os.path.join(folder, MARKER), encoding="utf-8") as f:
            marker = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(marker, dict) or marker.get("velkor_report") != 1 \
            or not isinstance(marker.get("files"), list):
        return None
    return marker


#: The names of a report's pages (see :class:`velkor_replay.views.pages.render.Layout`).
_PAGE_NAME = re.compile(r"(?:index|[om]-[A-Za-z0-9_-]+)\.html")


def _own_name(name: str) -> bool:
    return _PAGE_NAME.fullmatch(name) is not None


def check_report_folder(folder: str, given: str | None = None) -> None:
    """Refuse (:class:`UsageError`) an existing ``folder`` that a report may not replace.

    It may be replaced when it is empty, or when it is a report of this tool
    (a valid marker) holding nothing but pages that the tool can show it wrote:
    each named as a page is, and as its marker's SHA-256 of it says. Anything
    else is someone else's, which a report never drops.
    """
    name = given or folder
    try:
        st = os.stat(folder)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode):
        raise UsageError(f"report {name} is a file; a report is written as a folder of that "
                         "name: remove the file or give another name")
    entries = sorted(os.listdir(folder))
    if not entries:
        return
    marker = _read_marker(folder)
    if marker is None:
        raise UsageError(f"report {name} is a folder that is not a report of velkor-replay "
                         f"(it has no valid {MARKER}); refusing to replace it")
    from ...files import not_shown_ours

    foreign = not_shown_ours(folder, MARKER, marker.get("sha256"), _own_name)
    if foreign is not None:
        entry, why = foreign
        raise UsageError(f"report {name} holds {entry}, {why}; refusing to replace the "
                         "folder (move it first)")


def _velkor_version() -> str:
    try:
        from importlib.metadata import version
        return version("velkor")
    except Exception:  # running from a checkout
        return "unknown"


def _names_for(names: Any, organisations: list[str]) -> dict[str, dict[int, str]]:
    """The display names of each organisation's members, from ``names``: a CSV file (see
    :mod:`velkor_replay.inputs.names`), a mapping of member ids to names (one organisation)
    or of ``(organisation_id, member)`` to names."""
    if names is None:
        return {}
    from ...inputs.names import Names, read_names, shown_name

    if isinstance(names, (str, os.PathLike)):
        names = read_names(names)
    if isinstance(names, Names):
        if not names.has_organisation and len(organisations) > 1:
            from ...errors import ReplayInputError
            raise ReplayInputError(names.source, f"has no organisation_id column, but the "
                                   f"report covers {len(organisations)} organisations; give "
                                   "each name its organisation (or report one with "
                                   "--organisation)")
        return {o: names.of(o) for o in organisations}
    if isinstance(names, Mapping):
        out: dict[str, dict[int, str]] = {o: {} for o in organisations}
        for key, value in names.items():
            if isinstance(key, tuple):
                org, member = str(key[0]), int(key[1])
            else:
                if len(organisations) > 1:
                    raise UsageError("names keyed by member alone serve one organisation; "
                                     "key them by (organisation_id, member)")
                org, member = organisations[0] if organisations else "", int(key)
            if org in out:
                out[org][member] = shown_name(str(value))
        return out
    raise UsageError(f"names must be a CSV file or a mapping, not {type(names).__name__}")


def write_report(target: str | os.PathLike[str], out: str | os.PathLike[str], *,
                 names: Any = None, organisation: str | int | None = None,
                 schema: str | None = None, wait: float | None = None,
                 workers: int | str | None = None, explain_last: bool = False,
                 hide_reviewers: bool = False) -> WrittenReport:
    """Write the HTML report of the store at ``target`` into the folder ``out``.

    ``names``: display names (a CSV file of ``to_member_id,name``, with
    ``organisation_id`` for several organisations, or a mapping); without
    them members are shown by id. ``organisation``: only that organisation.
    ``hide_reviewers``: a report that may be given to the members themselves: no page or
    file names a reviewer, a review or who reviewed whom (each change is from "a
    reviewer"), the pages that show reviewers are left out, and ``explain_last`` is
    refused.
    The store is only read. The folder is written all or nothing; an existing
    folder is replaced only when it is empty or a report of this tool.
    Refused with :class:`UsageError`: a target that is not a store, an unknown
    organisation, a folder that is not a report; a store that cannot be read
    is a :class:`StoreError`, a names file that cannot be used a
    :class:`ReplayInputError`.
    """
    from ...files import Pending, check_paths
    from ...store import store_path
    from .writer import write_pages

    try:
        import jinja2  # noqa: F401
        import matplotlib  # noqa: F401
    except ImportError as exc:
        raise UsageError(f"the report needs Jinja2 and matplotlib ({exc.name} is missing): "
                         "pip install 'velkor[report]'") from None
    if hide_reviewers and explain_last:
        raise UsageError("--explain-last shows the reviews, reviewers and compared pairs "
                         "behind an update, which a report with --hide-reviewers leaves out: "
                         "give one of the two")
    target = os.fspath(target)
    out_given = os.fspath(out)
    if out_given in ("", "-"):   # no folder (nor standard output) can hold the pages
        raise UsageError(f"-o {out_given!r}: give the name of the report's folder")
    store_file = store_path(target)
    inputs: list[tuple[str, Any]] = [("store", store_file)] if store_file else []
    if isinstance(names, (str, os.PathLike)):
        inputs.append(("names", names))
    resolved = check_paths(inputs, [("report", out_given)], check_folder=check_report_folder)
    folder = resolved["report"]
    with Pending() as pending:
        tmp = pending.folder(folder, check=lambda path: check_report_folder(path, out_given))
        written = write_pages(target, tmp, names_of=lambda orgs: _names_for(names, orgs),
                              organisation=organisation, schema=schema, wait=wait,
                              version=_velkor_version(), workers=workers,
                              explain_last=explain_last, hide_reviewers=hide_reviewers)
        from ...files import digest

        files = (*written.files, MARKER)
        with open(os.path.join(tmp, MARKER), "w", encoding="utf-8") as f:
            json.dump({"velkor_report": 1, "velkor_version": _velkor_version(),
                       "organisations": list(written.organisations),
                       "reviewers_hidden": bool(hide_reviewers),
                       "files": sorted(written.files),
                       "sha256": {n: digest(os.path.join(tmp, n))
                                  for n in sorted(written.files)}}, f, indent=1)
            f.write("\n")
    return WrittenReport(out_given, tuple(sorted(files)), written.organisations,
                         written.members, written.total_bytes, written.largest_page,
                         written.overview_bytes, bool(hide_reviewers))

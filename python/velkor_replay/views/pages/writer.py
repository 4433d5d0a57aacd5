"""The pages of a report written into a folder, from a store opened for reading.

The member pages are most of the work (one per member, each with all its
updates and changes), and each depends only on its member's rows, so they can
be rendered by worker processes of this machine (``workers``; ``"auto"``: one
per core up to :data:`MAX_AUTO_WORKERS` from :data:`AUTO_WORKERS_FROM`
members, as the command line does), started while the store is read: each
gets runs of members' rows and writes their pages into the report's temporary
folder. The pages are the same, byte for byte, however many workers render
them. The workers are started afresh (multiprocessing's "spawn"), so a script
that asks for them runs its work under ``if __name__ == "__main__":``.
"""

from __future__ import annotations

import math
import os
import signal
import sys
from collections.abc import Callable, Sequence
from concurrent.futures import Future, ProcessPoolExecutor
from dataclasses import dataclass
from typing import Any

from ...errors import UsageError
from ..reader import StoreReader, reading
from . import reviewers
from .data import OrgData, read_organisation
from .render import Layout, MemberItem, OrgContext, Pages, member_items, org_context

__all__ = ["AUTO_WORKERS_FROM", "MAX_AUTO_WORKERS", "ORG_PAGES", "OrgPage", "Written",
           "write_pages"]

#: Members from which the report renders member pages in worker processes by default.
AUTO_WORKERS_FROM = 400
#: Worker processes used by default, at most (fewer on a machine with fewer cores).
MAX_AUTO_WORKERS = 8


@dataclass(frozen=True)
class OrgPage:
    """A page of an organisation beside its overview, linked from it.

    ``kind`` names its file (``o-<organisation>-<kind>.html``, see
    :meth:`.render.Layout.page`), ``title`` its link. ``render(pages, data, reader)``
    gives the page's HTML (None: no page, only notices), ``notices(data, reader)``
    (optional) the warnings that lead the overview, both read in the report's one
    snapshot of the store (``reader``).
    ``shows_reviewers``: the page names reviewers, reviews or who reviewed whom, so a
    report for the members themselves (``hide_reviewers``) leaves it out, and its
    notices with it.
    """

    kind: str
    title: str
    render: Callable[[Pages, OrgData, StoreReader], str] | None
    shows_reviewers: bool = True
    notices: Callable[[OrgData, StoreReader], list[str]] | None = None


#: The organisation pages beside the overview, in the order the overview links them (and
#: their notices lead it): first the warnings that name no reviewer (a store that fails
#: the check before a run, scores in several components), then the reviewers' page.
ORG_PAGES: list[OrgPage] = [
    OrgPage("store", "", None, shows_reviewers=False, notices=reviewers.store_notices),
    OrgPage("reviewers", "Reviewers", reviewers.render, shows_reviewers=True,
            notices=reviewers.notices),
]


@dataclass(frozen=True)
class Written:
    files: tuple[str, ...]
    organisations: tuple[str, ...]
    members: int
    total_bytes: int
    largest_page: tuple[str, int]
    overview_bytes: int


def _organisations(reader: StoreReader, given: str | int | None) -> tuple[list[str], int]:
    """The organisations to report (``given``, checked, or all) and their members."""
    import pyarrow.compute as pc

    orgs = reader.for_organisations(given)
    ids = reader.backend.read("velkor_members", columns=["organisation_id"]).column(0)
    counts = {str(v["values"]): int(v["counts"])
              for v in pc.value_counts(ids).to_pylist()} if len(ids) else {}
    return orgs, sum(counts.get(o, 0) for o in orgs)


def _workers(given: int | str | None, members: int) -> int:
    if given is None:
        return 1
    if given != "auto":
        if isinstance(given, bool) or not isinstance(given, int) or given < 1:
            raise UsageError(f"workers must be a whole number of 1 or more, not {given!r}")
        return given
    if members < AUTO_WORKERS_FROM:
        return 1
    cores = (os.process_cpu_count() if hasattr(os, "process_cpu_count") else os.cpu_count())
    return max(1, min(MAX_AUTO_WORKERS, cores or 1))


# --------------------------------------------------------------------------- workers

_PAGES: Pages | None = None
_PR_SET_PDEATHSIG = 1   # prctl(2), Linux


def _end_with_parent() -> None:
    """Have this worker end when its parent process does, however that ends (a SIGKILL
    included): on Linux by PR_SET_PDEATHSIG. A worker left running would hold its
    memory, the resource tracker and the caller's standard output for good."""
    if not sys.platform.startswith("linux"):
        return
    import ctypes
    import multiprocessing

    parent = multiprocessing.parent_process()
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    except (OSError, AttributeError):
        return
    if parent is not None and os.getppid() != parent.pid:
        os._exit(1)   # the parent was gone before the setting took: end now


def _start_worker(organisations: list[str], options: dict[str, Any]) -> None:
    """A worker process's start: Ctrl-C is the parent's to handle (it stops the workers),
    and the worker ends with its parent."""
    global _PAGES
    _end_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _PAGES = Pages(Layout(organisations), **options)


def _ready() -> int:
    return os.getpid()


def _explained(item: MemberItem, org: OrgContext,
               store: tuple[str, str | None, float | None]) -> tuple[Any, str]:
    """The explanation of the member's last update, or why there is none."""
    from ...errors import StoreError
    from ..explain import explain

    if not item.rows.updates["date"].size:
        return None, ""
    target, schema, wait = store
    try:
        return explain(target, item.ref.id, organisation=org.organisation_id, schema=schema,
                       wait=wait), ""
    except (UsageError, StoreError) as exc:
        return None, str(exc)


def _render(pages: Pages, folder: str, org: OrgContext, items: Sequence[MemberItem],
            store: tuple[str, str | None, float | None] | None = None) -> list[tuple[str, int]]:
    """Render and write the pages of ``items`` (``store``: explain each member's last update
    from it); returns (file, bytes) of each."""
    out = []
    for item in items:
        explanation, unexplained = _explained(item, org, store) if store else (None, "")
        data = pages.member(org, item, explanation, unexplained).encode("utf-8")
        with open(os.path.join(folder, item.ref.href), "wb") as f:
            f.write(data)
        out.append((item.ref.href, len(data)))
    return out


def _render_in_worker(folder: str, org: OrgContext, items: Sequence[MemberItem],
                      store: tuple[str, str | None, float | None] | None
                      ) -> list[tuple[str, int]]:
    assert _PAGES is not None
    return _render(_PAGES, folder, org, items, store)


def _chunks(items: list[MemberItem], workers: int) -> list[list[MemberItem]]:
    # Several runs per worker, so that they finish close together.
    size = max(8, math.ceil(len(items) / (workers * 6)))
    return [items[i:i + size] for i in range(0, len(items), size)]


# --------------------------------------------------------------------------- the report


def write_pages(target: str, folder: str, *,
                names_of: Callable[[list[str]], dict[str, dict[int, str]]],
                organisation: str | int | None, schema: str | None, wait: float | None,
                version: str, workers: int | str | None = None,
                explain_last: bool = False, hide_reviewers: bool = False) -> Written:
    """Write every page of the report of the store at ``target`` into ``folder``
    (``explain_last``: each member page explains its last update in full;
    ``hide_reviewers``: no page names a reviewer or a review, and the pages that
    show reviewers are left out)."""
    if hide_reviewers and explain_last:   # (write_report says so before anything is made)
        raise UsageError("explain_last names reviewers, which hide_reviewers leaves out")
    files: list[str] = []
    sizes: dict[str, int] = {}

    def put(name: str, text: str) -> None:
        data = text.encode("utf-8")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        files.append(name)
        sizes[name] = len(data)

    with reading(target, schema=schema, wait=wait) as reader:
        backend, settings = reader.backend, reader.settings
        orgs, n_members = _organisations(reader, organisation)
        several = len(reader.organisations()) > 1
        store = (target, schema, wait) if explain_last else None
        names = names_of(orgs)
        layout = Layout(orgs)
        last = backend.max("velkor_dates", "date", organisation=orgs[0]) \
            if len(orgs) == 1 else None
        options = {"version": version, "store": backend.display_target,
                   "rank_by": settings.rank_by, "threshold": settings.threshold,
                   "last_date": last, "reviewers": not hide_reviewers}
        extra = [p for p in ORG_PAGES if not (hide_reviewers and p.shows_reviewers)]
        pages = Pages(layout, **options)  # type: ignore[arg-type]
        n = _workers(workers, n_members)
        pool = None
        if n > 1:
            import multiprocessing

            from ...parallel import start_resource_tracker

            start_resource_tracker()   # (silent of what a killed report leaves to it)
            pool = ProcessPoolExecutor(n, mp_context=multiprocessing.get_context("spawn"),
                                       initializer=_start_worker, initargs=(orgs, options))
        try:
            if pool is not None:
                # The workers start (and import what they need) while the store is read.
                for _ in range(n):
                    pool.submit(_ready)
            summaries: list[OrgData] = []
            for org in orgs:
                data = read_organisation(backend, org, reader.settings_of(org), names.get(org),
                                         reviewers=not hide_reviewers)
                context = org_context(data, layout, _command_store(backend), several)
                items = member_items(data, layout)
                pending: list[Future[list[tuple[str, int]]]] = []
                if pool is not None:
                    pending = [pool.submit(_render_in_worker, folder, context, chunk, store)
                               for chunk in _chunks(items, n)]
                    del items
                links, notices = [], []
                for page in extra:
                    if page.render is not None:
                        put(layout.page(org, page.kind), page.render(pages, data, reader))
                        links.append((page.title, layout.page(org, page.kind)))
                    if page.notices is not None:
                        notices.extend(page.notices(data, reader))
                put(layout.overview(org), pages.overview(data, context, links, notices))
                done = (_render(pages, folder, context, items, store) if pool is None
                        else [page for f in pending for page in f.result()])
                for name, size in done:
                    files.append(name)
                    sizes[name] = size
                summaries.append(data.summary_only())
                del data, context
            if layout.several:
                put("index.html", pages.organisations(summaries))
        finally:
            if pool is not None:
                pool.shutdown(wait=True, cancel_futures=True)
    largest = max(sizes.items(), key=lambda kv: kv[1])
    overview = sizes["index.html"] if not layout.several else sizes[layout.overview(orgs[0])]
    return Written(tuple(files), tuple(orgs), sum(1 for f in files if f.startswith("m-")),
                   sum(sizes.values()), largest, overview)


def _command_store(backend: Any) -> str:
    """The store as a command names it, quoted for the shell (see :func:`command_target`)."""
    from ...store._base import command_target

    return command_target(backend)

"""Replay review histories through the Peer Rank engine of :mod:`velkor`.

:func:`build` replays a history into a score store (an SQLite file or a
PostgreSQL database, given as a path or URL) and :func:`append` adds new
reviews to one, giving the same tables as one replay of everything;
:func:`remove` takes reviews out again, as if they had never been added, and
:func:`rebuild` replays a store's own reviews into a new one with other
settings.
:func:`replay` replays a history in memory and returns a
:class:`ReplayResult`; :func:`summary_text` and :func:`plot_trajectories`
report it. :func:`explain` says why a member's scores moved on a date, and
:func:`ranking`, :func:`member_history`, :func:`rising`, :func:`falling` and
:func:`movers` are views of a store, and :func:`raters`, :func:`reciprocity`,
:func:`coverage` and :func:`components` audit the reviews behind its scores (for
the people who audit them: they name reviewers); all of them only read it, and so does
:func:`write_report`, which writes a store's HTML report. The
``velkor-replay`` command (:func:`velkor_replay.cli.main`) does all of it.
:func:`verify` recomputes a store from its own reviews and lists what differs.

Its names are loaded when first used: importing the package (as the
``velkor-replay`` command does before anything else) costs next to nothing.
"""

from __future__ import annotations

import importlib
import pkgutil
import sys
import types
from typing import TYPE_CHECKING, Any

# The native part (_columnar) is built with velkor and installed into the
# package; a working copy's python/ on PYTHONPATH before the installed package
# finds it there.
if not TYPE_CHECKING:
    __path__ = pkgutil.extend_path(__path__, __name__)

if TYPE_CHECKING:
    from .api import append, build, rebuild, remove, replay, verify, write_report
    from .errors import DamagedStoreError, ReplayInputError, StoreError, UsageError
    from .inputs import ReviewTable, ScoreTable, read_initial_scores, read_reviews
    from .layout import (
        BOUND_NAMES,
        DEFAULT_MAX_COMPARISONS,
        DEFAULT_THRESHOLD,
        DIMENSIONS,
        TREND_NAMES,
    )
    from .replay import Settings
    from .report import plot_trajectories, summary_text
    from .runs import OrgReport, RunReport
    from .store import open_store
    from .views import (
        Explanation,
        ReplayResult,
        components,
        coverage,
        explain,
        falling,
        member_history,
        movers,
        ranking,
        raters,
        reciprocity,
        rising,
    )

#: Where each public name lives.
_HOMES = {
    **dict.fromkeys(("append", "build", "rebuild", "remove", "replay", "verify",
                     "write_report"), ".api"),
    **dict.fromkeys(("DamagedStoreError", "ReplayInputError", "StoreError", "UsageError"),
                    ".errors"),
    **dict.fromkeys(("ReviewTable", "ScoreTable", "read_initial_scores", "read_reviews"),
                    ".inputs"),
    **dict.fromkeys(("BOUND_NAMES", "DEFAULT_MAX_COMPARISONS", "DEFAULT_THRESHOLD",
                     "DIMENSIONS", "TREND_NAMES"), ".layout"),
    "Settings": ".replay",
    **dict.fromkeys(("plot_trajectories", "summary_text"), ".report"),
    **dict.fromkeys(("OrgReport", "RunReport"), ".runs"),
    "open_store": ".store",
    **dict.fromkeys(("Explanation", "ReplayResult", "components", "coverage", "explain",
                     "falling", "member_history", "movers", "ranking", "raters", "reciprocity",
                     "rising"), ".views"),
}


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(home, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES})


class _Package(types.ModuleType):
    """The package: its ``replay`` is the function of :mod:`velkor_replay.api`, though
    importing the subpackage of that name (:mod:`velkor_replay.replay`) sets the
    package's attribute to it; the subpackage stays reachable through ``sys.modules``
    and ``importlib.import_module``."""

    @property
    def replay(self) -> Any:
        return importlib.import_module(".api", __name__).replay

    @replay.setter
    def replay(self, value: Any) -> None:
        pass   # the import system naming the subpackage: the function keeps the name


if not TYPE_CHECKING:
    sys.modules[__name__].__class__ = _Package


__all__ = [
    "BOUND_NAMES",
    "DEFAULT_MAX_COMPARISONS",
    "DEFAULT_THRESHOLD",
    "DIMENSIONS",
    "DamagedStoreError",
    "Explanation",
    "OrgReport",
    "ReplayInputError",
    "ReplayResult",
    "ReviewTable",
    "RunReport",
    "ScoreTable",
    "Settings",
    "TREND_NAMES",
    "StoreError",
    "UsageError",
    "append",
    "build",
    "components",
    "coverage",
    "explain",
    "falling",
    "member_history",
    "movers",
    "open_store",
    "plot_trajectories",
    "ranking",
    "raters",
    "rebuild",
    "reciprocity",
    "read_initial_scores",
    "read_reviews",
    "remove",
    "replay",
    "rising",
    "summary_text",
    "write_report",
    "verify",
]

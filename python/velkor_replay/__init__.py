"""Replay review histories through the Peer Rank engine of :mod:`velkor`.

:func:`replay` reads a review history (CSV, an SQLite table, or Parquet with
pyarrow), processes it date by date, and returns a :class:`ReplayResult` with
every member's score history, trend labels and final ranking.
:func:`write_results` stores a result as an SQLite database, CSV or Parquet
files; :func:`summary_text` and :func:`plot_trajectories` report it. The
``velkor-replay`` command (:func:`velkor_replay.cli.main`) does all of it.
"""

from ._inputs import (
    REVIEW_COLUMNS,
    SCORE_COLUMNS,
    InitialScore,
    ReplayInputError,
    ReviewRecord,
    read_initial_scores,
    read_reviews,
    validate_table_name,
)
from ._outputs import output_paths, write_results
from ._replay import (
    BOUND_NAMES,
    DEFAULT_THRESHOLD,
    DIMENSIONS,
    Change,
    MemberSummary,
    ReplayResult,
    ScoreUpdate,
    replay,
    replay_records,
)
from ._report import TREND_NAMES, plot_trajectories, progress_bar, summary_text

__all__ = [
    "BOUND_NAMES",
    "DEFAULT_THRESHOLD",
    "DIMENSIONS",
    "REVIEW_COLUMNS",
    "SCORE_COLUMNS",
    "TREND_NAMES",
    "Change",
    "InitialScore",
    "MemberSummary",
    "ReplayInputError",
    "ReplayResult",
    "ReviewRecord",
    "ScoreUpdate",
    "output_paths",
    "plot_trajectories",
    "progress_bar",
    "read_initial_scores",
    "read_reviews",
    "replay",
    "replay_records",
    "summary_text",
    "validate_table_name",
    "write_results",
]

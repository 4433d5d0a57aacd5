"""A run's paths, checked before anything is written: a store given as an ``sqlite:///``
or ``duckdb:///`` URL is its file, and an existing folder given as an export must be one
the tool wrote."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from .. import files
from ..exports import check_export_folder
from ..store import store_path

__all__ = ["check_paths"]


def check_paths(inputs: Sequence[Any], outputs: Sequence[tuple[str, Any]]) -> dict[str, str]:
    """:func:`velkor_replay.files.check_paths` for a run's inputs and outputs: see there."""
    return files.check_paths(inputs, outputs, resolve=store_path,
                             check_folder=check_export_folder)

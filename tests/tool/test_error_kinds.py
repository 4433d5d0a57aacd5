"""The tool's error kinds cross a process boundary (a Dask worker) unchanged."""

from __future__ import annotations

import pickle

import pytest

from velkor_replay.errors import ReplayInputError, StoreError, UsageError


@pytest.mark.parametrize("error", [
    ReplayInputError("history.csv", "'abc' is not a number", line=3, column="skill"),
    ReplayInputError("history.db", "has no table 'reviews'"),
    ReplayInputError("history.db", "'high' is not a number", line=42, column="skill",
                     unit="table 'reviews', row"),
    UsageError("--threshold must not be negative"),
    StoreError("scores.sqlite: database or disk is full"),
])
def test_errors_survive_pickling(error: Exception) -> None:
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error)
    assert str(copy) == str(error)
    assert copy.__dict__ == error.__dict__
    assert getattr(copy, "exit_status") == getattr(error, "exit_status")

"""The three kinds of failure of a replay run, each with its exit status.

- :class:`ReplayInputError`: the input cannot be replayed (exit status 2);
- :class:`UsageError`: the command line or the settings are wrong (exit status 2);
  :class:`DamagedStoreError`, one of them, a store whose tables disagree with one
  another, which a run refuses to build on (exit status 2);
- :class:`StoreError`: the target cannot be read or written, the database
  server refused or went away, or a lock was not granted in time (exit status 1).
"""

from __future__ import annotations

__all__ = ["DamagedStoreError", "ReplayInputError", "StoreError", "StoreInUseError",
           "UsageError"]


class ReplayInputError(ValueError):
    """A review history or an initial-score file that cannot be replayed.

    ``path`` names the file, ``line`` the line of a CSV file or the row of a
    table (1 is the header line of a CSV file, the first row of a table),
    ``column`` the column; either may be ``None`` when the fault is not tied
    to one line or column. ``reason`` says what is wrong.
    """

    exit_status = 2

    def __init__(self, path: str, reason: str, *, line: int | None = None,
                 column: str | None = None, unit: str = "line") -> None:
        self.path = path
        self.reason = reason
        self.line = line
        self.column = column
        self.unit = unit
        where = path
        if line is not None:
            where += f":{line}" if unit == "line" else f": {unit} {line}"
        if column is not None:
            where += f": column '{column}'"
        super().__init__(f"{where}: {reason}")

    def __reduce__(self) -> tuple[object, ...]:
        # The keyword-only arguments do not survive the default pickling of
        # exceptions (which passes ``args`` alone): rebuild from the fields, so
        # that the error crosses a process boundary (a worker) unchanged.
        return (_input_error, (self.path, self.reason, self.line, self.column, self.unit))


def _input_error(path: str, reason: str, line: int | None, column: str | None,
                 unit: str) -> ReplayInputError:
    return ReplayInputError(path, reason, line=line, column=column, unit=unit)


class UsageError(ValueError):
    """A command line or a setting that cannot be used (exit status 2)."""

    exit_status = 2


class DamagedStoreError(UsageError):
    """A store whose tables disagree with one another or with its own history (changed
    by hand, or damaged): a run refuses to start from it (exit status 2).

    ``table`` names the table whose row disagrees, ``organisation_id`` its
    organisation (None for the store's own rows); the message says which row and
    how to find every difference and rebuild the store.
    """

    exit_status = 2

    def __init__(self, message: str, *, table: str = "",
                 organisation_id: str | None = None) -> None:
        self.table = table
        self.organisation_id = organisation_id
        super().__init__(message)

    def __reduce__(self) -> tuple[object, ...]:
        return (_damaged, (str(self), self.table, self.organisation_id))


def _damaged(message: str, table: str, organisation_id: str | None) -> DamagedStoreError:
    return DamagedStoreError(message, table=table, organisation_id=organisation_id)


class StoreError(RuntimeError):
    """The store or an output cannot be read or written (exit status 1).

    The message names the target (with any password masked) and the cause.
    """

    exit_status = 1


class StoreInUseError(StoreError):
    """Another session or run held the store (or a table of it) for longer than the wait:
    nothing is wrong with the store, so a check of it stops here rather than calling it
    damaged."""

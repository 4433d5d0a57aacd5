"""Memory that was freed, handed back to the system between the phases of a run.

pyarrow's memory pool and the C library's allocator both keep memory that was
freed, for reuse. Between phases that is memory the next phase may not use at
all: what the Arrow pool keeps, the C allocator (SQLite's page cache and
sorter, numpy) cannot take, and the other way round. A run hands it back where
a phase ends (after reading the input, after the replay), so that the peak of
the run is the sum of what each phase uses, not of what each phase once used.
"""

from __future__ import annotations

import contextlib
import ctypes
from typing import Any

import pyarrow as pa

__all__ = ["release_freed_memory"]

_trim: Any = None


def release_freed_memory() -> None:
    """Give the memory that the Arrow pool and the C allocator hold freed back to the system."""
    global _trim
    pa.default_memory_pool().release_unused()
    if _trim is None:
        try:
            _trim = ctypes.CDLL(None).malloc_trim   # glibc keeps freed memory otherwise
        except (OSError, AttributeError):
            _trim = False
    if _trim:
        with contextlib.suppress(Exception):
            _trim(0)

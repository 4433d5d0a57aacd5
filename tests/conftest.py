import pathlib
import sys

# The reference model lives beside the tests, at the top of the repository.
ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))


import os  # noqa: E402

import pytest  # noqa: E402

#: Set to 1 by ``./run test-long``: the long soaks (marked ``long``) run, and only they.
LONG = os.environ.get("VELKOR_TEST_LONG") == "1"


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "long: a long soak (long histories, every fraction, every combination), "
        "run by ./run test-long and before a release rather than by ./run test")


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    # The soaks are deselected, not skipped, from the regular tier; the long tier is
    # the soaks alone.
    keep, drop = [], []
    for item in items:
        (keep if (item.get_closest_marker("long") is not None) == LONG else drop).append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep

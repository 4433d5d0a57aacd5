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


#: ``./run test`` cuts a file into parts run in processes of their own (the leak checks
#: under LeakSanitizer): ``VELKOR_TEST_SHARD=k/n`` keeps every n-th test from the k-th,
#: so that the n parts together are the whole file, each test in exactly one of them.
SHARD = os.environ.get("VELKOR_TEST_SHARD", "")

#: The files whose tests take longest, started first: pytest-xdist hands the tests out
#: in this order, so that the longest are spread over the workers at the start instead
#: of leaving one worker busy at the end. Only the order changes, never what runs.
FIRST = (
    "tests/tool/test_store_sequences.py",
    "tests/tool/test_parallel.py",
    "tests/tool/test_store.py",
    "tests/tool/test_store_upkeep.py",
    "tests/test_leaks.py",
    "tests/tool/test_report.py",
    "tests/test_docs.py",
    "tests/tool/test_signals.py",
    "tests/test_fuzz.py",
)


#: Files whose tests share costly module fixtures (clusters of worker processes): with
#: ``--dist loadgroup`` (``./run``) their tests go to a few workers, GROUPS each,
#: instead of every worker starting the clusters for a test or two.
GROUPS = {"tests/tool/test_parallel.py": 2}


def _shard(spec: str) -> tuple[int, int]:
    try:
        k, n = (int(part) for part in spec.split("/"))
    except ValueError:
        k = n = 0
    if not 1 <= k <= n:
        raise pytest.UsageError(f"VELKOR_TEST_SHARD must be k/n with 1 <= k <= n, not {spec!r}")
    return k, n


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    # The soaks are deselected, not skipped, from the regular tier; the long tier is
    # the soaks alone.
    keep, drop = [], []
    for item in items:
        (keep if (item.get_closest_marker("long") is not None) == LONG else drop).append(item)
    if SHARD:
        k, n = _shard(SHARD)
        drop += [item for i, item in enumerate(keep) if i % n != k - 1]
        keep = [item for i, item in enumerate(keep) if i % n == k - 1]
    def relative(item: pytest.Item) -> str:
        try:
            return pathlib.Path(str(item.path)).resolve().relative_to(ROOT).as_posix()
        except ValueError:
            return ""

    rank = {name: i for i, name in enumerate(FIRST)}
    keep.sort(key=lambda item: rank.get(relative(item), len(FIRST)))  # stable
    seen: dict[str, int] = {}
    for item in keep:
        name = relative(item)
        if name in GROUPS:
            i = seen[name] = seen.get(name, -1) + 1
            item.add_marker(pytest.mark.xdist_group(f"{pathlib.Path(name).stem}-{i % GROUPS[name]}"))
    if drop:
        config.hook.pytest_deselected(items=drop)
    items[:] = keep

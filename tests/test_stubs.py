"""The type stubs of velkor: they type-check user code, match the runtime module and document it.

Pyright is not run here: its PyPI package downloads Node.js on first use.
"""

from __future__ import annotations

import ast
import datetime
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import velkor

pytest.importorskip("mypy", reason="mypy is part of the test extra")

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "python" / "velkor-stubs" / "__init__.pyi"
EXAMPLE = ROOT / "tests" / "typing_example.py"


@pytest.fixture(scope="module")
def stub_path(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A directory holding the source tree's stubs as ``velkor/__init__.pyi``, for MYPYPATH.

    Stubs on MYPYPATH take precedence over an installed ``velkor-stubs``, so
    these tests always check the stubs of this tree.
    """
    root = tmp_path_factory.mktemp("stubs")
    (root / "velkor").mkdir()
    shutil.copy(STUB, root / "velkor" / "__init__.pyi")
    return root


def run_mypy(*args: str, mypypath: pathlib.Path | None, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if mypypath is not None:
        env["MYPYPATH"] = str(mypypath)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull, *args],
        cwd=cwd, env=env, capture_output=True, text=True, check=False,
    )


def test_example_script_passes_mypy_strict(stub_path: pathlib.Path, tmp_path: pathlib.Path) -> None:
    done = run_mypy("--strict", str(EXAMPLE), mypypath=stub_path, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_example_script_runs() -> None:
    # The example is real code, not only something that type-checks.
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import typing_example
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    labels, total = typing_example.run()
    assert labels == velkor.get_trend_type_values([1.0, 2.0, 3.0, 4.0], 0.05)
    assert isinstance(total, float)


def test_replay_package_passes_mypy_strict(stub_path: pathlib.Path, tmp_path: pathlib.Path) -> None:
    path = f"{stub_path}{os.pathsep}{ROOT / 'python'}"
    # The project's configuration says which untyped libraries are taken as Any.
    done = run_mypy("--strict", "--config-file", str(ROOT / "pyproject.toml"), "-p", "velkor_replay",
                    mypypath=pathlib.Path(path), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


# Each snippet misuses the module in a way the stubs must reject.
BAD_USES = [
    ("velkor.Review('2024-01-01', d, 1, 2, 3, 4, 1.0, 2.0, 3.0)", "arg-type"),
    ("velkor.Review(d, d, 1, 2, 3, 4, 1.0, 2.0)", "call-arg"),
    ("velkor.PeerRank([(1, rec)])", "arg-type"),
    ("velkor.PeerRank({}, min_skil=1.0)", "call-arg"),
    ("engine.process_date((rev,), d)", "arg-type"),
    ("engine.process_date([rec], d)", "list-item"),
    ("velkor.get_trend_type_values((1.0, 2.0), 0.5)", "arg-type"),
    ("x: str = engine.get_prs(1).skill", "assignment"),
    ("rec.skill = 2.0", "misc"),
    ("velkor.get_trend_type_values([1.0], '0.5')", "arg-type"),
    ("engine.get_prs(1).deltas[0].massage(1)", "call-arg"),
    ("y: int = engine.process_date([rev], d)[0][0].deltas[0].survey_request_id + ''", "operator"),
    ("class Sub(velkor.Review): pass", "misc"),
]


MISUSE_PRELUDE = textwrap.dedent("""\
    import datetime
    import velkor
    d = datetime.date(2024, 1, 1)
    rec = velkor.PeerRankScoreData(1, d, 1.0, 2.0, 3.0)
    rev = velkor.Review(d, d, 1, 2, 3, 4, 1.0, 2.0, 3.0)
    engine = velkor.PeerRank({1: rec})
    """)


@pytest.fixture(scope="module")
def misuse_report(stub_path: pathlib.Path, tmp_path_factory: pytest.TempPathFactory
                  ) -> tuple[int, dict[str, list[str]]]:
    """One mypy run over every misuse snippet, each in a file of its own: mypy's exit
    status and its lines per file."""
    folder = tmp_path_factory.mktemp("misuse")
    names = []
    for k, (line, _) in enumerate(BAD_USES):
        name = f"misuse_{k}.py"
        (folder / name).write_text(MISUSE_PRELUDE + line + "\n")
        names.append(name)
    done = run_mypy("--strict", "--show-error-codes", *names, mypypath=stub_path, cwd=folder)
    lines: dict[str, list[str]] = {name: [] for name in names}
    for out in done.stdout.splitlines():
        head = out.split(":", 1)[0]
        if head in lines:
            lines[head].append(out)
    return done.returncode, lines


@pytest.mark.parametrize(("index", "code"), [(k, c) for k, (_, c) in enumerate(BAD_USES)],
                         ids=[c for _, c in BAD_USES])
def test_misuse_is_rejected(misuse_report: tuple[int, dict[str, list[str]]], index: int,
                            code: str) -> None:
    status, lines = misuse_report
    mine = lines[f"misuse_{index}.py"]
    assert status == 1, lines
    # The error is on the snippet's own line, with the expected code, and the
    # prelude that every snippet shares raises none.
    assert mine and all(out.startswith(f"misuse_{index}.py:7:") for out in mine), mine
    assert any(f"[{code}]" in out for out in mine), mine


def test_stubs_match_the_runtime_module(stub_path: pathlib.Path, tmp_path: pathlib.Path) -> None:
    # The change class is not an attribute of the module at run time; its
    # members are compared with the runtime class in the next test.
    allow = tmp_path / "allowlist.txt"
    allow.write_text("velkor.PeerRankScoreDeltaData\n")
    env = dict(os.environ, MYPYPATH=str(stub_path))
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "velkor", "--allowlist", str(allow),
         "--mypy-config-file", os.devnull],
        cwd=tmp_path, env=env, capture_output=True, text=True, check=False,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def _stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def _public_members(cls: ast.ClassDef) -> set[str]:
    return {n.name for n in cls.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}


def test_change_class_members_match_the_runtime() -> None:
    d = datetime.date(2024, 1, 1)
    engine = velkor.PeerRank({}, max_skill=10.0)
    engine.process_date([velkor.Review(d, d, 1, 2, 3, 4, 0.0, 0.0, 0.0),
                         velkor.Review(d, d, 1, 2, 5, 6, 9.0, 0.0, 0.0)], d)
    runtime = type(engine.get_prs(3).deltas[0])
    assert runtime.__name__ == "PeerRankScoreDeltaData"
    public = {n for n in dir(runtime) if not n.startswith("_")}
    assert _public_members(_stub_classes()["PeerRankScoreDeltaData"]) == public


def test_every_class_function_and_attribute_is_documented() -> None:
    tree = ast.parse(STUB.read_text())
    assert ast.get_docstring(tree)
    missing: list[str] = []
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not ast.get_docstring(node):
            missing.append(node.name)
        if isinstance(node, ast.ClassDef):
            missing += [f"{node.name}.{m.name}" for m in node.body
                        if isinstance(m, ast.FunctionDef) and not ast.get_docstring(m)]
    assert missing == []


def test_every_runtime_attribute_is_in_the_stubs() -> None:
    classes = _stub_classes()
    for name in velkor.__all__:
        obj = getattr(velkor, name)
        if isinstance(obj, type):
            public = {n for n in dir(obj) if not n.startswith("_")}
            assert _public_members(classes[name]) == public, name


def _installed_stub_package() -> pathlib.Path | None:
    for key in ("purelib", "platlib"):
        candidate = pathlib.Path(sysconfig.get_paths()[key]) / "velkor-stubs" / "__init__.pyi"
        if candidate.is_file():
            return candidate
    return None


@pytest.mark.skipif(_installed_stub_package() is None, reason="velkor-stubs is not installed")
def test_installed_stub_package_is_found_by_mypy(tmp_path: pathlib.Path) -> None:
    installed = _installed_stub_package()
    assert installed is not None
    assert installed.read_text() == STUB.read_text(), f"{installed} is not this tree's stub file"

    done = run_mypy("--strict", str(EXAMPLE), mypypath=None, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr

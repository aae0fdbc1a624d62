"""The installed type stub matches the module and serves a typed caller: the
checker flags exactly the calls that the module refuses.

The stub is the same for every Python version, so its table of calls and
stubtest run on 3.10 only, and are skipped on the others."""

import pathlib
import re
import subprocess
import sys

import pytest

from helpers import import_test_tool
from marrowgale_cpps import Tensor

import_test_tool("mypy")

HERE = pathlib.Path(__file__).parent

# Each call, and whether the module takes it. The type checker must flag
# exactly the calls that the module refuses with a TypeError.
CALLS = [
    ('Tensor([2, 3], "w")', True),
    ('Tensor((2, 3), b"w")', True),
    ('Tensor(range(2, 4), bytearray(b"w"))', True),
    ('Tensor(bytearray([2, 3]), "w")', True),
    ('Tensor((d for d in (2, 3)), "w")', True),
    ('Tensor({2, 3}, "w")', True),
    ('Tensor(frozenset({2}), "w")', True),
    ('Tensor({2: 3}.keys(), "w")', True),
    ('Tensor({2: 3}.values(), "w")', True),
    ('Tensor(map(int, "23"), "w")', True),
    ('Tensor([True, 3], "w")', True),
    ('Tensor([], "w")', True),
    ('Tensor([2.5], "w")', False),
    ('Tensor([2, 2.5], "w")', False),
    ('Tensor({2.5}, "w")', False),
    ('Tensor(map(float, "23"), "w")', False),
    ('Tensor(b"23", "w")', False),
    ('Tensor("23", "w")', False),
    ('Tensor(5, "w")', False),
    ('Tensor({2: 3}, "w")', False),
    ('Tensor(iter([2]), "w")', False),
    ("Tensor([2], None)", False),
    ('Tensor(shape=[2], name="w")', False),
    ('Tensor([2], "w").memory_tensor(b"vault.bin")', True),
    ('Tensor([2], "w").memory_tensor(path="vault.bin")', False),
    ('Tensor([2], "w").memory_tensor(pathlib.Path("vault.bin"))', False),
    ('Tensor([2], "w").print(1)', False),
]
HEADER = "import pathlib\nfrom marrowgale_cpps import Tensor\n"

on_the_stubs_python = pytest.mark.skipif(
    sys.version_info[:2] != (3, 10),
    reason="the stub is the same for every version: checked on Python 3.10",
)


def run(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, timeout=600
    )


@pytest.fixture(scope="module")
def flagged_lines(tmp_path_factory):
    """Type-checks every call at once; returns the line numbers mypy flags."""
    folder = tmp_path_factory.mktemp("typing")
    source = folder / "calls.py"
    source.write_text(HEADER + "".join(call + "\n" for call, _ in CALLS))
    result = run("mypy", "--no-incremental", "--strict", str(source), cwd=folder)
    flagged = {int(m) for m in re.findall(r"^calls\.py:(\d+): error:", result.stdout, re.M)}
    assert flagged or result.returncode == 0, result.stdout + result.stderr
    return flagged


FIRST_CALL_LINE = HEADER.count("\n") + 1


@on_the_stubs_python
@pytest.mark.parametrize(
    "line, call, taken", [(n, c, t) for n, (c, t) in enumerate(CALLS, FIRST_CALL_LINE)]
)
def test_the_checker_flags_what_the_module_refuses(
    flagged_lines, monkeypatch, tmp_path, line, call, taken
):
    monkeypatch.chdir(tmp_path)  # memory_tensor's files land here
    try:
        eval(call, {"Tensor": Tensor, "pathlib": pathlib})
        module_takes_it = True
    except TypeError:
        module_takes_it = False
    assert module_takes_it is taken, "the module's verdict"
    assert (line not in flagged_lines) is taken, "the checker's verdict"


@on_the_stubs_python
def test_stub_matches_the_module(tmp_path):
    # Run from elsewhere, so that only the installed module and stub are seen.
    allowlist = str(HERE / "stubtest_allowlist.txt")
    result = run("mypy.stubtest", "marrowgale_cpps", "--allowlist", allowlist, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_checks_cleanly(tmp_path):
    example = HERE.parent / "examples" / "typed_usage.py"
    result = run("mypy", "--strict", "--no-incremental", str(example), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr

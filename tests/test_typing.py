"""The installed type stub matches the module and serves a typed caller."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

HERE = pathlib.Path(__file__).parent


def mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd)


def test_stub_matches_the_module(tmp_path):
    # Run from elsewhere, so that only the installed module and stub are seen.
    result = mypy(
        "mypy.stubtest",
        "marrowgale_cpps",
        "--allowlist",
        str(HERE / "stubtest_allowlist.txt"),
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_checks_cleanly(tmp_path):
    example = HERE.parent / "examples" / "typed_usage.py"
    result = mypy("mypy", "--strict", "--no-incremental", str(example), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_rejects_what_the_module_refuses(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text(
        "from marrowgale_cpps import Tensor\n"
        "Tensor([2.5], 'w')\n"
        "Tensor([2], None)\n"
        "Tensor(shape=[2], name='w')\n"
        "Tensor([2], 'w').memory_tensor(path='x')\n"
    )
    result = mypy("mypy", "--no-incremental", str(bad), cwd=tmp_path)
    assert result.stdout.count("error:") == 4, result.stdout

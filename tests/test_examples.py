"""The examples run as the README and the consumer page show them."""

import pathlib
import re
import subprocess
import sys

import pytest

from helpers import mapped_report, name_report
from readme_snippets import consumer_files, expected_output, shell_blocks

ROOT = pathlib.Path(__file__).parent.parent


def test_quickstart_is_the_readme_block_and_prints_its_reports(tmp_path):
    example = (ROOT / "examples" / "quickstart.py").read_text(encoding="utf-8")
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    block = re.search(r"## Quick start\n\n```python\n(.*?)```", readme, re.S).group(1)
    assert example.endswith(block)
    result = subprocess.run(
        [sys.executable, ROOT / "examples" / "quickstart.py"],
        cwd=tmp_path,
        capture_output=True,
        timeout=60,
    )
    assert result.stdout == name_report(b"weights") + mapped_report(b"weights.bin")
    assert (tmp_path / "weights.bin").read_bytes() == bytes(40)


def test_the_readme_shell_blocks_are_those_that_ci_runs_by_number():
    # .ci/run and tests/run_versions.sh run blocks 0 and 1, check_consumer.sh block 2.
    make_environment, set_up, consumer = shell_blocks("README.md")
    assert make_environment.startswith("python -m venv .venv && . .venv/bin/activate")
    assert "pip install '.[test]'" in set_up and "python -m pytest" in set_up
    assert "examples/quickstart.py" in set_up
    assert "./examples/consumer" in consumer and "demo.py" in consumer


def test_the_documented_consumer_is_four_files_that_check_consumer_builds():
    # tests/check_consumer.sh builds these as written and runs try_mysum.py.
    files = consumer_files()
    assert sorted(files) == ["CMakeLists.txt", "mysum.cpp", "pyproject.toml", "try_mysum.py"]
    assert "install(TARGETS mysum LIBRARY DESTINATION .)" in files["CMakeLists.txt"]
    assert "#include <marrowgale_cpps/pybind11.h>" in files["mysum.cpp"]
    assert expected_output(files["try_mysum.py"]) == "--- 🛰️ VAULT MAPPED: three.bin ---\n6\n"


def project_version():
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    return re.search(r'^version = "(.+?)"', text, re.M).group(1)


@pytest.mark.parametrize(
    "where, pyproject",
    [
        ("docs/consumers.md", lambda: consumer_files()["pyproject.toml"]),
        ("examples/consumer", lambda: (ROOT / "examples/consumer/pyproject.toml").read_text()),
    ],
)
def test_consumers_pin_this_release_to_build_with_and_to_run_with(where, pyproject):
    # The record's layout is compiled into a consumer: one release, both times.
    text = pyproject()
    pins = re.findall(r'"marrowgale_cpps([^"]*)"', text)
    assert pins == [f"=={project_version()}"] * 2, (where, pins)
    assert re.search(r"requires = \[[^]]*marrowgale_cpps", text), where
    assert re.search(r"dependencies = \[[^]]*marrowgale_cpps", text), where

"""One source of tool versions: constraints.txt, generated from constraints.in
(the command is in its header). These checks catch an input added without
regenerating, and a pre-commit hook whose pin has drifted from it."""

import pathlib
import re

import pytest

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10: pytest's own TOML reader there
    import tomli as tomllib

ROOT = pathlib.Path(__file__).parent.parent
PRE_COMMIT_CONFIG = ROOT / ".pre-commit-config.yaml"


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def pins():
    """{normalized name: set of pinned versions} of constraints.txt."""
    found = {}
    text = (ROOT / "constraints.txt").read_text(encoding="utf-8")
    for name, version in re.findall(r"^([A-Za-z0-9][\w.-]*)==([^\s;]+)", text, re.M):
        found.setdefault(normalized(name), set()).add(version)
    return found


def test_every_input_has_a_pin():
    text = (ROOT / "constraints.in").read_text(encoding="utf-8")
    inputs = re.findall(r"^([A-Za-z0-9][\w.-]*)", text, re.M)
    assert len(inputs) > 10
    missing = [name for name in inputs if normalized(name) not in pins()]
    assert not missing, f"regenerate constraints.txt (see its header) for {missing}"


def test_the_file_names_its_command():
    header = (ROOT / "constraints.txt").read_text(encoding="utf-8").splitlines()[:2]
    assert "uv pip compile --universal" in header[1], header


@pytest.mark.skipif(
    not PRE_COMMIT_CONFIG.exists(),
    reason="the sdist leaves out .pre-commit-config.yaml (a file of the clone, not of the source)",
)
def test_pre_commit_hooks_pin_what_constraints_pin():
    text = PRE_COMMIT_CONFIG.read_text(encoding="utf-8")
    hook_pins = re.findall(r'"([A-Za-z0-9][\w.-]*)==([^"]+)"', text)
    assert {normalized(name) for name, _ in hook_pins} == {"clang-format", "codespell", "ruff"}
    drifted = [(n, v) for n, v in hook_pins if pins().get(normalized(n)) != {v}]
    assert not drifted, f"pins that differ from constraints.txt: {drifted}"


def test_the_test_group_lists_the_test_extras_tools():
    # pip installs the extra, tools that read groups the group: the same tools.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    extra = project["project"]["optional-dependencies"]["test"]
    assert project["dependency-groups"]["test"] == extra
    assert {"include-group": "test"} in project["dependency-groups"]["dev"]

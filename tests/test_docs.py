"""The documents' relative links lead somewhere: every file they name exists,
and every #anchor names a heading of the page it points into, as a forge and
an index render them; CONTRIBUTING's commands that run chosen tests select
some. (tests/check_consumer.sh runs their shell blocks.)"""

import pathlib
import re
import shlex
import subprocess
import sys
import urllib.parse

import pytest

from helpers import needs_posix

ROOT = pathlib.Path(__file__).parent.parent
DOCS = sorted([*ROOT.glob("*.md"), *ROOT.glob("docs/*.md"), *ROOT.glob(".github/**/*.md")])
FENCE = re.compile(r"^```.*?^```$", re.S | re.M)
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def prose(path):
    """The page without its code blocks, whose lines are not markdown."""
    return FENCE.sub("", path.read_text(encoding="utf-8"))


def anchors(path):
    """The anchors of a page's headings, made as GitHub makes them."""
    found = set()
    for heading in re.findall(r"^#{1,6} (.+)$", prose(path), re.M):
        text = re.sub(r"[^\w\- ]", "", heading.strip().lower().replace("`", ""))
        found.add(text.replace(" ", "-"))
    return found


def relative_links(path):
    for target in LINK.findall(prose(path)):
        if not re.match(r"[a-z][a-z+.-]*:", target):  # http:, https:, mailto: lead elsewhere
            yield target


def test_the_documents_are_found():
    names = {p.relative_to(ROOT).as_posix() for p in DOCS}
    assert {"README.md", "CONTRIBUTING.md", "docs/consumers.md"} <= names, names


@pytest.mark.parametrize("doc", DOCS, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_every_relative_link_leads_to_a_file_and_heading_that_exist(doc):
    broken = []
    for target in relative_links(doc):
        file_part, _, anchor = urllib.parse.unquote(target).partition("#")
        linked = (doc.parent / file_part).resolve() if file_part else doc
        if not linked.exists():
            broken.append(f"{target}: no such file")
        elif anchor and linked.suffix == ".md" and anchor not in anchors(linked):
            broken.append(f"{target}: no heading makes #{anchor}")
    assert not broken, broken


@needs_posix("the page's command is for a POSIX shell, with grep")
def test_the_consumer_page_says_how_to_find_the_release_namespace_and_it_prints_this_ones():
    # The page names no release of its own as the current one, which would go
    # stale; its command prints the installed headers' namespace instead.
    from importlib.metadata import version

    [command] = re.findall(r"`(grep [^`]*release\.h\")`", prose(ROOT / "docs/consumers.md"))
    printed = subprocess.run(
        ["bash", "-c", command.replace("python -m", f"'{sys.executable}' -m")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    spelled = version("marrowgale_cpps").replace("!", "_E").replace("+", "_L").replace(".", "_")
    expected = f"#define MARROWGALE_CPPS_RELEASE_NAMESPACE release_{spelled}\n"
    assert (printed.returncode, printed.stdout) == (0, expected), printed


def pytest_recipes():
    """The commands of CONTRIBUTING.md's shell blocks that run chosen tests."""
    for block in FENCE.findall((ROOT / "CONTRIBUTING.md").read_text(encoding="utf-8")):
        for line in block.splitlines():
            words = shlex.split(line, comments=True)
            if words[:3] == ["python", "-m", "pytest"] and len(words) > 3:
                yield words[3:]


@pytest.mark.parametrize("arguments", list(pytest_recipes()), ids=" ".join)
def test_every_recipe_that_names_tests_selects_some(arguments):
    # pytest exits with 4 for an id it does not find, and 5 when -k leaves nothing.
    command = [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider"]
    collected = subprocess.run(
        [*command, *arguments],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert collected.returncode == 0, collected.stdout + collected.stderr

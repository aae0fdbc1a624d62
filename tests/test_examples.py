"""The examples run as the README shows them."""

import pathlib
import re
import subprocess
import sys

from helpers import mapped_report, name_report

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

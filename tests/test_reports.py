"""The report lines: exact bytes, on the native standard output, flushed."""

import contextlib
import io

import pytest

from helpers import living_python, mapped_report, name_report, read_line, run_python
from marrowgale_cpps import Tensor


def test_print_writes_the_name_report(capfdbinary):
    t = Tensor([2, 5], "weights")
    assert t.print() is None
    t.print()
    out = capfdbinary.readouterr().out
    assert out == 2 * b"--- \xf0\x9f\x8f\x86 THE KING'S MEMORY: weights ---\n"


def test_reports_bypass_sys_stdout(capfdbinary, tmp_path):
    diverted = io.StringIO()
    with contextlib.redirect_stdout(diverted):
        t = Tensor([1], "w")
        t.print()
        t.memory_tensor(str(tmp_path / "w.bin"))
    assert diverted.getvalue() == ""
    expected = name_report(b"w") + mapped_report(str(tmp_path / "w.bin").encode())
    assert capfdbinary.readouterr().out == expected


# Each call of a tensor named "w", and the report line it prints for a path.
REPORTING_CALLS = [
    ("t.print()", lambda path: name_report(b"w")),
    ("t.memory_tensor(sys.argv[1])", lambda path: mapped_report(bytes(path))),
]


@pytest.mark.parametrize("call, report", REPORTING_CALLS)
def test_each_report_is_flushed_when_complete(tmp_path, call, report):
    # The C stream is block-buffered into a pipe, and os._exit() skips the
    # flush at exit: only the module's own flush saves the line.
    path = tmp_path / "w.bin"
    result = run_python(
        f"""
        import os, sys
        from marrowgale_cpps import Tensor
        t = Tensor([1], "w")
        {call}
        os._exit(0)
        """,
        path,
    )
    assert result.stdout == report(path), result.stderr


@pytest.mark.parametrize("call, report", REPORTING_CALLS)
def test_a_report_can_be_read_while_its_process_lives(tmp_path, call, report):
    path = tmp_path / "w.bin"
    code = f"""
        import sys
        from marrowgale_cpps import Tensor
        t = Tensor([1], "w")
        {call}
        sys.stdin.read()
        """
    with living_python(code, path) as child:
        assert read_line(child.stdout, timeout=30) == report(path)
        assert child.poll() is None

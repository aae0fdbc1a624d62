"""The report lines: exact bytes, on the native standard output, flushed."""

import contextlib
import io

import pytest

from helpers import mapped_report, name_report, run_python
from marrowgale_cpps import Tensor


def test_print_writes_the_name_report(capfdbinary):
    t = Tensor([2, 5], "weights")
    assert t.print() is None
    t.print()
    out = capfdbinary.readouterr().out
    assert out == 2 * "--- \N{TROPHY} THE KING'S MEMORY: weights ---\n".encode()
    assert len(out) == 2 * (28 + 7 + 4 + 1)


def test_reports_bypass_sys_stdout(capfdbinary, tmp_path):
    diverted = io.StringIO()
    with contextlib.redirect_stdout(diverted):
        t = Tensor([1], "w")
        t.print()
        t.memory_tensor(str(tmp_path / "w.bin"))
    assert diverted.getvalue() == ""
    expected = name_report(b"w") + mapped_report(str(tmp_path / "w.bin").encode())
    assert capfdbinary.readouterr().out == expected


@pytest.mark.parametrize("call", ["t.print()", "t.memory_tensor(sys.argv[1])"])
def test_each_report_is_flushed_when_complete(tmp_path, call):
    # Without PYTHONUNBUFFERED the C stream is block-buffered into a pipe, and
    # os._exit() skips the flush at exit: only the module's own flush saves it.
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
        unbuffered=False,
    )
    assert result.stdout in (name_report(b"w"), mapped_report(bytes(path))), result.stderr

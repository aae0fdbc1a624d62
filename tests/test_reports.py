"""The report lines: exact bytes, on the native standard output, flushed."""

import contextlib
import io
import os
import select
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from helpers import (
    child_environment,
    kill_all,
    living_python,
    mapped_report,
    name_report,
    needs_linux,
    needs_posix,
    read_line,
    run_python,
)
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


# Python's sys.stdout, block-buffered into a pipe, holds print()'s text until
# it is flushed; the report goes out at once, so it comes first. print() ends
# its lines as the platform does (CR LF on Windows).
BEFORE, AFTER = (text + os.linesep.encode() for text in (b"before", b"after"))


@pytest.mark.parametrize(
    "flush, env, printed",
    [
        ("", {}, name_report(b"w") + BEFORE + AFTER),
        ("sys.stdout.flush()", {}, BEFORE + name_report(b"w") + AFTER),
        ("", {"PYTHONUNBUFFERED": "1"}, BEFORE + name_report(b"w") + AFTER),
    ],
    ids=["buffered", "flushed", "unbuffered"],
)
def test_python_output_before_a_report_stays_before_it_once_flushed(flush, env, printed):
    code = f"""
        import sys
        from marrowgale_cpps import Tensor
        print("before")
        {flush}
        Tensor([1], "w").print()
        print("after")
        """
    result = run_python(code, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == printed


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


# A report line goes out in one write, whether the C stream is buffered (the
# default into a pipe) or not (python -u, PYTHONUNBUFFERED=1, as in containers
# and CI logs): a pipe keeps each write of up to PIPE_BUF bytes whole against
# other processes writing to it, but not a line written in pieces.
STDIO = [
    pytest.param({}, id="buffered"),
    pytest.param({"PYTHONUNBUFFERED": "1"}, id="unbuffered"),
]
# The pipe's atomic size: 4096 bytes on Linux, 512 on macOS.
PIPE_BUF = getattr(select, "PIPE_BUF", 512)
LONGEST_NAME = PIPE_BUF - len(name_report(b""))
# Prints a name report for each line of the file sys.argv[2], then maps sys.argv[1].
REPORTING_CHILD = """
import sys
from marrowgale_cpps import Tensor
with open(sys.argv[2], "rb") as file:
    names = file.read().split(b"\\n")
sys.stdin.buffer.read(1)  # wait for the go, so that the writers overlap
for name in names:
    Tensor([1], name).print()
Tensor([1], "w").memory_tensor(sys.argv[1])
"""


def child_names(folder, child, count):
    """Names for a child, in a file for it: up to the longest that a report
    line within PIPE_BUF allows, with zero bytes, and none with a line feed.
    Returns the file and the names."""
    lengths = [0, 1, 60, 1000, LONGEST_NAME]
    pattern = b"c%d-%d-\0"
    names = [(pattern % (child, i) * LONGEST_NAME)[: lengths[i % 5]] for i in range(count)]
    file = folder / f"{child}.names"
    file.write_bytes(b"\n".join(names))
    return file, names


@needs_linux("AF_UNIX SOCK_SEQPACKET, which keeps each write apart")
@pytest.mark.parametrize("stdio", STDIO)
def test_each_report_line_is_one_write(tmp_path, stdio):
    # A sequenced-packet socket as standard output: each message received is
    # one write, so a line written in pieces shows as several messages.
    names_file, names = child_names(tmp_path, 0, 10)
    path = tmp_path / "w.bin"
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    with (
        ours,
        theirs,
        subprocess.Popen(
            [sys.executable, "-c", REPORTING_CHILD, path, names_file],
            stdin=subprocess.PIPE,
            stdout=theirs.fileno(),
            stderr=subprocess.PIPE,
            env=child_environment(stdio),
            start_new_session=True,
        ) as child,
    ):
        try:
            theirs.close()
            child.stdin.close()  # the go: read(1) returns at end of file
            ours.settimeout(60)
            writes = list(iter(lambda: ours.recv(2 * PIPE_BUF), b""))
            assert child.wait(timeout=60) == 0, child.stderr.read()
        finally:
            kill_all(child)
    expected = [name_report(name) for name in names] + [mapped_report(bytes(path))]
    assert writes == expected


@needs_linux("AF_UNIX SOCK_SEQPACKET, and the C library's printf through ctypes")
def test_a_line_after_unflushed_output_of_other_native_code_is_still_one_write():
    # 4000 bytes left in a 4096-byte buffer: a line appended to them would be
    # split where the buffer fills.
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    code = (
        "import ctypes\n"
        "from marrowgale_cpps import Tensor\n"
        "ctypes.CDLL(None).printf(b'x' * 4000)\n"
        "Tensor([1], 'n' * 200).print()\n"
    )
    with ours, theirs:
        child = subprocess.Popen(
            [sys.executable, "-c", code],
            stdout=theirs.fileno(),
            stderr=subprocess.PIPE,
            env=child_environment(),
            start_new_session=True,
        )
        theirs.close()
        try:
            _, stderr = child.communicate(timeout=60)
            ours.settimeout(60)
            writes = list(iter(lambda: ours.recv(2 * PIPE_BUF), b""))
        finally:
            kill_all(child)
            child.communicate(timeout=10)
    assert child.returncode == 0, stderr
    assert writes == [b"x" * 4000, name_report(b"n" * 200)]


@needs_posix("writes of up to PIPE_BUF bytes kept whole in a pipe")
@pytest.mark.parametrize("stdio", STDIO)
def test_processes_reporting_into_one_pipe_tear_no_line(tmp_path, stdio):
    writers, count = 8, 300
    names = {child: child_names(tmp_path, child, count) for child in range(writers)}
    expected = {name_report(name) for _, each in names.values() for name in each}
    expected |= {mapped_report(bytes(tmp_path / f"{child}.bin")) for child in range(writers)}
    read_end, write_end = os.pipe()
    children = []
    try:
        for child in range(writers):
            names_file = names[child][0]
            children.append(
                subprocess.Popen(
                    [sys.executable, "-c", REPORTING_CHILD, tmp_path / f"{child}.bin", names_file],
                    stdin=subprocess.PIPE,
                    stdout=write_end,
                    stderr=subprocess.PIPE,
                    env=child_environment(stdio),
                    start_new_session=True,
                )
            )
        os.close(write_end)
        write_end = None
        for child in children:
            child.stdin.close()  # go, all at once
        received = read_to_end(read_end, timeout=120)
        for child in children:
            assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        if write_end is not None:
            os.close(write_end)
        os.close(read_end)
        for child in children:
            kill_all(child)
            child.wait(timeout=10)
            child.stdin.close()
            child.stderr.close()
    lines = received.split(b"\n")
    assert lines.pop() == b""
    torn = [line for line in lines if line + b"\n" not in expected]
    assert (len(torn), len(lines)) == (0, writers * (count + 1)), torn[:3]


def read_to_end(fd, timeout):
    """Everything written to a pipe until its last writer closes it, or a
    failure once `timeout` passes."""
    chunks = []
    reader = threading.Thread(
        target=lambda: chunks.extend(iter(lambda: os.read(fd, 1 << 16), b"")), daemon=True
    )
    reader.start()
    reader.join(timeout)
    if reader.is_alive():
        pytest.fail(f"the writers did not finish within {timeout} s")
    return b"".join(chunks)


# A write that fails loses that line only. Each child breaks its standard
# output, reports a line that cannot be written, repairs the output, and then
# other native code (C stdio's printf) and the module write once more: both
# must arrive, in order and whole. The failing line goes first, so nothing is
# left over from it.
FILL_PIPE = """
import contextlib, os
def fill(fd):
    os.set_blocking(fd, False)
    for chunk in (1 << 16, 1):  # large writes, then single bytes to the last
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(fd, b"f" * chunk)
"""
FAILED_WRITES = [
    pytest.param(
        "os.dup2(os.open('/dev/full', os.O_WRONLY), 1)",
        "to_file()",
        id="ENOSPC",
        marks=needs_linux("/dev/full"),
    ),
    pytest.param(
        "read_end, write_end = os.pipe(); os.close(read_end); os.dup2(write_end, 1)",
        "to_file()",
        id="EPIPE",
        marks=needs_posix("pipes"),
    ),
    pytest.param("os.close(1)", "to_file()", id="EBADF", marks=needs_posix("descriptors")),
    pytest.param(
        "read_end, write_end = os.pipe(); fill(write_end); os.dup2(write_end, 1)",
        "drain(read_end)",
        id="EAGAIN",
        marks=needs_posix("non-blocking pipes"),
    ),
]


@pytest.mark.parametrize("break_stdout, repair", FAILED_WRITES)
@pytest.mark.parametrize("call, report", REPORTING_CALLS)
def test_a_failed_write_loses_that_line_only(tmp_path, break_stdout, repair, call, report):
    later = tmp_path / "later.out"
    body = f"""
        import ctypes, sys
        from marrowgale_cpps import Tensor
        def to_file():
            fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            if fd != 1:  # a closed stdout is taken by the open itself
                os.dup2(fd, 1)
                os.close(fd)
        def drain(fd):
            os.set_blocking(fd, False)
            with contextlib.suppress(BlockingIOError):
                while os.read(fd, 1 << 16):
                    pass
            global pending
            pending = fd
        pending = None
        t = Tensor([1], "w")
        {break_stdout}
        ctypes.CDLL(None).printf(b"earlier native output, ")
        {call}
        {repair}
        ctypes.CDLL(None).printf(b"other native output, ")
        {call}
        if pending is not None:  # what the drained pipe holds now
            with open(sys.argv[2], "wb") as file:
                file.write(os.read(pending, 1 << 16))
        """
    result = run_python(FILL_PIPE + textwrap.dedent(body), tmp_path / "w.bin", later)
    assert result.returncode == 0, result.stderr
    assert later.read_bytes() == b"other native output, " + report(tmp_path / "w.bin")


# A line longer than the pipe holds leaves in several writes, the first ones
# cut short by the signal once some of their bytes are in.
LONG_NAME = b"n" * (1 << 18)


@needs_posix("signals interrupting a write into a full pipe")
@pytest.mark.parametrize(
    "call, report",
    [
        *REPORTING_CALLS,
        ("Tensor([1], b'n' * (1 << 18)).print()", lambda path: name_report(LONG_NAME)),
    ],
)
def test_an_interrupted_write_is_retried(tmp_path, call, report):
    # The pipe is full and blocking: the line's write waits until the test
    # reads, and a Python signal handler's timer interrupts it meanwhile. The
    # interrupted line and the next one must both arrive whole.
    body = f"""
        import signal, sys
        from marrowgale_cpps import Tensor
        t = Tensor([1], "w")
        fill(1)
        os.set_blocking(1, True)
        signal.signal(signal.SIGALRM, lambda *_: None)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        os.write(2, b"full\\n")
        {call}
        signal.setitimer(signal.ITIMER_REAL, 0)
        {call}
        """
    with living_python(FILL_PIPE + textwrap.dedent(body), tmp_path / "w.bin") as child:
        assert read_line(child.stderr, timeout=60) == b"full\n"
        # A slow reader: the writes wait, and some are interrupted meanwhile
        # (likely, not asserted), before any byte or after some are in.
        chunks = []
        while True:
            time.sleep(0.2)
            ready, _, _ = select.select([child.stdout], [], [], 60)
            assert ready, "the child wrote nothing more within 60 s"
            chunks.append(os.read(child.stdout.fileno(), 1 << 16))
            if not chunks[-1]:
                break
        assert child.wait(timeout=60) == 0, child.stderr.read()
    assert b"".join(chunks).lstrip(b"f") == 2 * report(tmp_path / "w.bin")

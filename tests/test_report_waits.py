"""A report that waits for its standard output to drain lets the rest of the
process run, and lets Python's signal handlers run, as os.write does."""

import os
import select
import subprocess
import sys
import textwrap

import pytest

from helpers import (
    FLOODING_CALLS,
    MAP_FILES,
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

# A hang is the fault here: a sound child finishes each case in well under a
# second, and one that has not after this many seconds ends itself.
HANG = 20


@needs_posix("pipes on descriptor 1")
@pytest.mark.parametrize("reader_collects", [False, True], ids=["reader", "collecting reader"])
@pytest.mark.parametrize("calls, printed", FLOODING_CALLS)
def test_a_thread_of_the_process_can_drain_the_reports(tmp_path, calls, printed, reader_collects):
    # A notebook kernel's capture in small: descriptor 1 is a pipe that a
    # thread of the same process reads, which needs the interpreter (and its
    # collector's pauses, on a free-threaded build) to go on.
    body = f"""
        import faulthandler, gc, os, sys, threading
        from marrowgale_cpps import Tensor
        faulthandler.dump_traceback_later({HANG}, exit=True)
        MAP_FILES = {MAP_FILES}
        paths = [os.path.join(sys.argv[1], f"{{i}}.bin") for i in range(MAP_FILES)]
        read_end, write_end = os.pipe()
        kept_stdout = os.dup(1)
        os.dup2(write_end, 1)
        os.close(write_end)
        chunks = []
        def drain():
            while chunk := os.read(read_end, 65536):
                chunks.append(chunk)
                if {reader_collects}:
                    gc.collect()
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
{textwrap.indent(calls, " " * 8)}
        os.dup2(kept_stdout, 1)  # the pipe's last writer: the reader meets its end
        reader.join()
        with open(os.path.join(sys.argv[1], "drained"), "wb") as drained:
            drained.write(b"".join(chunks))
        """
    result = run_python(body, tmp_path, timeout=HANG + 30)
    assert result.returncode == 0, result.stderr.decode(errors="replace")[-3000:]
    assert (tmp_path / "drained").read_bytes() == printed(tmp_path)


# Standard output made a full, blocking pipe that nobody reads yet.
FILL_STDOUT = """
import contextlib, os
os.set_blocking(1, False)
for chunk in (1 << 16, 1):  # large writes, then single bytes to the last
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(1, b"f" * chunk)
os.set_blocking(1, True)
"""

# Python's own Ctrl-C in a child that a test interrupts, also where the suite
# runs with SIGINT ignored (a background job of a shell without job control),
# which the child would otherwise inherit.
CTRL_C_RAISES = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
"""

# A line of each length class: within PIPE_BUF, and far beyond it.
BLOCKED_CALLS = [
    pytest.param("Tensor([1], 'w').print()", name_report(b"w"), id="print"),
    pytest.param(
        "Tensor([1], 'n' * 200_000).print()", name_report(b"n" * 200_000), id="long print"
    ),
    pytest.param("t = Tensor([1], 'w'); t.memory_tensor(sys.argv[1])", None, id="memory_tensor"),
]


def drain(stream):
    """Everything a child writes to `stream` until it ends it."""
    chunks = []
    while True:
        ready, _, _ = select.select([stream], [], [], HANG)
        assert ready, f"the child wrote nothing more within {HANG} s"
        chunks.append(os.read(stream.fileno(), 1 << 16))
        if not chunks[-1]:
            return b"".join(chunks)


@needs_posix("signals interrupting a write into a full pipe")
@pytest.mark.parametrize(
    "handler, outcome, lines",
    [
        # The exception ends the call; the line that waited is dropped.
        ("raise Alarm", b"raised", 1),
        # The handler runs while the write waits; the line then goes on.
        ("os.write(2, b'handled\\n')", b"handled", 2),
    ],
    ids=["handler raises", "handler returns"],
)
@pytest.mark.parametrize("printf_waits", [False, True], ids=["alone", "printf waits"])
@pytest.mark.parametrize("call, report", BLOCKED_CALLS)
def test_a_signal_runs_its_handler_during_a_blocked_report(
    tmp_path, call, report, handler, outcome, lines, printf_waits
):
    # With printf_waits, a thread that keeps the interpreter (a PyDLL call)
    # calls printf while the report waits: the report must hold no C stdio
    # lock then, or that thread would wait for it holding what the handler
    # needs.
    path = tmp_path / "w.bin"
    report = report or mapped_report(os.fsencode(path))
    body = f"""
        import ctypes, faulthandler, fcntl, signal, sys, threading, time
        from marrowgale_cpps import Tensor
        faulthandler.dump_traceback_later({HANG}, exit=True)
        class Alarm(Exception):
            pass
        def on_alarm(*_):
            signal.setitimer(signal.ITIMER_REAL, 0)  # once
            {handler}
        signal.signal(signal.SIGALRM, on_alarm)
        def held(path):
            try:
                with open(path, "rb") as file:
                    fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except FileNotFoundError:
                return False
            except BlockingIOError:
                return True
            return False
        def printf_later():
            signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGALRM}})  # the main thread's
            time.sleep(0.1)  # the report has the lock by then
            ctypes.PyDLL(None).printf(b"printf's line\\n")
        if {printf_waits}:
            threading.Thread(target=printf_later).start()
        # Again and again: an alarm that comes before the write starts waits.
        signal.setitimer(signal.ITIMER_REAL, 0.5, 0.5)
        try:
            {call}
        except Alarm:  # the mapping made stays: the file is held
            os.write(2, b"raised held\\n" if held(sys.argv[1]) else b"raised\\n")
        else:
            os.write(2, b"returned\\n")
        {call}
        """
    with living_python(FILL_STDOUT + textwrap.dedent(body), path) as child:
        if outcome == b"raised" and "memory_tensor" in call:
            outcome += b" held"
        # A child that hangs ends itself, its first line then faulthandler's.
        assert read_line(child.stderr, timeout=HANG + 30) == outcome + b"\n"
        drained = drain(child.stdout)
        assert child.wait(timeout=HANG) == 0, child.stderr.read()
    expected = lines * report
    if printf_waits:  # its line lies between the reports, or before them
        assert drained.count(b"printf's line\n") == 1
        drained = drained.replace(b"printf's line\n", b"")
    assert drained.lstrip(b"f") == expected


@needs_posix("signals interrupting a write into a full pipe")
def test_a_handler_that_maps_the_reporting_tensor_waits_until_ctrl_c(tmp_path):
    # The handler runs while memory_tensor, whose report waits, still holds
    # the tensor: its own map of that tensor waits like a second take of any
    # lock, and a later Ctrl-C ends that wait, after which the tensor maps.
    body = f"""
        import os, signal, sys, threading
        from marrowgale_cpps import Tensor
        import faulthandler
        faulthandler.dump_traceback_later({HANG}, exit=True)
        t = Tensor([1], "w")
        def on_alarm(*_):
            signal.setitimer(signal.ITIMER_REAL, 0)  # once
            threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
            t.memory_tensor(os.path.join(sys.argv[1], "inner.bin"))
            os.write(2, b"the inner map returned\\n")
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.5, 0.5)
        try:
            t.memory_tensor(os.path.join(sys.argv[1], "outer.bin"))
        except KeyboardInterrupt:
            os.write(2, b"interrupted\\n")
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        t.memory_tensor(os.path.join(sys.argv[1], "after.bin"))
        os.write(2, b"mapped after\\n")
        """
    with living_python(CTRL_C_RAISES + FILL_STDOUT + textwrap.dedent(body), tmp_path) as child:
        assert read_line(child.stderr, timeout=HANG + 30) == b"interrupted\n"
        assert read_line(child.stderr, timeout=HANG + 30) == b"mapped after\n"
        assert child.wait(timeout=HANG) == 0, child.stderr.read()


@needs_linux("the C library's stdout and ferror through ctypes")
@pytest.mark.parametrize("call, report", BLOCKED_CALLS[::2])
def test_a_failed_c_stdout_stays_failed_after_a_report(tmp_path, call, report):
    # Other native code's printf failed (its descriptor was closed); the
    # report goes out, and that code still finds its stream failed.
    path = tmp_path / "w.bin"
    report = report or mapped_report(os.fsencode(path))
    body = f"""
        import ctypes, os, sys
        from marrowgale_cpps import Tensor
        libc = ctypes.CDLL(None)
        libc.fflush.argtypes = libc.ferror.argtypes = [ctypes.c_void_p]
        stdout = ctypes.c_void_p.in_dll(libc, "stdout")
        kept = os.dup(1)
        os.close(1)
        libc.printf(b"lost")
        libc.fflush(stdout)
        os.dup2(kept, 1)
        failed_before = libc.ferror(stdout) != 0
        {call}
        os.write(2, b"%d %d" % (failed_before, libc.ferror(stdout) != 0))
        """
    result = run_python(body, path, timeout=HANG + 30)
    assert result.returncode == 0, result.stderr.decode(errors="replace")[-3000:]
    assert result.stderr == b"1 1"
    assert result.stdout == report


@needs_linux("printf through ctypes, and the C library's buffer for stdout")
@pytest.mark.parametrize(
    "handler, outcome, lines",
    [
        ("raise Alarm", b"raised\n", 1),
        # Twice on one wait: after the first handler the wait goes on as before.
        ("os.write(2, b'handled\\n')", 2 * b"handled\n", 2),
    ],
    ids=["handler raises", "handler returns twice"],
)
@pytest.mark.parametrize(
    "pending", [b"", b"earlier native output, "], ids=["nothing pending", "printf pending"]
)
def test_each_interrupt_of_a_waiting_report_runs_its_handler(
    tmp_path, pending, handler, outcome, lines
):
    # Other native code's bytes that C stdio holds go out before the line, and
    # wait as the line does: a signal's handler runs at once during either
    # wait, and none of those bytes is lost, whatever the handler does.
    body = f"""
        import ctypes, faulthandler, signal, sys
        from marrowgale_cpps import Tensor
        faulthandler.dump_traceback_later({HANG}, exit=True)
        class Alarm(Exception):
            pass
        calls = 0
        def on_alarm(*_):
            global calls
            calls += 1
            if calls == 2:
                signal.setitimer(signal.ITIMER_REAL, 0)
            {handler}
        signal.signal(signal.SIGALRM, on_alarm)
        ctypes.CDLL(None).printf({pending!r})  # held in C stdio's buffer for the pipe
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.3, 0.3)
            Tensor([1], "w").print()
        except Alarm:
            os.write(2, b"raised\\n")
        Tensor([1], "w").print()
        """
    with living_python(FILL_STDOUT + textwrap.dedent(body)) as child:
        # Read before anything is drained: the handlers ran while the report waited.
        for expected in outcome.splitlines(keepends=True):
            assert read_line(child.stderr, timeout=HANG + 30) == expected
        drained = drain(child.stdout)
        assert child.wait(timeout=HANG) == 0, child.stderr.read()
    assert drained.lstrip(b"f") == pending + lines * name_report(b"w")


# Calls that a daemon thread repeats while the main thread exits.
REPEATED_CALLS = [
    pytest.param("t.print()", id="print"),
    pytest.param("t.memory_tensor(os.path.join(sys.argv[1], f'{k}.bin'))", id="memory_tensor"),
]


@needs_linux("/dev/full, whose every write fails after the report has detached")
@pytest.mark.parametrize("call", REPEATED_CALLS)
def test_daemon_threads_reporting_at_exit_never_abort_it(tmp_path, call):
    # At exit the interpreter ends a daemon thread that comes back into it
    # (pthread_exit on 3.10-3.13, whose forced unwind aborts the process if it
    # meets a noexcept frame; 3.14 parks it). Every report here leaves the
    # interpreter and comes back, /dev/full failing each write. The race is
    # lost in some runs only, so 50 run side by side.
    code = f"""
        import os, sys, threading, time
        from marrowgale_cpps import Tensor
        os.dup2(os.open("/dev/full", os.O_WRONLY), 1)
        def repeat(k):
            t = Tensor([1], f"t{{k}}")
            while True:
                {call}
        for k in range(4):
            threading.Thread(target=repeat, args=(k,), daemon=True).start()
        time.sleep(0.05)
        """
    runs = []
    try:
        for run in range(50):
            folder = tmp_path / str(run)
            folder.mkdir()
            runs.append(
                subprocess.Popen(
                    [sys.executable, "-c", textwrap.dedent(code), folder],
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                    env=child_environment(),
                    start_new_session=True,
                )
            )
        ended = [run.communicate(timeout=HANG + 30) for run in runs]
    finally:
        for run in runs:
            kill_all(run)
            run.communicate(timeout=10)
    failed = [
        (run.returncode, err[-300:])
        for run, (_, err) in zip(runs, ended, strict=True)
        if run.returncode
    ]
    assert failed == [], f"{len(failed)} of 50 runs failed"


# Standard output a full pipe that nobody reads: reports in other threads wait.
@needs_posix("a full pipe on descriptor 1")
@pytest.mark.parametrize("call, report", BLOCKED_CALLS)
def test_exit_does_not_wait_for_a_blocked_report(tmp_path, call, report):
    # The interpreter's exit flushes C stdio's stdout, under its lock: a
    # report that waits holds no lock, so the process ends as at once as it
    # would with os.write waiting in that thread.
    body = f"""
        import sys, threading, time
        from marrowgale_cpps import Tensor
        def blocked():
            os.write(2, b"reporting\\n")
            {call}
        threading.Thread(target=blocked, daemon=True).start()
        time.sleep(0.3)  # the report waits by then
        """
    with living_python(FILL_STDOUT + textwrap.dedent(body), tmp_path / "w.bin") as child:
        assert read_line(child.stderr, timeout=HANG) == b"reporting\n"
        assert child.wait(timeout=HANG) == 0, child.stderr.read()


# What holds C stdio's lock while the main thread reports: another thread's
# report, or printf, each waiting for the full pipe.
BLOCKERS = [
    pytest.param("Tensor([1], 'w').print()", id="a report"),
    pytest.param("ctypes.CDLL(None).printf(b'p' * 10_000)", id="printf"),
]


@needs_linux("printf through ctypes")
@pytest.mark.parametrize("blocker", BLOCKERS)
@pytest.mark.parametrize(
    "pending", [b"", b"earlier native output, "], ids=["nothing pending", "printf pending"]
)
def test_ctrl_c_ends_a_report_that_waits_behind_another_thread(tmp_path, blocker, pending):
    body = f"""
        import ctypes, faulthandler, signal, sys, threading, time
        from marrowgale_cpps import Tensor
        faulthandler.dump_traceback_later({HANG}, exit=True)
        ctypes.CDLL(None).printf({pending!r})
        def blocked():
            os.write(2, b"blocking\\n")
            {blocker}
        threading.Thread(target=blocked, daemon=True).start()
        time.sleep(0.3)  # it waits by then
        try:
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            Tensor([1], "main").print()
        except KeyboardInterrupt:
            os.write(2, b"interrupted\\n")
        """
    with living_python(CTRL_C_RAISES + FILL_STDOUT + textwrap.dedent(body)) as child:
        assert read_line(child.stderr, timeout=HANG + 30) == b"blocking\n"
        assert read_line(child.stderr, timeout=HANG + 30) == b"interrupted\n"
        drained = drain(child.stdout)
        assert child.wait(timeout=HANG) == 0, child.stderr.read()
    # The waiting report and the pending bytes go out before the exit ends.
    assert name_report(b"main") not in drained
    assert pending in drained

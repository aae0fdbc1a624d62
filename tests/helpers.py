"""Shared helpers: report lines as raw bytes and child interpreters."""

import contextlib
import os
import pathlib
import queue
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

HERE = pathlib.Path(__file__).parent

NAME_PREFIX = "--- \N{TROPHY} THE KING'S MEMORY: ".encode()
MAPPED_PREFIX = "--- \N{SATELLITE}\ufe0f VAULT MAPPED: ".encode()


def needs_linux(facility):
    """Skips a test elsewhere, with the reason: the Linux facility it needs."""
    return pytest.mark.skipif(
        not sys.platform.startswith("linux"), reason=f"needs Linux: {facility}"
    )


def needs_posix(facility):
    """Skips a test elsewhere, with the reason: the POSIX facility it needs."""
    return pytest.mark.skipif(os.name != "posix", reason=f"needs POSIX: {facility}")


def name_report(name: bytes) -> bytes:
    return NAME_PREFIX + name + b" ---\n"


def mapped_report(path: bytes) -> bytes:
    return MAPPED_PREFIX + path + b" ---\n"


def child_environment(extra=None):
    """The environment users have (Python's own streams block-buffered into
    pipes), with this folder importable so children can use the probes here."""
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE")
    }
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    env.update(extra or {})
    return env


def kill_all(process):
    """Ends a child and, on POSIX, every process it forked (its own session)."""
    if os.name == "posix":
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    process.kill()


def run_python(code, *args, timeout=120, env=None, **kwargs):
    """Runs `code` in a fresh interpreter, so that a crash fails only the test.

    Output is returned as raw bytes; where the order of Python's output and
    the module's reports matters, the code flushes. A child that outlives
    `timeout`, or leaves a forked process behind holding its pipes, fails the
    test instead of hanging the suite.
    """
    with subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_environment(env),
        start_new_session=os.name == "posix",
        **kwargs,
    ) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_all(process)
            process.communicate(timeout=10)
            raise
        return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def read_line(stream, timeout=60):
    """One line from a child's pipe, or a failure once `timeout` passes."""
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(stream.readline()), daemon=True).start()
    try:
        return lines.get(timeout=timeout)
    except queue.Empty:
        pytest.fail(f"no line from the child within {timeout} s")


@contextlib.contextmanager
def living_python(code, *args):
    """A child interpreter that runs `code` and lives on until the test ends:
    its stdin, stdout and stderr are pipes, and it is killed at the end."""
    process = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_environment(),
        start_new_session=os.name == "posix",
    )
    try:
        yield process
    finally:
        kill_all(process)
        process.communicate(timeout=10)

"""Shared helpers: report lines as raw bytes and child interpreters."""

import os
import subprocess
import sys
import textwrap

import pytest

NAME_PREFIX = "--- \N{TROPHY} THE KING'S MEMORY: ".encode()
MAPPED_PREFIX = "--- \N{SATELLITE}\ufe0f VAULT MAPPED: ".encode()


# Facilities that some tests need, with the reason their absence skips them.
linux_only = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="needs Linux (/proc, fallocate, mount)"
)
posix_only = pytest.mark.skipif(
    os.name != "posix", reason="needs POSIX (resource limits, signals, removing open files)"
)


def name_report(name: bytes) -> bytes:
    return NAME_PREFIX + name + b" ---\n"


def mapped_report(path: bytes) -> bytes:
    return MAPPED_PREFIX + path + b" ---\n"


def run_python(code, *args, timeout=120, **kwargs):
    """Runs `code` in a fresh interpreter, so that a crash fails only the test.

    Output is returned as raw bytes. The child gets the environment users have:
    Python's own streams block-buffered into the pipes, so where the order of
    Python's output and the module's reports matters, the code flushes.
    """
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE")
    }
    env.update(kwargs.pop("env", {}))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        env=env,
        timeout=timeout,
        **kwargs,
    )

"""A bounded fuzzing run of the Python surface, in a child so that a crash fails it."""

import pathlib
import subprocess
import sys

from helpers import import_test_tool, needs_posix

import_test_tool("hypothesis")  # the fuzzer, run in a child, is written with it

FUZZER = pathlib.Path(__file__).with_name("fuzz_surface.py")


@needs_posix("RLIMIT_FSIZE, which keeps fuzzed sizes from filling the disk")
def test_fuzzed_arguments_and_call_sequences():
    result = subprocess.run(
        [sys.executable, str(FUZZER), "--examples", "3000", "--derandomize"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr.decode(errors="replace")[-4000:]

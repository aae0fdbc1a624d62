"""What marrowgale_cpps costs, side by side with the system-call floor and numpy.memmap.

    python -m pip install '.[bench]' && python bench/bench_mapping.py [--rounds N] [--folder DIR]

Variants of a case run interleaved (A B C A B C ...) so that drift on a shared
machine hits them alike; the table shows medians and ratios to the first row
of each case and, for the mappings, to the module's own system calls made
directly from Python ("vs calls"). Below case 2, the system calls of one map
and release as strace shows them, when it is installed. Needs about 9 GiB free
in the folder (default: the system's temporary folder) for the 4 GiB files.
"""

import argparse
import fcntl
import functools
import json
import mmap
import os
import platform
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from contextlib import contextmanager

import numpy as np

from marrowgale_cpps import Tensor

GiB = 1 << 30
BIG = 4 * GiB
EXTENTS = 10**7


@contextmanager
def native_stdout_captured():
    """The reports go to descriptor 1: keep them out of the table while timing,
    in a file whose size tells how many bytes were reported."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as captured:
        os.dup2(captured.fileno(), 1)
        try:
            yield lambda: os.fstat(captured.fileno()).st_size
        finally:
            os.dup2(saved, 1)
            os.close(saved)


# --- case 1 and 2: map and release a 4 GiB file ----------------------------


def module_map(path, new_file):
    t = Tensor([BIG // 4], "bench")
    t.memory_tensor(path)
    del t


def floor_map(path, new_file):
    """The same system calls written directly: open, lock, reserve, map, release."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if new_file:
            os.posix_fallocate(fd, 0, BIG)
        mmap.mmap(fd, BIG, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE).close()
    finally:
        os.close(fd)


STANDARD_DESCRIPTORS = select.poll()
for _fd in (0, 1, 2):
    STANDARD_DESCRIPTORS.register(_fd, 0)


def module_calls_map(path, new_file, report):
    """The module's own system calls (Linux), made directly: the floor's, plus
    the check of the standard descriptors, keeping the view from forked
    children, and the report line."""
    STANDARD_DESCRIPTORS.poll(0)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if new_file:
            os.posix_fallocate(fd, 0, BIG)
        view = mmap.mmap(fd, BIG, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        view.madvise(mmap.MADV_DONTFORK)
    finally:
        os.close(fd)
    os.write(1, report)
    view.close()


def numpy_map(path, new_file):
    view = np.memmap(path, dtype=np.uint8, mode="w+" if new_file else "r+", shape=(BIG,))
    del view


def time_mapping(folder, rounds, new_file):
    path = os.path.join(folder, "bench-4gib.bin")
    report = f"--- \N{SATELLITE}\ufe0f VAULT MAPPED: {path} ---\n".encode()
    variants = {
        "os + mmap (floor)": floor_map,
        "the module's calls": functools.partial(module_calls_map, report=report),
        "marrowgale_cpps": module_map,
        "numpy.memmap": numpy_map,
    }
    if not hasattr(mmap, "MADV_DONTFORK"):
        del variants["the module's calls"]
    samples = {name: [] for name in variants}
    if not new_file:
        floor_map(path, new_file=True)
    # A mapping that fails is quiet: each timed one must have printed its report.
    report_bytes = len(report)
    with native_stdout_captured() as reported:
        for _ in range(rounds):
            for name, run in variants.items():
                if new_file and os.path.exists(path):
                    os.unlink(path)  # outside the timed part
                before = reported()
                start = time.perf_counter_ns()
                run(path, new_file)
                samples[name].append(time.perf_counter_ns() - start)
                assert os.path.getsize(path) == BIG
                if run is module_map and reported() - before != report_bytes:
                    raise SystemExit(f"marrowgale_cpps failed to map {path}: timings void")
    os.unlink(path)
    return samples


def system_calls_of_one_mapping(folder):
    """The system calls of one map and release of an existing 4 GiB file, as
    strace shows them (when it is installed), so that a new one shows in review."""
    if shutil.which("strace") is None:
        return ["(strace is not installed: not listed)"]
    path = os.path.join(folder, "bench-syscalls.bin")
    with open(path, "wb") as sparse:
        sparse.truncate(BIG)
    code = textwrap.dedent(
        """
        import os, sys
        from marrowgale_cpps import Tensor
        for mark in ("warm", "<one map and release>", "<end>"):
            os.access(mark, os.F_OK)  # a call that strace shows by its argument
            t = Tensor([1 << 30], "bench")
            t.memory_tensor(sys.argv[1])
            del t
        """
    )
    with tempfile.NamedTemporaryFile("r") as trace:
        subprocess.run(
            ["strace", "-f", "-qq", "-s", "24", "-o", trace.name, sys.executable, "-c", code, path],
            stdout=subprocess.DEVNULL,
            check=True,
            timeout=120,
        )
        lines = trace.read().splitlines()
    os.unlink(path)
    begin = next(i for i, line in enumerate(lines) if "<one map and release>" in line)
    end = next(i for i, line in enumerate(lines) if "<end>" in line)
    return [re.sub(r"^\d+ +", "", line) for line in lines[begin + 1 : end]]


# --- case 3: construction ----------------------------------------------------


class PyTensor:
    """A pure-Python class that keeps the same two values."""

    __slots__ = ("name", "shape")

    def __init__(self, shape, name):
        self.shape = list(shape)
        self.name = name


def time_construction(rounds, calls=20000):
    variants = {"pure-Python class": PyTensor, "marrowgale_cpps": Tensor}
    samples = {name: [] for name in variants}
    shape = [2, 3]
    for _ in range(rounds):
        for name, cls in variants.items():
            start = time.perf_counter_ns()
            for _ in range(calls):
                cls(shape, "w")
            samples[name].append((time.perf_counter_ns() - start) / calls)
    return samples


# --- case 4: a shape of 10^7 extents -------------------------------------------


def vm_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def extents_child():
    """Runs in a fresh process: its peak memory is the case's alone."""
    shape = list(range(EXTENTS))
    before = vm_kib("VmHWM")
    start = time.perf_counter_ns()
    t = Tensor(shape, "long")
    elapsed = time.perf_counter_ns() - start
    peak = vm_kib("VmHWM")
    del t
    print(json.dumps({"ns": elapsed, "extra_bytes": (peak - before) * 1024}))


def measure_extents(rounds):
    runs = [
        json.loads(
            subprocess.run(
                [sys.executable, __file__, "--extents-child"], capture_output=True, check=True
            ).stdout
        )
        for _ in range(rounds)
    ]
    return statistics.median(r["ns"] for r in runs), max(r["extra_bytes"] for r in runs)


# --- report --------------------------------------------------------------------


def table(title, samples, unit, scale):
    """Medians, their ratio to the first row and, where the case has it, to
    the module's own system calls made directly."""
    rows = list(samples.items())
    base = statistics.median(rows[0][1])
    calls = samples.get("the module's calls")
    header = f"  {'variant':<22} {'median':>12} {'ratio':>7}"
    print(f"\n{title}\n{header}" + ("  vs calls" if calls else ""))
    for name, values in rows:
        median = statistics.median(values)
        line = f"  {name:<22} {median / scale:>9.3f} {unit:<2} {median / base:>6.2f}x"
        if calls:
            line += f" {median / statistics.median(calls):>8.2f}x"
        print(line)


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            return next(
                line.split(":", 1)[1].strip() for line in info if line.startswith("model name")
            )
    except (OSError, StopIteration):
        return platform.processor() or platform.machine()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--folder", default=tempfile.gettempdir())
    parser.add_argument("--extents-child", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.extents_child:
        return extents_child()

    print(
        f"{cpu_name()}, {os.cpu_count()} cores, "
        f"Python {platform.python_version()}, numpy {np.__version__}, {options.rounds} rounds"
    )
    table(
        "1. map and release a NEW 4 GiB file",
        time_mapping(options.folder, options.rounds, True),
        "ms",
        1e6,
    )
    table(
        "2. map and release an EXISTING 4 GiB file",
        time_mapping(options.folder, options.rounds, False),
        "us",
        1e3,
    )
    calls = system_calls_of_one_mapping(options.folder)
    print(f"\n  its system calls ({len(calls)}, the report's write included):")
    for call in calls:
        print(f"    {call}")
    table(
        "3. construct Tensor([2, 3], 'w') and drop it", time_construction(options.rounds), "ns", 1
    )
    ns, extra = measure_extents(max(3, options.rounds // 5))
    print(f"\n4. Tensor(list of {EXTENTS:,} extents)")
    print(
        f"  time {ns / 1e6:.1f} ms ({ns / EXTENTS:.2f} ns per extent); peak memory beyond the list "
        f"{extra / 1e6:.1f} MB = {extra / (4 * EXTENTS):.2f}x "
        f"the {4 * EXTENTS / 1e6:.0f} MB of int32 extents"
    )


if __name__ == "__main__":
    main()

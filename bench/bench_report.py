"""What a report line costs, alone and beside a busy Python thread, against
os.write of the same bytes, with standard output on /dev/null and on a
regular file. os.write always lets go of the interpreter for its write, and
on a build with the interpreter lock then waits to take it back from the busy
thread. A report lets go only where the write could wait: on Linux it first
writes without waiting (RWF_NOWAIT), which /dev/null, pipes and sockets take
and regular files here refuse, so there it lets go as os.write does.

    python bench/bench_report.py [--calls N]

The figures go to stderr.
"""

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

from marrowgale_cpps import Tensor


def per_call(variants, calls, rounds=11):
    """Each variant's median time per call over `rounds` rounds, in
    microseconds; the variants take turns within each round, so that a load
    that comes and goes weighs on all of them alike."""
    times = {name: [] for name in variants}
    for _ in range(rounds):
        for name, call in variants.items():
            started = time.perf_counter()
            for _ in range(calls):
                call()
            times[name].append((time.perf_counter() - started) / calls * 1e6)
    return {name: statistics.median(each) for name, each in times.items()}


def measure(variants, calls):
    """Each variant's time per call alone, then beside a busy thread."""
    alone = per_call(variants, calls)
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            sum(range(1000))

    spinner = threading.Thread(target=busy)
    spinner.start()
    try:
        beside = per_call(variants, calls // 10)
    finally:
        stop.set()
        spinner.join()
    return alone, beside


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    calls = parser.parse_args().calls

    tensor = Tensor([1], "weights")
    line = "--- \N{TROPHY} THE KING'S MEMORY: weights ---\n".encode()
    variants = {
        "Tensor.print()": tensor.print,
        "os.write(1, line)": lambda: os.write(1, line),
    }
    saved = os.dup(1)
    figures = {}
    with tempfile.TemporaryFile() as regular:
        for target, fd in [
            ("/dev/null", os.open(os.devnull, os.O_WRONLY)),
            ("a file", regular.fileno()),
        ]:
            os.dup2(fd, 1)
            try:
                figures[target] = measure(variants, calls)
            finally:
                os.dup2(saved, 1)

    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"{sys.version.split()[0]}, interpreter lock {'on' if gil else 'off'}", file=sys.stderr)
    for target, (alone, beside) in figures.items():
        print(
            f"  {'µs per call, to ' + target:<30}{'alone':>8}{'beside a busy thread':>24}",
            file=sys.stderr,
        )
        for name in variants:
            print(f"    {name:<26}{alone[name]:>8.2f}{beside[name]:>24.2f}", file=sys.stderr)


if __name__ == "__main__":
    main()

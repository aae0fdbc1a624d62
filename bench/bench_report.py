"""What a report line costs, alone and beside a busy Python thread, against
os.write of the same bytes: a report lets go of the interpreter while it
writes, as os.write does, so on a build with the interpreter lock both wait
to take it back from the busy thread.

    python bench/bench_report.py [--calls N]

Standard output goes to /dev/null for the run; the figures go to stderr.
"""

import argparse
import os
import statistics
import sys
import threading
import time

from marrowgale_cpps import Tensor


def per_call(call, calls):
    """Median over 5 rounds of the time per call, in microseconds."""
    rounds = []
    for _ in range(5):
        started = time.perf_counter()
        for _ in range(calls):
            call()
        rounds.append((time.perf_counter() - started) / calls * 1e6)
    return statistics.median(rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    calls = parser.parse_args().calls

    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    tensor = Tensor([1], "weights")
    line = "--- \N{TROPHY} THE KING'S MEMORY: weights ---\n".encode()
    variants = {
        "Tensor.print()": tensor.print,
        "os.write(1, line)": lambda: os.write(1, line),
    }
    try:
        alone = {name: per_call(call, calls) for name, call in variants.items()}
        stop = threading.Event()

        def busy():
            while not stop.is_set():
                sum(range(1000))

        spinner = threading.Thread(target=busy)
        spinner.start()
        try:
            beside = {name: per_call(call, calls // 10) for name, call in variants.items()}
        finally:
            stop.set()
            spinner.join()
    finally:
        os.dup2(saved, 1)

    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"{sys.version.split()[0]}, interpreter lock {'on' if gil else 'off'}", file=sys.stderr)
    print(f"  {'µs per call':<20}{'alone':>10}{'beside a busy thread':>24}", file=sys.stderr)
    for name in variants:
        print(f"  {name:<20}{alone[name]:>10.2f}{beside[name]:>24.2f}", file=sys.stderr)


if __name__ == "__main__":
    main()

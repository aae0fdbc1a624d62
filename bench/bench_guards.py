"""What a native consumer's guard costs: alone, and in 8 threads taking
guards of one tensor in a loop while another thread maps that tensor again
and again. It compiles a small extension against the installed package's
headers (so it measures the guard of whichever release is installed) with
the command-line C++ compiler (c++ or $CXX), -O2.

    python bench/bench_guards.py [--guards N] [--seconds S]

Prints, for the installed release: the median time per guard alone (a
loop of guards in C++, made and dropped, 5 rounds of N); then, with 8
threads and a remapping thread for S seconds, the guards taken per thread and
second, the slowest single guard, the maps made and the slowest map.
Standard output goes to /dev/null for the run (the mapping reports); the
figures go to stderr.
"""

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from importlib import metadata
from pathlib import Path

import pybind11

import marrowgale_cpps_cmake
from marrowgale_cpps import Tensor

SOURCE = r"""
#include <marrowgale_cpps/pybind11.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace py = pybind11;
using Clock = std::chrono::steady_clock;

PYBIND11_MODULE(guard_bench, m, py::mod_gil_not_used()) {
    py::module_::import("marrowgale_cpps");
    // n guards made and dropped one after another; the total in ns.
    m.def("loop", [](marrowgale::ConstructedTensor tensor, std::uint64_t n) {
        std::uint64_t seen = 0;
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
            seen += marrowgale::ViewGuard(tensor).storage().length;
        }
        const auto took = Clock::now() - start;
        if (seen == 1) throw py::value_error("never");  // keeps the loop
        return std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    });
    // The same, each guard timed alone: (total ns, slowest guard's ns).
    m.def("timed_loop", [](marrowgale::ConstructedTensor tensor, std::uint64_t n) {
        std::uint64_t seen = 0;
        Clock::duration slowest{0};
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto before = Clock::now();
            seen += marrowgale::ViewGuard(tensor).storage().length;
            slowest = std::max(slowest, Clock::now() - before);
        }
        const auto took = Clock::now() - start;
        if (seen == 1) throw py::value_error("never");
        auto ns = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        };
        return py::make_tuple(ns(took), ns(slowest));
    });
}
"""


def build(folder):
    compiler = os.environ.get("CXX") or "c++"
    source = folder / "guard_bench.cpp"
    source.write_text(SOURCE)
    target = folder / ("guard_bench" + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = [marrowgale_cpps_cmake.get_include(), pybind11.get_include()]
    includes.append(sysconfig.get_paths()["include"])
    subprocess.run(
        [compiler, "-std=c++17", "-O2", "-shared", "-fPIC", "-fvisibility=hidden"]
        + ["-I" + include for include in includes]
        + [str(source), "-o", str(target)],
        check=True,
    )
    sys.path.insert(0, str(folder))
    import guard_bench

    return guard_bench


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--guards", type=int, default=1_000_000)
    parser.add_argument("--seconds", type=float, default=3.0)
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        bench = build(Path(folder))
        saved = os.dup(1)
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        paths = [os.path.join(folder, name) for name in ("one.bin", "two.bin")]
        tensor = Tensor([1024], "guarded")
        tensor.memory_tensor(paths[0])
        try:
            alone = statistics.median(
                bench.loop(tensor, arguments.guards) / arguments.guards for _ in range(5)
            )
            stop = threading.Event()
            per_thread = []  # (guards, ns, slowest ns)
            maps = []  # each map's seconds

            def take_guards():
                guards = total = slowest = 0
                while not stop.is_set():
                    took, worst = bench.timed_loop(tensor, 1000)
                    guards, total, slowest = guards + 1000, total + took, max(slowest, worst)
                per_thread.append((guards, total, slowest))

            def remap():
                k = 0
                while not stop.is_set():
                    began = time.perf_counter()
                    tensor.memory_tensor(paths[k % 2])
                    maps.append(time.perf_counter() - began)
                    k += 1

            threads = [threading.Thread(target=take_guards) for _ in range(8)]
            threads.append(threading.Thread(target=remap))
            for thread in threads:
                thread.start()
            time.sleep(arguments.seconds)
            stop.set()
            for thread in threads:
                thread.join()
        finally:
            os.dup2(saved, 1)

    build_kind = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "with the lock"
    print(
        f"marrowgale_cpps {metadata.version('marrowgale_cpps')}, Python "
        f"{sys.version.split()[0]} {build_kind}",
        file=sys.stderr,
    )
    print(f"  alone: {alone:.1f} ns per guard (median of 5 rounds)", file=sys.stderr)
    rates = [guards / arguments.seconds for guards, _, _ in per_thread]
    slowest_guard = max(worst for _, _, worst in per_thread)
    print(
        f"  8 threads + a remapping thread, {arguments.seconds:g} s: "
        f"{statistics.median(rates) / 1e6:.2f} M guards per thread and second (median), "
        f"slowest guard {slowest_guard / 1e3:.1f} us; "
        f"{len(maps)} maps, median {statistics.median(maps) * 1e6:.0f} us, "
        f"slowest {max(maps) * 1e3:.1f} ms",
        file=sys.stderr,
    )


if __name__ == "__main__":
    main()

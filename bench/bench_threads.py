"""How map and release scale with threads, without the interpreter lock and with it.

    python bench/bench_threads.py [--python PATH ...] [--threads 1,2,4,8]
                                  [--rounds N] [--seconds S] [--folder DIR]

Each thread maps and releases a 64 MiB file of its own, again and again, with
a Tensor of its own, for S seconds; the table gives the calls per second of
all threads together (medians of the rounds) and their ratio to one thread.
Every interpreter given (default: this one) runs in processes of its own: a
free-threaded build twice, with the lock off (PYTHON_GIL=0) and forced on
(PYTHON_GIL=1), a build with the lock once. A last column runs the first
interpreter in as many processes as there are threads, one thread each: work
that shares nothing, the kernel's per-process state included, which tells how
much of the machine there is to scale into. Variants and thread counts run
interleaved, round after round, so that drift on a shared machine hits them
alike. The module must be installed in each interpreter. Needs 64 MiB free in
the folder (default: the system's temporary folder) for each thread. With
--empty, each file is emptied before each map, so that every call also
reserves its 64 MiB: work on the file alone, which the kernel does side by
side for separate files.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
FILE_BYTES = 64 * MiB


# --- in the worker process ---------------------------------------------------------


def worker(threads, seconds, folder, empty):
    """Runs one cell and writes its figures as JSON to the standard output.
    The module's reports go to descriptor 1, which is /dev/null meanwhile."""
    sys.stdout.flush()
    results = os.fdopen(os.dup(1), "w")
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    from marrowgale_cpps import Tensor

    def map_and_release(path):
        t = Tensor([FILE_BYTES // 4], "bench")
        t.memory_tensor(path)
        del t

    paths = [os.path.join(folder, f"thread-{i}.bin") for i in range(threads)]
    for path in paths:  # made at full size before timing: the cells time existing files
        map_and_release(path)
        if os.path.getsize(path) != FILE_BYTES:
            sys.exit(f"{path} was not mapped: is something else holding it?")
    start = threading.Barrier(threads)
    counts = [0] * threads
    elapsed = [0.0] * threads

    def run(index):
        path = paths[index]
        start.wait()
        began = time.perf_counter()
        end = began + seconds
        done = 0
        while time.perf_counter() < end:
            if empty:
                os.truncate(path, 0)
            map_and_release(path)
            done += 1
        elapsed[index] = time.perf_counter() - began
        counts[index] = done

    pool = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    cpu_before = time.process_time()
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    cpu = time.process_time() - cpu_before
    lock = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    figures = {
        "per_second": sum(c / e for c, e in zip(counts, elapsed, strict=True)),
        "cpu_per_call": cpu / max(1, sum(counts)),
        "lock": lock,
    }
    json.dump(figures, results)
    results.close()


# --- in the driving process ----------------------------------------------------------


def describe(python):
    """The interpreter's version and whether it is a free-threaded build."""
    probe = (
        "import json, platform, sysconfig; print(json.dumps({"
        "'version': platform.python_version(), "
        "'free_threaded': bool(sysconfig.get_config_var('Py_GIL_DISABLED'))}))"
    )
    out = subprocess.run([python, "-c", probe], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        sys.exit(f"{python} does not run: {out.stderr.strip()}")
    return json.loads(out.stdout)


def variants_of(pythons):
    """(label, python, extra environment, in processes) for each run wanted.
    With several interpreters, each is also named by the folder its bin/ is
    in. The last, the first interpreter in as many processes of one thread as
    the cell has threads, shows what the machine gives work that shares
    nothing, neither the module's state nor the kernel's (a process's
    mappings and descriptors)."""
    variants = []
    for python in pythons:
        info = describe(python)
        name = info["version"]
        if len(pythons) > 1:
            environment = os.path.dirname(os.path.dirname(os.path.abspath(python)))
            name += f" {os.path.basename(environment)}"
        if info["free_threaded"]:
            name = name.replace(info["version"], f"{info['version']}t", 1)
            variants.append((f"{name}, lock off", python, {"PYTHON_GIL": "0"}, False))
            variants.append((f"{name}, lock on", python, {"PYTHON_GIL": "1"}, False))
        else:
            variants.append((f"{name}, lock", python, {}, False))
    label, python, environment, _ = variants[0]
    variants.append((f"{label.split(',')[0]}, processes", python, environment, True))
    return variants


def run_cell(python, environment, threads, seconds, folder, in_processes, empty):
    """One cell: `threads` threads in one process, or as many processes of
    one thread each, all at once, each in a folder of its own."""
    env = dict(os.environ, **environment)
    workers = []
    for index in range(threads if in_processes else 1):
        own = os.path.join(folder, f"process-{index}")
        os.makedirs(own, exist_ok=True)
        command = [
            python,
            os.path.abspath(__file__),
            "--worker",
            "1" if in_processes else str(threads),
        ]
        command += ["--seconds", str(seconds), "--folder", own] + (["--empty"] if empty else [])
        workers.append(
            subprocess.Popen(
                command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
            )
        )
    cells = []
    for worker_process in workers:
        out, err = worker_process.communicate(timeout=seconds + 120)
        if worker_process.returncode != 0:
            sys.exit(f"{' '.join(worker_process.args)} failed:\n{err.strip()}")
        cells.append(json.loads(out))
    return {
        "per_second": sum(cell["per_second"] for cell in cells),
        "cpu_per_call": statistics.mean(cell["cpu_per_call"] for cell in cells),
        "lock": cells[0]["lock"],
    }


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            return next(
                line.split(":", 1)[1].strip() for line in info if line.startswith("model name")
            )
    except (OSError, StopIteration):
        return platform.processor() or platform.machine()


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count()


def table(variants, counts, samples, cpu, locks):
    width = max(24, *(len(label) + 2 for label, *_ in variants))
    print("\n  threads " + "".join(f"{label:>{width}}" for label, *_ in variants))
    for threads in counts:
        line = f"  {threads:>7} "
        for label, *_ in variants:
            median = statistics.median(samples[label, threads])
            base = statistics.median(samples[label, counts[0]])
            line += f"{f'{median:,.0f}/s {median / base:5.2f}x':>{width}}"
        print(line)
    print("\n  CPU time per call, all threads: a rise is time lost to contention")
    for threads in counts:
        line = f"  {threads:>7} "
        for label, *_ in variants:
            line += f"{f'{statistics.median(cpu[label, threads]) * 1e6:.1f} us':>{width}}"
        print(line)
    for label, *_ in variants:
        seen = locks[label]
        if len(seen) != 1:
            print(f"  note: {label}: the lock was {sorted(seen)} across its runs")
        elif label.endswith("lock off") and True in seen:
            print(f"  note: {label}: the module switched the lock back on at import")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "--python", action="append", help="an interpreter to run (repeat; default: this one)"
    )
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--folder", default=tempfile.gettempdir())
    parser.add_argument(
        "--empty",
        action="store_true",
        help="empty each file before each map, so that every call lengthens it (reserves 64 MiB)",
    )
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        return worker(options.worker, options.seconds, options.folder, options.empty)

    counts = [int(n) for n in options.threads.split(",")]
    variants = variants_of(options.python or [sys.executable])
    folder = tempfile.mkdtemp(prefix="bench-threads-", dir=options.folder)
    samples = {(label, n): [] for label, *_ in variants for n in counts}
    cpu = {(label, n): [] for label, *_ in variants for n in counts}
    locks = {label: set() for label, *_ in variants}
    try:
        for _ in range(options.rounds):
            for label, python, environment, in_processes in variants:
                for threads in counts:
                    cell = run_cell(
                        python,
                        environment,
                        threads,
                        options.seconds,
                        folder,
                        in_processes,
                        options.empty,
                    )
                    samples[label, threads].append(cell["per_second"])
                    cpu[label, threads].append(cell["cpu_per_call"])
                    locks[label].add(cell["lock"])
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(
        f"{cpu_name()}, {usable_cores()} usable cores, {platform.system()} {platform.release()}, "
        f"load {load:.1f} at the end"
    )
    what = "an emptied 64 MiB file, lengthened by each call" if options.empty else "a 64 MiB file"
    print(
        f"map+release of {what}, each thread its own file and Tensor: calls per second of "
        f"all threads together (median of {options.rounds} rounds of {options.seconds:g} s), "
        f"and the ratio to {counts[0]} thread{'s' if counts[0] != 1 else ''}"
    )
    table(variants, counts, samples, cpu, locks)


if __name__ == "__main__":
    main()

"""What os.fork() costs a process that holds many tensors, beside one that holds
as many plain mmap objects (Linux).

    python bench/bench_fork.py [--rounds N]

For 0, 1,000 and 10,000 one-page files held, prints the median time of the
parent's os.fork() call and the time until the child runs its first line of
Python (a byte written to a pipe), over N forks.
"""

import argparse
import mmap
import os
import resource
import statistics
import sys
import tempfile
import time

from marrowgale_cpps import Tensor


def hold_tensors(folder, count):
    held = []
    for i in range(count):
        t = Tensor([1024], "t")
        t.memory_tensor(os.path.join(folder, f"t{i}"))
        held.append(t)
    return held


def hold_mmaps(folder, count):
    held = []
    for i in range(count):
        fd = os.open(os.path.join(folder, f"m{i}"), os.O_RDWR | os.O_CREAT)
        os.ftruncate(fd, 4096)
        held.append(mmap.mmap(fd, 4096))  # keeps a descriptor of its own
        os.close(fd)
    return held


def time_forks(rounds):
    parent, child = [], []
    for _ in range(rounds):
        ready_r, ready_w = os.pipe()
        start = time.perf_counter_ns()
        pid = os.fork()
        if pid == 0:
            os.write(ready_w, b"r")
            os._exit(0)
        returned = time.perf_counter_ns()
        os.read(ready_r, 1)
        reached = time.perf_counter_ns()
        os.waitpid(pid, 0)
        os.close(ready_r)
        os.close(ready_w)
        parent.append(returned - start)
        child.append(reached - start)
    return statistics.median(parent), statistics.median(child)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=25)
    options = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 30000)), hard))
    print(f"Python {sys.version.split()[0]}, {options.rounds} forks each, medians")
    print(f"  {'held':>6} {'kind':<16} {'fork() in parent':>17} {'child reaches Python':>21}")
    saved = os.dup(1)
    for count in (0, 1000, 10000):
        for kind, hold in (("Tensor", hold_tensors), ("mmap.mmap", hold_mmaps)):
            with tempfile.TemporaryDirectory() as folder:
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, 1)  # the mapping reports
                held = hold(folder, count)
                os.dup2(saved, 1)
                os.close(devnull)
                parent, child = time_forks(options.rounds)
                del held
            print(f"  {count:>6} {kind:<16} {parent / 1e6:>14.3f} ms {child / 1e6:>18.3f} ms")


if __name__ == "__main__":
    main()

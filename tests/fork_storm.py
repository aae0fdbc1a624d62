"""Run by test_fork.py in a child interpreter: threads make and print tensors
while the main thread forks over and over; each child makes one tensor and
exits. A child still alive WAIT seconds after its fork is a hang: it is killed
and counted.

    python fork_storm.py THREADS SECONDS MAX_FORKS

Forking stops at the first hang found. Prints "forks F hung H" to stderr.
Many threads against few cores keep
pybind11's shared locks contended, so that one is often held, or handed to a
waiting thread, at the moment of a fork.
"""

import os
import signal
import sys
import threading
import time
import warnings

from marrowgale_cpps import Tensor

WAIT = 20  # seconds: a child needs milliseconds

warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads is the point
threads, seconds, max_forks = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 1)  # the reports of thousands of tensors
stop = threading.Event()


def make_tensors(k):
    while not stop.is_set():
        t = Tensor([4], f"t{k}")
        t.print()
        del t


workers = [threading.Thread(target=make_tensors, args=(k,)) for k in range(threads)]
for worker in workers:
    worker.start()

living = {}  # pid -> when forked
forks = hung = 0


def reap(block_until):
    global hung
    while living:
        for pid, forked in list(living.items()):
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                del living[pid]
            elif time.monotonic() - forked > WAIT:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                del living[pid]
                hung += 1
        if time.monotonic() >= block_until:
            return
        time.sleep(0.01)


end = time.monotonic() + seconds
try:
    while forks < max_forks and time.monotonic() < end and not hung:
        pid = os.fork()
        if pid == 0:
            signal.alarm(WAIT * 3)  # never outlives a parent that stopped waiting
            Tensor([1], "child")
            os._exit(0)
        living[pid] = time.monotonic()
        forks += 1
        if len(living) > 32:
            reap(0)
finally:
    stop.set()
    for worker in workers:
        worker.join(timeout=60)
    reap(time.monotonic() + WAIT * 2)
os.write(2, f"forks {forks} hung {hung}".encode())

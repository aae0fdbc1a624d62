"""Run by test_fork.py in a child interpreter: a daemon-like process with
descriptors 0, 1 and 2 closed, whose six threads map tensors while the program
puts its log on descriptor 1 (os.dup2). The log must stay descriptor 1.

    python daemon_scenario.py FOLDER WHEN

WHEN is when 0-2 are closed: "before-import" or "after-import". One thread maps
a file on which this process holds a write lease, so that its open waits, with
whatever the module did to the standard numbers before it, until the program
has moved its log onto 1 and given the lease up. FOLDER/verdict receives the
outcome: "ok", "no lease" (the filesystem refuses leases), or what went wrong.
"""

import fcntl
import gc
import os
import signal
import sys
import threading
import traceback

folder, when = sys.argv[1], sys.argv[2]
WAIT = 60  # seconds


def path(name):
    return os.path.join(folder, name)


def verdict(text):
    with open(path("verdict"), "w") as out:
        out.write(text)


def daemon():
    # The leased open waits attached to the interpreter: a collection's pause
    # would wait for it too, until the kernel broke the lease (45 s).
    gc.disable()
    # The program's own descriptors are made first, above 2.
    with open(path("leased.bin"), "wb") as leased:
        leased.write(bytes(16))
    holder = os.open(path("leased.bin"), os.O_RDONLY)
    log = os.open(path("log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    if when == "before-import":
        for fd in (0, 1, 2):
            os.close(fd)
    from marrowgale_cpps import Tensor

    if when == "after-import":
        for fd in (0, 1, 2):
            os.close(fd)
    # The lease's break is announced by SIGIO, taken here by sigtimedwait; the
    # threads inherit the mask.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGIO})
    try:
        fcntl.fcntl(holder, fcntl.F_SETLEASE, fcntl.F_WRLCK)
    except OSError:
        return "no lease"

    def maps(k, rounds):
        t = Tensor([4], f"t{k}")
        for _ in range(rounds):
            t.memory_tensor(path(f"own{k}.bin"))

    workers = [threading.Thread(target=maps, args=(k, 200)) for k in range(5)]
    workers.append(
        threading.Thread(target=lambda: Tensor([4], "leased").memory_tensor(path("leased.bin")))
    )
    for worker in workers:
        worker.start()
    if signal.sigtimedwait({signal.SIGIO}, WAIT) is None:
        return "the leased file's open never began"
    os.dup2(log, 1)  # while that open waits
    fcntl.fcntl(holder, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    for worker in workers:
        worker.join(timeout=WAIT)
        if worker.is_alive():
            return "a map still runs"
    try:
        one, mine = os.fstat(1), os.fstat(log)
    except OSError as error:
        return f"descriptor 1 lost: {error}"
    if (one.st_dev, one.st_ino) != (mine.st_dev, mine.st_ino):
        return "descriptor 1 is not the log"
    print("after the maps", flush=True)
    Tensor([1], "reported").print()
    return "ok"


try:
    verdict(daemon())
except BaseException:
    verdict(traceback.format_exc())

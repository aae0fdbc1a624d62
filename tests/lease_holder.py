"""Run by fork_in_open_scenario.py: holds a lease on a file, so that the
tensor's open of it waits, and gives the lease up once a fork of the
scenario's process waits for that open to return.

    python -m lease_holder FILE PID

For each line read, it takes a read lease on FILE and answers "leased" (or
"no lease: ..." where the filesystem grants none, and ends). When the lease's
break says that an open waits, it waits until a thread of PID that was not
there at the lease sleeps: the timer's thread that called fork(), whose fork
handler waits for the open's call to return. It then gives the lease up and
answers "released". After WAIT seconds it gives the lease up anyway, and the
scenario sees that no fork landed.
"""

import fcntl
import os
import signal
import sys
import time

WAIT = 10  # seconds; a sound run needs the timer's delay and a few milliseconds

path, pid = sys.argv[1], sys.argv[2]
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGIO})  # the break, taken below


def threads():
    return set(os.listdir(f"/proc/{pid}/task"))


def sleeping(tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "S"
    except OSError:  # it ended
        return False


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


for _ in sys.stdin:
    holder = os.open(path, os.O_RDONLY)
    try:
        fcntl.fcntl(holder, fcntl.F_SETLEASE, fcntl.F_RDLCK)
    except OSError as error:
        answer(f"no lease: {error}")
        break
    before = threads()
    answer("leased")
    end = time.monotonic() + WAIT
    if signal.sigtimedwait({signal.SIGIO}, WAIT) is not None:
        while time.monotonic() < end and not any(map(sleeping, threads() - before)):
            time.sleep(0.001)
    os.close(holder)
    answer("released")

"""Run by test_fork.py in a child interpreter: threads outside Python fork
with libc's fork() (a one-shot timer's SIGEV_THREAD calls it, armed again
once its child is seen, at most MAX_FORKS times) while the main thread maps
and drops tensors of one file. Neither os.fork()
nor a fork from a Python thread could land inside a call: the one waits for
the other threads' calls to return, and the other waits for the interpreter
lock, which the module holds through its calls on builds with it. A fork
handler registered before the module's makes each child stop in it for good,
before the module's handler closes the child's copies of descriptors: the
children hold those copies until they are killed at the end.

    python fork_in_open_scenario.py FILE SECONDS

After each drop, the file must be free at once. A fork that landed between the
file's open and its view gave a child a copy of the descriptor, and with it
the lock; the module keeps its own descriptor then, and unlocks it at the
release, which frees the file for every copy. Prints "rounds R landed L
held H forks F" to stderr: L is how many children hold a copy of the
tensor's descriptor, H how many drops left the file locked.
"""

import ctypes
import fcntl
import os
import signal
import sys
import time

MAX_FORKS = 60  # each paused child keeps its page tables: 9 MB under ASan
path, seconds = sys.argv[1], float(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
pause = ctypes.cast(libc.pause, ctypes.c_void_p)
# The child handler goes first: handlers run in the order of registration,
# and the module registers its own on its first call. glibc exports only
# __register_atfork (pthread_atfork is a static wrapper of it).
if hasattr(libc, "pthread_atfork"):
    register, arguments = libc.pthread_atfork, (None, None, pause)
else:
    register, arguments = libc.__register_atfork, (None, None, pause, None)
register.argtypes = [ctypes.c_void_p] * len(arguments)
assert register(*arguments) == 0
libc.timer_settime.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
libc.timer_delete.argtypes = [ctypes.c_void_p]

from marrowgale_cpps import Tensor  # noqa: E402

devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 1)  # the reports


class SignalEvent(ctypes.Structure):  # struct sigevent, for SIGEV_THREAD
    _fields_ = [
        ("value", ctypes.c_void_p),
        ("signal", ctypes.c_int),
        ("notify", ctypes.c_int),
        ("function", ctypes.c_void_p),
        ("attributes", ctypes.c_void_p),
        ("padding", ctypes.c_char * 32),
    ]


class TimeSpec(ctypes.Structure):
    _fields_ = [("seconds", ctypes.c_long), ("nanoseconds", ctypes.c_long)]


class TimerSpec(ctypes.Structure):
    _fields_ = [("interval", TimeSpec), ("first", TimeSpec)]


SIGEV_THREAD, CLOCK_MONOTONIC = 2, 1
fork = ctypes.cast(libc.fork, ctypes.c_void_p)  # its result, the child, is found in /proc
timer = ctypes.c_void_p()
assert (
    libc.timer_create(
        CLOCK_MONOTONIC, ctypes.byref(SignalEvent(None, 0, SIGEV_THREAD, fork)), ctypes.byref(timer)
    )
    == 0
)
armed = 0


def arm():
    """One fork, 1 to 3 ms from now: at varied points of the loop below."""
    global armed
    once = TimerSpec(TimeSpec(), TimeSpec(0, 1_000_000 + armed % 7 * 300_000))
    assert libc.timer_settime(timer, 0, ctypes.byref(once), None) == 0
    armed += 1


me = os.getpid()


def children():
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if parent == me:
                found.append(int(entry))
    return found


def holds_the_tensors_descriptor(pid):
    # The module opens the file for reading and writing; the checks below
    # open it read-only.
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.readlink(f"/proc/{pid}/fd/{fd}") != path:
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                fields = dict(line.split(":", 1) for line in info)
            if int(fields["flags"], 8) & os.O_ACCMODE == os.O_RDWR:
                return True
    except FileNotFoundError:
        pass
    return False


rounds = held = landed = 0
seen = set()
end = time.monotonic() + seconds
next_look = 0
try:
    while time.monotonic() < end and not held and landed < 5:
        t = Tensor([1024], "t")
        t.memory_tensor(path)
        del t
        probe = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Unlocked before it is closed, for a child that holds a copy.
            fcntl.flock(probe, fcntl.LOCK_UN)
        except BlockingIOError:
            held += 1
        os.close(probe)
        rounds += 1
        if time.monotonic() >= next_look:  # every 10 ms, since /proc is slow to read
            next_look = time.monotonic() + 0.01
            new = set(children()) - seen
            landed += sum(map(holds_the_tensors_descriptor, new))
            seen |= new
            if len(seen) >= armed < MAX_FORKS:
                arm()
finally:
    libc.timer_delete(timer)
    for _ in range(5):  # and a fork of the last arming that was under way
        time.sleep(0.1)
        for pid in children():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
os.write(2, f"rounds {rounds} landed {landed} held {held} forks {len(seen)}".encode())

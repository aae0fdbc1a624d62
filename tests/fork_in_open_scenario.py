"""Run by test_fork.py in a child interpreter: a fork lands between the open of
a tensor's file and its view, and the file must be free once the tensor is
released.

    python fork_in_open_scenario.py FILE

lease_holder.py, a process of its own, holds a lease on the file, so that the
tensor's open waits in the kernel, inside the module's call. Meanwhile a
one-shot timer's thread (SIGEV_THREAD) calls libc's fork(). It is a thread
outside Python: neither os.fork() nor a fork from a Python thread could land
inside a call (the one waits for the other threads' calls to return, the
other for the interpreter lock, which the module holds through its calls on
builds with one). The module's fork handler waits until the open's call has
returned; the lease holder gives the lease up once that thread sleeps there,
so the fork lands after the open and before the view. A fork handler
registered before the module's makes each child stop in it for good, before
the module's handler closes the child's copies of descriptors: the child
holds a copy of the tensor's descriptor, and with it the lock, until it is
killed. The module keeps its own descriptor then, and unlocks it at the
release, which frees the file for every copy.

A fork that came before the open (the main thread was held up for longer
than the timer's delay) lands nowhere useful: the attempt is made again with
a longer delay, up to ATTEMPTS times. Prints "attempts A landed L held H" to
stderr: L is 1 when the last attempt's child held a copy of the tensor's
descriptor, H 1 when the file was still locked after the release; or "no
lease" where the file's filesystem grants none.
"""

import ctypes
import fcntl
import os
import select
import signal
import subprocess
import sys
import time

ATTEMPTS = 4
FIRST_DELAY = 0.02  # seconds, the timer's; four times longer at each attempt
WAIT = 60  # seconds, for the lease holder's answers and for the fork's child
path = sys.argv[1]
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


def arm(delay):
    """One fork, `delay` seconds from now."""
    once = TimerSpec(TimeSpec(), TimeSpec(int(delay), int(delay % 1 * 1e9)))
    assert libc.timer_settime(timer, 0, ctypes.byref(once), None) == 0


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
            if parent == me and int(entry) != holder.pid:
                found.append(int(entry))
    return found


def holds_the_tensors_descriptor(pid):
    # The module opens the file for reading and writing; the lease holder and
    # the check below open it read-only.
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


def locked():
    probe = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # Unlocked before it is closed, for a child that holds a copy.
        fcntl.flock(probe, fcntl.LOCK_UN)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(probe)


def ask(request):
    holder.stdin.write(request.encode() + b"\n")
    holder.stdin.flush()


def answer():
    ready, _, _ = select.select([holder.stdout], [], [], WAIT)
    assert ready, "the lease holder did not answer"
    return holder.stdout.readline().decode().strip()


def the_forks_child():
    end = time.monotonic() + WAIT
    while not (found := children()):
        assert time.monotonic() < end, "the timer's fork made no child"
        time.sleep(0.01)
    return found


def kill(pids):
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    end = time.monotonic() + WAIT
    for pid in pids:
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            assert time.monotonic() < end, f"child {pid} outlived SIGKILL"
            time.sleep(0.01)


with open(path, "wb") as file:
    file.write(bytes(4096))  # the lease holder opens it
holder = subprocess.Popen(
    [sys.executable, "-m", "lease_holder", path, str(me)],
    stdin=subprocess.PIPE,
    stdout=subprocess.PIPE,
)
attempts = landed = held = 0
try:
    while attempts < ATTEMPTS and not landed:
        ask("lease")
        if (leased := answer()) != "leased":
            os.write(2, leased.encode())  # the filesystem grants none
            sys.exit(0)
        arm(FIRST_DELAY * 4**attempts)
        attempts += 1
        t = Tensor([1024], "t")
        t.memory_tensor(path)  # its open waits for the lease
        assert answer() == "released"
        del t
        held = int(locked())
        found = the_forks_child()
        landed = int(any(map(holds_the_tensors_descriptor, found)))
        kill(found)
finally:
    libc.timer_delete(timer)
    # The children hold copies of the lease holder's input: it ends once they do.
    kill(children())
    holder.stdin.close()
    holder.wait(timeout=WAIT)
os.write(2, f"attempts {attempts} landed {landed} held {held}".encode())

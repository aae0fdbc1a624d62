"""Run by test_fork.py in a child interpreter: a second thread forks with
libc's fork() (which, unlike os.fork(), does not wait for the other threads'
calls to return) while the main thread maps and drops tensors of one file.
A fork handler registered before the module's makes each child stop in it for
good, before the module's handler closes the child's copies of descriptors:
the children hold those copies until they are killed at the end.

    python fork_in_open_scenario.py FILE SECONDS

After each drop, the file must be free at once. A fork that landed between the
file's open and its view gave a child a copy of the descriptor, and with it
the lock; the module keeps its own descriptor then, and unlocks it at the
release, which frees the file for every copy. Prints "rounds R landed L
held H" to stderr: L is how many children hold a copy of the tensor's
descriptor, H how many drops left the file locked.
"""

import ctypes
import fcntl
import os
import signal
import sys
import threading
import time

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

from marrowgale_cpps import Tensor  # noqa: E402

devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 1)  # the reports
children = []
stop = threading.Event()


def fork_again_and_again():
    while not stop.is_set() and len(children) < 300:
        pid = libc.fork()  # returns only in the parent: the child stops in pause()
        if pid > 0:
            children.append(pid)
        time.sleep(0.003)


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


forker = threading.Thread(target=fork_again_and_again)
forker.start()
rounds = held = landed = seen = 0
end = time.monotonic() + seconds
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
        forked = len(children)
        landed += sum(map(holds_the_tensors_descriptor, children[seen:forked]))
        seen = forked
finally:
    stop.set()
    forker.join(timeout=60)
    for pid in children:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
os.write(2, f"rounds {rounds} landed {landed} held {held} forks {len(children)}".encode())

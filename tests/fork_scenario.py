"""Run by test_fork.py in a child interpreter: the parent maps a file and forks;
the child reports over a pipe whether it holds anything of the parent's file,
then acts; the parent then checks its hold.

    python fork_scenario.py HELD OWN ACTION CHECK

ACTION, what the child does: "lives" (nothing), "drops" (deletes its copy of
the parent's tensor), "maps-own" (maps and releases a file of its own, and
tries the parent's). CHECK, what the parent shows: "freed-at-once" (its
release frees the file while the child lives), "outlives-child" (the file
stays held after the child ends, until the parent releases it).
"""

import os
import signal
import sys

from marrowgale_cpps import Tensor
from proc_probe import holds

held, own, action, check = sys.argv[1:]


def child_problems(parent_tensor):
    problems = []
    if holds(held) != (False, False):
        problems.append(f"inherited {holds(held)}")
    if action == "maps-own":
        mine = Tensor([1024], "child")
        mine.memory_tensor(own)
        del parent_tensor  # the stale copy: must leave mine mapped
        if not holds(own)[1]:  # its view (a descriptor is closed once the view holds the file)
            problems.append(f"own file lost {holds(own)}")
        del mine
        if holds(own) != (False, False):
            problems.append(f"own file kept {holds(own)}")
        Tensor([1024], "again").memory_tensor(held)  # held by the parent: maps nothing
    elif action == "drops":
        del parent_tensor
    return "; ".join(problems) or "ok"


t = Tensor([1024], "parent")
t.memory_tensor(held)
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # never outlives a parent that stopped waiting
    os.close(ready_r)
    os.close(go_w)
    os.write(ready_w, child_problems(t).encode())
    os.read(go_r, 1)
    os._exit(0)

os.close(ready_w)
os.close(go_r)
print("child:", os.read(ready_r, 200).decode(), flush=True)
if check == "freed-at-once":
    del t
    Tensor([2], "after").memory_tensor(held)  # maps while the child lives
    os.write(go_w, b"g")
    os.waitpid(pid, 0)
else:
    os.write(go_w, b"g")
    os.waitpid(pid, 0)
    Tensor([2], "during").memory_tensor(held)  # still held: maps nothing
    del t
    Tensor([2], "after").memory_tensor(held)

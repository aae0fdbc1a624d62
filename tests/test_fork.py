"""A forked child holds nothing of its parent's tensors, and no kept descriptor is
0, 1 or 2. Each case runs in a child interpreter, so that a hang or a crash
fails only its own test."""

import pytest

from helpers import linux_only, mapped_report, name_report, run_python

pytestmark = linux_only

# Runs in the child interpreter: the parent maps a file, forks, and the child
# reports over a pipe whether it holds anything of the file, then performs its
# action and ends as the row says.
FORK_SCENARIO = """
import os, signal, sys
from marrowgale_cpps import Tensor

held, own, action, check = sys.argv[1:]

def holds(path):
    fds = os.listdir("/proc/self/fd")
    targets = set()
    for fd in fds:
        try:
            targets.add(os.readlink(f"/proc/self/fd/{fd}"))
        except FileNotFoundError:
            pass
    with open("/proc/self/maps") as maps:
        mapped = any(line.rstrip("\\n").endswith(path) for line in maps)
    return path in targets, mapped

t = Tensor([1024], "parent")
t.memory_tensor(held)
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(ready_r); os.close(go_w)
    problems = []
    if holds(held) != (False, False):
        problems.append(f"inherited {holds(held)}")
    if action == "maps and releases its own file":
        mine = Tensor([1024], "child")
        mine.memory_tensor(own)
        del t                          # the stale copy: must leave mine mapped
        if holds(own) != (True, True):
            problems.append(f"own file lost {holds(own)}")
        del mine
        if holds(own) != (False, False):
            problems.append(f"own file kept {holds(own)}")
        again = Tensor([1024], "again")
        again.memory_tensor(held)      # held by the parent: maps nothing
        del again
    elif action == "del then exit":
        del t
    os.write(ready_w, ("; ".join(problems) or "ok").encode())
    os.read(go_r, 1)
    if action == "os._exit":
        os._exit(0)
    if action == "killed by a signal":
        os.kill(os.getpid(), signal.SIGKILL)
    sys.exit(0)

os.close(ready_w); os.close(go_r)
print("child:", os.read(ready_r, 200).decode(), flush=True)
if check == "freed at once":
    del t
    Tensor([2], "after").memory_tensor(held)   # maps while the child lives
    os.write(go_w, b"g")
    os.waitpid(pid, 0)
else:
    os.write(go_w, b"g")
    os.waitpid(pid, 0)
    Tensor([2], "during").memory_tensor(held)  # still held: maps nothing
    print("parent still maps it:", holds(held)[1], flush=True)
    del t
    Tensor([2], "after").memory_tensor(held)
"""

LIVING = ["lives on", "del then exit", "maps and releases its own file"]
ENDING = ["os._exit", "killed by a signal"]  # how they end matters only to the hold


@pytest.mark.parametrize(
    "action, check",
    [(action, "freed at once") for action in LIVING]
    + [(action, "outlives the child") for action in LIVING + ENDING],
)
def test_a_forked_child_holds_nothing_of_the_parent(tmp_path, action, check):
    held, own = tmp_path / "held.bin", tmp_path / "own.bin"
    result = run_python(FORK_SCENARIO, held, own, action, check)
    assert result.returncode == 0, result.stderr
    report = mapped_report(bytes(held))
    child_reports = mapped_report(bytes(own)) if action.startswith("maps") else b""
    if check == "freed at once":
        expected = report + child_reports + b"child: ok\n" + report
    else:
        expected = report + child_reports + b"child: ok\nparent still maps it: True\n" + report
    assert result.stdout == expected


def test_a_fork_pool_leaves_the_file_to_its_owner(tmp_path):
    held = tmp_path / "held.bin"
    result = run_python(
        """
        import multiprocessing, os, sys
        from marrowgale_cpps import Tensor

        def descriptors(_):
            fds = os.listdir("/proc/self/fd")
            return [os.readlink(f"/proc/self/fd/{fd}") for fd in fds
                    if os.path.exists(f"/proc/self/fd/{fd}")]

        if __name__ == "__main__":
            t = Tensor([4], "w")
            t.memory_tensor(sys.argv[1])
            with multiprocessing.get_context("fork").Pool(2) as pool:
                seen = pool.map(descriptors, range(4))
                print("workers hold it:", any(sys.argv[1] in fds for fds in seen), flush=True)
                del t
                Tensor([4], "next").memory_tensor(sys.argv[1])  # the workers still live
        """,
        held,
    )
    assert result.returncode == 0, result.stderr
    report = mapped_report(bytes(held))
    assert result.stdout == report + b"workers hold it: False\n" + report


@pytest.mark.parametrize("closed", [0, 1, 2])
def test_no_kept_descriptor_is_a_standard_stream(tmp_path, closed):
    # With a standard descriptor closed, the file's open would get that number;
    # the reports (descriptor 1) or Python's errors (2) would then be written
    # into the tensor's bytes.
    path = tmp_path / "vault.bin"
    path.write_bytes(bytes(range(16)))
    result = run_python(
        """
        import os, sys
        from marrowgale_cpps import Tensor
        closed = int(sys.argv[2])
        os.close(closed)
        t = Tensor([4], "w")
        t.memory_tensor(sys.argv[1])
        t.print()
        t.memory_tensor(sys.argv[1])
        try:
            os.fstat(closed)
            still_closed = False
        except OSError:
            still_closed = True
        os.write(2 if closed == 1 else 1, f"still closed: {still_closed}".encode())
        """,
        path,
        closed,
    )
    assert result.returncode == 0
    assert path.read_bytes() == bytes(range(16))
    if closed == 1:  # the reports are dropped
        assert (result.stdout, result.stderr) == (b"", b"still closed: True")
    else:
        report = mapped_report(bytes(path))
        assert result.stdout == report + name_report(b"w") + report + b"still closed: True"

"""A forked child holds nothing of its parent's tensors, and no kept descriptor is
0, 1 or 2. Each case runs in a child interpreter, so that a hang or a crash
fails only its own test."""

import pathlib

import pytest

from helpers import (
    FREE_THREADED,
    MAPPED_PREFIX,
    mapped_report,
    name_report,
    needs_linux,
    run_python,
    skip_without,
)

pytestmark = needs_linux("fork, /proc")

SCENARIO = pathlib.Path(__file__).with_name("fork_scenario.py")
STORM = pathlib.Path(__file__).with_name("fork_storm.py")
DAEMON = pathlib.Path(__file__).with_name("daemon_scenario.py")
FORK_IN_OPEN = pathlib.Path(__file__).with_name("fork_in_open_scenario.py")


@pytest.mark.parametrize("check", ["freed-at-once", "outlives-child"])
@pytest.mark.parametrize("action", ["lives", "drops", "maps-own"])
def test_a_forked_child_holds_nothing_of_the_parent(tmp_path, action, check):
    skip_without("dontfork")
    held, own = tmp_path / "held.bin", tmp_path / "own.bin"
    result = run_python(SCENARIO.read_text(), held, own, action, check)
    assert result.returncode == 0, result.stderr
    report = mapped_report(bytes(held))
    child_reports = mapped_report(bytes(own)) if action == "maps-own" else b""
    assert result.stdout == report + child_reports + b"child: ok\n" + report


def test_a_child_maps_and_drops_beside_its_inherited_tensors(tmp_path):
    skip_without("top-down")
    # Fast where the fork handlers are missing: the inherited tensors would
    # then count as the child's own, and dropping them would unmap a view the
    # child made over the parent's address, or unlock the parent's file.
    result = run_python(
        """
        import os, sys
        from marrowgale_cpps import Tensor
        from proc_probe import address_ranges, holds, map_over, place_with_room_below

        folder = sys.argv[1]
        MiB = 1 << 20

        def path(name):
            return os.path.join(folder, name)

        def mapped(name, shape):
            tensor = Tensor(shape, name)
            tensor.memory_tensor(path(name))
            return tensor, path(name)

        # A 4 MiB view with room below it, and a file held by its descriptor
        # (too big to map).
        viewed, start, others = place_with_room_below(
            lambda i: mapped(f"parent-{i}.bin", [MiB]), 12 * MiB
        )
        by_descriptor = Tensor([-1], "open only")
        by_descriptor.memory_tensor(path("open-only.bin"))
        pid = os.fork()
        if pid == 0:
            problems = []
            # 8 MiB views of the child's own, until one lies over the parent's
            # view, starting below it.
            over = map_over(lambda i: mapped(f"over-{i}.bin", [2 * MiB]), start)
            # 4 MiB views, which may land at the parents' addresses.
            same = [mapped(f"same-{i}.bin", [MiB]) for i in range(4)]
            del viewed, others, by_descriptor
            for _, own in over + same:
                length = sum(e - s for s, e in address_ranges(own))
                if length != os.path.getsize(own):
                    problems.append(f"{own}: {length} bytes mapped")
            if holds(path("open-only.bin"))[0]:
                problems.append("a descriptor of the parent's file")
            Tensor([1], "probe").memory_tensor(path("open-only.bin"))  # held: maps nothing
            last = over[-1][1]
            del over, same
            again = Tensor([2 * MiB], "again")
            again.memory_tensor(last)
            if not holds(last)[1]:
                problems.append("its own file not mapped again")
            os.write(1, ("child: " + ("; ".join(problems) or "ok") + "\\n").encode())
            os._exit(0)
        os.write(1, b"status %d\\n" % os.waitpid(pid, 0)[1])
        Tensor([1], "probe").memory_tensor(path("open-only.bin"))  # still held: maps nothing
        """,
        tmp_path,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [line for line in lines if not line.startswith(MAPPED_PREFIX)] == [
        b"child: ok",
        b"status 0",
    ]
    probe = mapped_report(bytes(tmp_path / "open-only.bin")).rstrip(b"\n")
    assert probe not in lines, "the parent's hold was lost"


def test_a_fork_pool_leaves_the_file_to_its_owner(tmp_path):
    skip_without("dontfork")
    held = tmp_path / "held.bin"
    result = run_python(
        """
        import multiprocessing, sys
        from marrowgale_cpps import Tensor
        from proc_probe import descriptor_targets

        def descriptors(_):
            return descriptor_targets()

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


@pytest.mark.parametrize("when", ["before-import", "after-import"])
@pytest.mark.parametrize("closed", [0, 1, 2])
def test_no_kept_descriptor_is_a_standard_stream(tmp_path, closed, when):
    # With a standard descriptor closed, the file's open would get that number;
    # the reports (descriptor 1) or Python's errors (2) would then be written
    # into the tensor's bytes. The number is given /dev/null (at import, or by
    # the first open after it was closed) and keeps it. The rest is tested
    # natively only (tests/native/core_test.cpp, run by .ci/run): "closed
    # descriptor N never holds the file" (a thread writing meanwhile), "limit
    # L, descriptor N closed" (limits below 3) and "O_PATH at descriptor N".
    path = tmp_path / "vault.bin"
    path.write_bytes(bytes(range(16)))
    result = run_python(
        """
        import os, sys
        closed, when = int(sys.argv[2]), sys.argv[3]
        if when == "before-import":
            os.close(closed)
        from marrowgale_cpps import Tensor
        if when == "after-import":
            os.close(closed)
        t = Tensor([4], "w")
        t.memory_tensor(sys.argv[1])
        t.print()
        t.memory_tensor(sys.argv[1])
        filled = os.path.samestat(os.fstat(closed), os.stat(os.devnull))
        os.write(2 if closed == 1 else 1, f"holds /dev/null: {filled}".encode())
        """,
        path,
        closed,
        when,
    )
    assert result.returncode == 0
    assert path.read_bytes() == bytes(range(16))
    if closed == 1:  # the reports are dropped
        assert (result.stdout, result.stderr) == (b"", b"holds /dev/null: True")
    else:
        report = mapped_report(bytes(path))
        assert result.stdout == report + name_report(b"w") + report + b"holds /dev/null: True"


@pytest.mark.parametrize("others", [0, 1000])
@pytest.mark.parametrize("hold", ["view", "no view"])
def test_a_release_right_after_fork_frees_the_file_at_once(tmp_path, hold, others):
    if hold == "view":
        skip_without("dontfork")
    # The child closes its copy of a descriptor only when its fork handler
    # runs, which may be after the parent has released. A tensor whose size
    # cannot be mapped holds its file without a view, by a descriptor; other
    # tensors held the same way make the child's handler slower.
    result = run_python(
        """
        import os, resource, sys
        from marrowgale_cpps import Tensor
        from proc_probe import holds

        folder, hold, others = sys.argv[1], sys.argv[2], int(sys.argv[3])
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        others = min(others, hard - 256)  # each may keep a descriptor
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, others + 256)), hard))
        shape = [1024] if hold == "view" else [-1]
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)  # the reports; success is read from /proc
        kept = []
        for i in range(others):
            kept.append(Tensor(shape, "other"))
            kept[-1].memory_tensor(os.path.join(folder, f"other-{i}"))
        path = os.path.join(folder, "held.bin")
        failures = 0
        for _ in range(300):
            t = Tensor(shape, "t")
            t.memory_tensor(path)
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            del t
            probe = Tensor([1024], "probe")
            probe.memory_tensor(path)  # at once: the child may not have run yet
            failures += not holds(path)[1]
            del probe
            os.waitpid(pid, 0)
        os.write(2, f"failures: {failures}".encode())
        """,
        tmp_path,
        hold,
        others,
    )
    assert result.stderr == b"failures: 0"


def test_children_forked_while_threads_make_tensors_all_make_their_own(tmp_path):
    # On a free-threaded build, pybind11's shared locks are contended here,
    # and one held or handed to a parked thread at a fork used to stay locked
    # in the child: its Tensor() waited for ever (hundreds in 7000 forks).
    result = run_python(STORM.read_text(), 16, 15, 6000, timeout=240)
    assert result.returncode == 0, result.stderr
    forks, hung = map(int, result.stderr.split()[1::2])
    assert (hung, forks > 0) == (0, True), result.stderr


@pytest.mark.skipif(
    not FREE_THREADED,
    reason="with the interpreter lock, which the module holds through its open, "
    "Python's os.dup2 cannot run while the open waits",
)
@pytest.mark.parametrize("when", ["before-import", "after-import"])
def test_a_log_put_on_a_closed_standard_number_during_maps_stays_the_programs(tmp_path, when):
    # A daemon with 0-2 closed moves its log onto 1 while its threads map,
    # here exactly while one open waits (a lease): the module used to close
    # the numbers it had filled once the open was done, and so the log.
    result = run_python(DAEMON.read_text(), tmp_path, when, timeout=180)
    verdict = (tmp_path / "verdict").read_text()
    if verdict == "no lease":
        pytest.skip("the filesystem of the test's folder grants no leases")
    assert (verdict, result.returncode) == ("ok", 0)
    # The maps that ended after the move reported there too.
    log = (tmp_path / "log").read_bytes()
    assert log.endswith(b"after the maps\n" + name_report(b"reported")), log[-300:]


def test_a_fork_between_the_open_and_the_view_leaves_the_release_free_for_every_copy(tmp_path):
    # A child forked between the open and the view holds a copy of the
    # descriptor, and with it the lock, until it closes it: the tensor must
    # then keep its descriptor and unlock it at the release. Closed at the
    # view instead, the file stayed locked after the release.
    skip_without("dontfork")
    result = run_python(FORK_IN_OPEN.read_text(), tmp_path / "held.bin", timeout=180)
    assert result.returncode == 0, result.stderr
    if result.stderr.startswith(b"no lease"):
        pytest.skip("the filesystem of the test's folder grants no leases")
    fields = result.stderr.decode().split()
    counts = dict(zip(fields[::2], map(int, fields[1::2]), strict=True))
    assert counts["held"] == 0, result.stderr
    assert counts["landed"] == 1, result.stderr  # the fork did land in the window

"""A forked child holds nothing of its parent's tensors, and no kept descriptor is
0, 1 or 2. Each case runs in a child interpreter, so that a hang or a crash
fails only its own test."""

import pathlib

import pytest

from helpers import (
    FREE_THREADED,
    MAPPED_PREFIX,
    build_pybind11_extension,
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

# Another pybind11 module, sharing pybind11's internals with marrowgale_cpps:
# a translator that runs Python code (`__main__.translate()`), and, on
# free-threaded builds, a thread that holds every lock of the internals.
LOCKS = r"""
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace py = pybind11;

struct Raised : std::exception {};

#ifdef Py_GIL_DISABLED
std::vector<std::pair<std::string, py::detail::pymutex*>> internals_locks() {
    auto& internals = py::detail::get_internals();
    std::vector<std::pair<std::string, py::detail::pymutex*>> locks{
        {"registry", &internals.mutex}, {"translators", &internals.exception_translator_mutex}};
    for (std::size_t shard = 0; shard <= internals.instance_shards_mask; ++shard) {
        auto& lock = internals.instance_shards[shard].mutex;
        locks.emplace_back("shard " + std::to_string(shard), &lock);
    }
    return locks;
}
#endif

PYBIND11_MODULE(pybind11_locks, m, py::mod_gil_not_used()) {
    m.def("raise_native", [] { throw Raised(); });
    m.def("translate_with_python", [] {
        py::register_exception_translator([](std::exception_ptr raised) {
            try {
                if (raised) std::rethrow_exception(raised);
            } catch (const Raised&) {
                py::module_::import("__main__").attr("translate")();
                py::set_error(PyExc_ValueError, "translated");
            }
        });
    });
#ifdef Py_GIL_DISABLED
    // Each lock's name and the address of its state byte (PyMutex's first).
    m.def("lock_addresses", [] {
        std::vector<std::pair<std::string, std::uintptr_t>> addresses;
        for (auto& [name, lock] : internals_locks()) {
            addresses.emplace_back(name, reinterpret_cast<std::uintptr_t>(lock));
        }
        return addresses;
    });
    // A thread outside Python takes every lock, and releases them once a byte
    // arrives on `release`; returns when all are held.
    m.def("hold_all", [](int release) {
        int held[2];
        if (::pipe(held) != 0) throw std::runtime_error("pipe");
        std::thread([release, held_write = held[1]] {
            auto locks = internals_locks();
            for (auto& entry : locks) entry.second->lock();
            char byte = 'h';
            (void)!::write(held_write, &byte, 1);
            (void)!::read(release, &byte, 1);
            for (auto& entry : locks) entry.second->unlock();
        }).detach();
        char byte;
        bool ok = ::read(held[0], &byte, 1) == 1;
        ::close(held[0]);
        ::close(held[1]);
        if (!ok) throw std::runtime_error("the holder did not start");
    });
#endif
}
"""


@pytest.fixture(scope="module")
def locks_extension(tmp_path_factory):
    return build_pybind11_extension(tmp_path_factory, "pybind11_locks", LOCKS)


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


@pytest.mark.parametrize("closed", [0, 1, 2])
def test_a_program_run_after_a_fill_finds_the_number_as_left(tmp_path, closed):
    # The /dev/null that fills a closed standard number is the module's: a
    # program that the process runs finds the number closed, as the process
    # left it.
    result = run_python(
        """
        import os, subprocess, sys
        from marrowgale_cpps import Tensor
        closed = int(sys.argv[2])
        os.close(closed)
        Tensor([4], "w").memory_tensor(sys.argv[1])
        filled = os.path.samestat(os.fstat(closed), os.stat(os.devnull))
        probe = "import os, sys\\ntry: os.fstat(int(sys.argv[1]))\\nexcept OSError: sys.exit(3)"
        ran = subprocess.run([sys.executable, "-c", probe, str(closed)], timeout=60)
        said = f"filled {filled}, program exit {ran.returncode}"
        os.write(2 if closed == 1 else 1, said.encode())
        """,
        tmp_path / "vault.bin",
        closed,
    )
    assert result.returncode == 0, result.stderr
    said = result.stderr if closed == 1 else result.stdout[-len("filled True, program exit 3") :]
    assert said == b"filled True, program exit 3"


@pytest.mark.skipif(
    not FREE_THREADED,
    reason="with the interpreter lock, which the module holds through its open, "
    "Python's os.dup2 cannot run between the open and what follows it",
)
def test_a_log_moved_onto_1_in_two_steps_while_threads_map_stays_the_programs(tmp_path):
    # The program puts its log on 1 by close(1), then dup2(log, 1), over and
    # over, while 8 threads map. An open of the module may take 1 in between;
    # the dup2 then replaces it, so the module must never close or use that
    # number: it used to close it, and so, often, the log. The dup2 fails
    # with EBUSY when it meets an open that is taking the number, as it would
    # beside any open() in any thread: retried.
    result = run_python(
        """
        import errno, os, sys, threading, time
        from marrowgale_cpps import Tensor
        folder = sys.argv[1]
        log = os.open(os.path.join(folder, "log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        logged = os.fstat(log)
        os.dup2(log, 1)
        stop = threading.Event()

        def map_files(k):
            while not stop.is_set():
                for i in range(4):
                    Tensor([4], "w").memory_tensor(os.path.join(folder, f"{k}-{i}.bin"))

        mappers = [threading.Thread(target=map_files, args=(k,)) for k in range(8)]
        for mapper in mappers:
            mapper.start()
        moves = lost = busy = 0
        end = time.monotonic() + 10
        while moves < 300_000 and time.monotonic() < end and not lost:
            try:
                os.close(1)
            except OSError:  # already closed, by another
                lost += 1
            while True:
                try:
                    os.dup2(log, 1)
                    break
                except OSError as error:
                    if error.errno != errno.EBUSY:
                        raise
                    busy += 1
            moves += 1
            try:
                lost += not os.path.samestat(os.fstat(1), logged)
            except OSError:
                lost += 1
        stop.set()
        for mapper in mappers:
            mapper.join(timeout=60)
        os.write(2, f"moves {moves} lost {lost} busy {busy}".encode())
        """,
        tmp_path,
        timeout=180,
    )
    assert result.returncode == 0, result.stderr
    counts = dict(zip(*[iter(result.stderr.decode().split())] * 2, strict=True))
    assert (int(counts["lost"]), int(counts["moves"]) > 0) == (0, True), result.stderr


def test_a_fork_inside_a_translator_that_runs_python_leaves_a_working_child(locks_extension):
    # pybind11 runs exception translators, which may call Python code, with
    # its translators' lock held (free-threaded builds): a child forked there
    # holds it too, in its one thread, and releases it on the way back. The
    # module's child handler unlocking it first made that release abort.
    result = run_python(
        """
        import os, sys, time
        from marrowgale_cpps import Tensor
        import pybind11_locks

        forked = []

        def translate():
            if not forked:
                forked.append(os.fork())

        pybind11_locks.translate_with_python()
        try:
            pybind11_locks.raise_native()
        except ValueError:
            pass
        if forked[0] == 0:
            try:  # the lock is free: another translation
                pybind11_locks.raise_native()
            except ValueError:
                Tensor([1], "child").print()
                os._exit(0)
            os._exit(1)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            pid, status = os.waitpid(forked[0], os.WNOHANG)
            if pid:
                break
            time.sleep(0.01)
        else:
            os.kill(forked[0], 9)
            pid, status = os.waitpid(forked[0], 0)
        sys.stdout.flush()
        os.write(2, f"child: {status}".encode())
        """,
        env={"PYTHONPATH": str(locks_extension)},
    )
    assert (result.returncode, result.stderr) == (0, b"child: 0")
    assert result.stdout == name_report(b"child")


@pytest.mark.skipif(not FREE_THREADED, reason="pybind11 locks its internals only without the GIL")
def test_a_child_forked_while_another_thread_holds_pybind11s_locks_finds_them_unlocked(
    locks_extension,
):
    # The fork storm meets only the locks that are contended at its forks: here
    # a thread outside Python holds every one (the registry's, the
    # translators', each shard's of the instance map) at the fork.
    result = run_python(
        """
        import ctypes, os, warnings
        import marrowgale_cpps
        import pybind11_locks

        warnings.simplefilter("ignore", DeprecationWarning)  # forking with a thread is the point

        addresses = pybind11_locks.lock_addresses()
        release, hold = os.pipe()
        pybind11_locks.hold_all(release)
        held = [name for name, address in addresses if ctypes.string_at(address, 1)[0] & 1]
        pid = os.fork()
        if pid == 0:
            locked = [name for name, address in addresses if ctypes.string_at(address, 1)[0] & 1]
            os.write(2, f"locked in the child: {locked}".encode())
            os._exit(0)
        os.waitpid(pid, 0)
        os.write(hold, b"r")
        os.write(2, f"; held in the parent: {len(held)} of {len(addresses)}".encode())
        """,
        env={"PYTHONPATH": str(locks_extension)},
    )
    assert result.returncode == 0, result.stderr
    locked, held = result.stderr.decode().split("; ")
    assert locked == "locked in the child: []"
    count, total = held.split(": ")[1].split(" of ")
    assert count == total and int(total) >= 3

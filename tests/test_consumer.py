"""An extension of another project, built from the installed package only
(examples/consumer), reaches a Tensor's record through
<marrowgale_cpps/pybind11.h>. tests/check_consumer.sh builds it and runs these
tests; without it installed they are skipped."""

import os
import signal
import struct
import subprocess
import sys
import sysconfig
import threading

import pytest
from test_report_waits import FILL_STDOUT

from helpers import (
    MAPPED_PREFIX,
    build_extension,
    child_environment,
    communicate_or_kill,
    kill_all,
    living_python,
    mapped_report,
    needs_linux,
    needs_posix,
    read_line,
    run_python,
)
from marrowgale_cpps import Tensor

# CPython built with ThreadSanitizer (tests/freethreaded/run_tsan.sh): its
# runtime keeps state of its own for each thread, and reports CPython's own
# race between finalization and daemon threads.
UNDER_THREAD_SANITIZER = "--with-thread-sanitizer" in (
    sysconfig.get_config_var("CONFIG_ARGS") or ""
)

consumer = pytest.importorskip(
    "marrowgale_consumer", reason="the example consumer is built by tests/check_consumer.sh"
)


class Sub(Tensor):
    pass


# A second consumer, built here by the compiler alone: guards of one tensor
# in one thread, taken by two extensions that each compiled the header.
SECOND_CONSUMER = r"""
#include <marrowgale_cpps/pybind11.h>
#include <pybind11/pybind11.h>

PYBIND11_MODULE(second_consumer, m, pybind11::mod_gil_not_used()) {
    pybind11::module_::import("marrowgale_cpps");
    m.def("length", [](marrowgale::ConstructedTensor tensor) {
        return marrowgale::ViewGuard(tensor).storage().length;
    });
}
"""


@pytest.fixture(scope="module")
def second_consumer(tmp_path_factory):
    pybind11 = pytest.importorskip("pybind11")
    import marrowgale_cpps_cmake

    folder = tmp_path_factory.mktemp("second")
    includes = [marrowgale_cpps_cmake.get_include(), pybind11.get_include()]
    build_extension(folder, "second_consumer", SECOND_CONSUMER, includes, optimise=["-O1"])
    return folder


@pytest.mark.parametrize("cls", [Tensor, Sub])
def test_it_fills_a_mapped_tensor_and_the_file_keeps_those_bytes(tmp_path, cls):
    path = tmp_path / "filled.bin"
    t = cls([2, 3], "filled")
    t.memory_tensor(str(path))
    assert consumer.is_mapped(t)
    consumer.fill(t, 4_000_000_000)  # wraps past 2^32
    expected = [(4_000_000_000 + i) % 2**32 for i in range(6)]
    assert consumer.checksum(t) == sum(expected)
    del t
    assert path.read_bytes() == struct.pack("=6I", *expected)


def test_it_reads_shape_name_bytes_and_byte_size():
    assert consumer.describe(Tensor([2, -3], b"a\0\xff")) == ([2, -3], b"a\0\xff", 2**64 - 24)


@pytest.mark.parametrize(
    "shape, existing, length",
    [
        ([2, 3], None, 24),
        ([1], b"0123456789", 4),  # a longer file: only byte_size bytes are mapped
        ([0], b"0123456789abcdef", 16),  # byte size 0: the whole file
        ([65536] * 4, b"0123456789ab", 12),  # wraps to byte size 0
        ([0], b"", 0),  # an empty file cannot be mapped
        ([-1], None, 0),  # too big to map
    ],
)
def test_storage_length_is_what_the_view_holds(tmp_path, shape, existing, length):
    path = tmp_path / "sized.bin"
    if existing is not None:
        path.write_bytes(existing)
    t = Tensor(shape, "sized")
    assert consumer.storage_length(t) == 0  # not mapped yet
    t.memory_tensor(str(path))
    assert (consumer.is_mapped(t), consumer.storage_length(t)) == (length > 0, length)
    if length:
        consumer.fill(t, 0x30303030)  # within the view, and all of it
    t.memory_tensor(str(tmp_path / "missing" / "x.bin"))  # released, and nothing mapped
    assert consumer.storage_length(t) == 0
    if length:
        # Read once released: Windows refuses other opens of a file while it is mapped.
        expected = struct.pack(f"={length // 4}I", *range(0x30303030, 0x30303030 + length // 4))
        assert path.read_bytes()[:length] == expected


# Appends whole pages to the file sys.argv[1] without a lock, as an ordinary
# writer does, until stdin closes (or 1.6 million pages); cut back to one page
# at 8 MiB, so the disk holds little whatever the test's pace.
APPENDER = """
import os, sys, threading
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.buffer.read(), stop.set()), daemon=True).start()
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
page = bytes(4096)
print("appending", flush=True)
for _ in range(100_000):
    if stop.is_set():
        break
    for _ in range(16):
        os.write(fd, page)
    if os.fstat(fd).st_size >= 8 << 20:
        os.ftruncate(fd, 4096)
"""


@needs_linux("/proc/self/maps for the view's length")
def test_storage_length_stays_within_the_view_while_another_process_appends(tmp_path):
    # Byte size 0 maps the whole file: the length the consumer is given must
    # be the one the view was made with, however the file grows meanwhile.
    # Whole pages are appended, so the view's range in /proc is its length.
    from proc_probe import address_ranges

    path = tmp_path / "growing.bin"
    path.write_bytes(bytes(4096))
    appender = subprocess.Popen(
        [sys.executable, "-c", APPENDER, path],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env=child_environment(),
        start_new_session=True,
    )
    try:
        assert read_line(appender.stdout, timeout=60) == b"appending\n"
        for _ in range(3000):
            t = Tensor([0], "growing")
            t.memory_tensor(str(path))
            [(start, end)] = address_ranges(path)
            assert 0 < consumer.storage_length(t) <= end - start
            del t
            if appender.poll() is not None:
                break
    finally:
        kill_all(appender)
        appender.communicate(timeout=10)


def test_an_unmapped_tensor_has_null_data():
    t = Tensor([4], "never mapped")
    assert not consumer.is_mapped(t)
    with pytest.raises(ValueError, match="no mapped storage"):
        consumer.fill(t, 1)


@pytest.mark.parametrize(
    "argument, message",
    [
        ("None", "incompatible function arguments"),
        ("7", "incompatible function arguments"),
        ("Tensor.__new__(Tensor)", "not initialized: Tensor.__init__() has not run on it"),
        ("Sub.__new__(Sub)", "not initialized: Tensor.__init__() has not run on it"),
    ],
)
def test_objects_without_a_record_are_refused(argument, message):
    # In a child: a record reached by mistake can crash the interpreter.
    result = run_python(
        f"""
        import marrowgale_consumer as consumer
        from marrowgale_cpps import Tensor

        class Sub(Tensor):
            pass

        for call in (consumer.describe, consumer.is_mapped, consumer.checksum):
            try:
                call({argument})
            except TypeError as error:
                print(str(error).splitlines()[0], flush=True)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert len(lines) == 3 and all(message in line for line in lines), lines


def test_signatures_name_the_python_class():
    assert consumer.describe.__doc__.startswith("describe(arg0: marrowgale_cpps.Tensor)")


# A forked child does not have its parent's views (they are kept from
# children), so an inherited tensor must read as unmapped there: a consumer
# that trusted the parent's address would crash, or write into whatever the
# child has mapped over that address since.
FORKED_CONSUMER = """
import os, sys
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor
from proc_probe import map_over, place_with_room_below

held, own, case = sys.argv[1:]
MiB = 1 << 20


def parents(attempt):
    tensor = Tensor([MiB], "parent")  # 4 MiB
    tensor.memory_tensor(f"{held}.{attempt}")
    return tensor, f"{held}.{attempt}"


def owns(attempt):
    tensor = Tensor([2 * MiB], "own")  # 8 MiB
    tensor.memory_tensor(f"{own}.{attempt}")
    return tensor, f"{own}.{attempt}"


t, start, others = place_with_room_below(parents, 12 * MiB)
consumer.fill(t, 1)
pid = os.fork()
if pid == 0:
    # The overlap case: views of the child's own, over the parent's address.
    kept = map_over(owns, start) if case == "overlap" else []
    try:
        consumer.fill(t, 7)
        outcome = b"filled"
    except ValueError:
        outcome = b"refused"
    state = (consumer.is_mapped(t), consumer.storage_length(t), consumer.handles_at_none(t))
    os.write(1, b"child: %s %r\\n" % (outcome, state))
    os._exit(0)
os.write(1, b"status %d\\n" % os.waitpid(pid, 0)[1])
os.write(1, b"parent: %r\\n" % (consumer.checksum(t),))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
@pytest.mark.parametrize("case", ["crash", "overlap"])
def test_an_inherited_tensor_reads_as_unmapped_in_a_forked_child(tmp_path, case):
    held, own = tmp_path / "held.bin", tmp_path / "own.bin"
    result = run_python(FORKED_CONSUMER, held, own, case, timeout=60)
    assert result.returncode == 0, result.stderr
    parents_sum = sum(range(1, (1 << 20) + 1))
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    assert lines == [
        b"child: refused (False, 0, True)",
        b"status 0",  # no signal, and the child's own files are checked below
        b"parent: %d" % parents_sum,
    ]
    owns = list(tmp_path.glob("own.bin.*"))
    assert len(owns) >= (case == "overlap")
    for file in owns:  # the child's own files: not one byte written
        assert file.read_bytes() == bytes(8 << 20)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_fork_pool_worker_is_refused_an_inherited_tensor(tmp_path):
    # A worker that crashed would be lost, and Pool.map would never return. No
    # worker ends while the map runs on sound code, so the first SIGCHLD means
    # one was lost: the child says so at once instead of waiting out a timeout.
    result = run_python(
        """
        import multiprocessing, signal, sys, threading
        import marrowgale_consumer as consumer
        from marrowgale_cpps import Tensor

        t = Tensor([1024], "parent")
        t.memory_tensor(sys.argv[1])

        def checksum(_):
            return consumer.checksum(t)

        if __name__ == "__main__":
            worker_ended = threading.Event()
            signal.signal(signal.SIGCHLD, lambda *_: worker_ended.set())
            with multiprocessing.get_context("fork").Pool(2) as pool:
                result = pool.map_async(checksum, range(4))
                while not result.ready() and not worker_ended.is_set():
                    result.wait(0.05)
                if not result.ready():
                    print("a worker was lost: Pool.map would never return", flush=True)
                else:
                    try:
                        result.get()
                    except ValueError as error:
                        print("refused:", error, flush=True)
                signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        """,
        tmp_path / "held.bin",
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(b"refused: the tensor has no mapped storage\n")


# The consumer sums the view with the interpreter lock released (each call,
# passes over 1 MiB), while another thread maps the same tensor again and again,
# between two files of known sums. Its guard must keep the view mapped and the
# same for the whole call: else it reads unmapped memory and crashes, or sums
# another file's pages mapped at that address meanwhile. (A guard taken while
# a map runs may find no view: the consumer then refuses the call.)
GUARDED_WHILE_MAPPED_AGAIN = """
import sys, threading
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

paths = sys.argv[1:3]
count = 1 << 18
t = Tensor([count], "raced")
firsts = (1, 1000)
for path, first in zip(paths, firsts):
    t.memory_tensor(path)
    consumer.fill(t, first)
expected = {count * first + count * (count - 1) // 2 for first in firsts}

started = threading.Event()


def map_again():
    started.wait(timeout=60)
    for i in range(300):
        t.memory_tensor(paths[i % 2])


mapper = threading.Thread(target=map_again)
mapper.start()
started.set()
calls, wrong = 0, []
while mapper.is_alive() and calls < 20_000:
    try:
        sums = consumer.checksums_released(t, 3)
    except ValueError:  # taken between the map's release and its publish
        continue
    calls += 1
    if len(set(sums)) != 1 or sums[0] not in expected:
        wrong.append(sums)
mapper.join(timeout=60)
print(calls > 0, mapper.is_alive(), wrong, flush=True)
"""


def test_a_guarded_consumer_keeps_its_view_while_another_thread_maps_again(tmp_path):
    paths = [tmp_path / "one.bin", tmp_path / "two.bin"]
    result = run_python(GUARDED_WHILE_MAPPED_AGAIN, *paths, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    assert lines == [b"True False []"]


# fork() copies each record as it stands, its pins and turns included. A
# child forked while a guard lived, in the forking thread or in another one,
# must find the tensor free: the threads that held them are not in the child.
# Also before the process's first map, when nothing of the file layer has
# been used yet.
FORKED_UNDER_A_GUARD = """
import os, signal, sys, threading
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

held, again, forking_thread, mapped_first = sys.argv[1:]
t = Tensor([1024], "guarded")
if mapped_first == "mapped":
    t.memory_tensor(held)


def fork_and_map_again(_length):
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)  # a child that waits on a copied hold dies of SIGALRM
        t.memory_tensor(again)  # its own map: the parent's view and hold are not here
        os._exit(0 if consumer.storage_length(t) == 4096 else 3)
    return os.waitpid(pid, 0)[1]


if forking_thread == "guard's":
    status = consumer.with_view(t, fork_and_map_again)
else:
    guarded, release = threading.Event(), threading.Event()
    holder = threading.Thread(
        target=consumer.with_view,
        args=(t, lambda _length: (guarded.set(), release.wait(timeout=60))),
    )
    holder.start()
    guarded.wait(timeout=60)
    status = fork_and_map_again(None)
    release.set()
    holder.join(timeout=60)
print(status, consumer.storage_length(t), flush=True)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
@pytest.mark.parametrize("mapped_first", ["mapped", "never mapped"])
@pytest.mark.parametrize("forking_thread", ["guard's", "another"])
def test_a_child_forked_under_a_guard_maps_the_tensor_without_waiting(
    tmp_path, forking_thread, mapped_first
):
    held, again = tmp_path / "held.bin", tmp_path / "again.bin"
    result = run_python(
        FORKED_UNDER_A_GUARD, held, again, forking_thread, mapped_first, timeout=120
    )
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    # The child exited 0; the parent's view is untouched.
    assert lines == [b"0 4096" if mapped_first == "mapped" else b"0 0"]
    assert result.stdout.count(MAPPED_PREFIX + bytes(again) + b" ---\n") == 1


# What each script below shares: a map that waits is the fault, so each map
# in the main thread runs under a 10 s alarm whose handler raises Waited.
# Sound code never waits there (no other map of the tensor runs), so the
# alarm never fires on it however slow the machine; code that waits for a
# guard runs the handler within its wait and fails at once after it.
NEVER_WAITS = """
import signal


class Waited(Exception):
    pass


def _on_alarm(_signum, _frame):
    raise Waited


signal.signal(signal.SIGALRM, _on_alarm)


def map_at_once(tensor, path):
    signal.setitimer(signal.ITIMER_REAL, 10)
    try:
        tensor.memory_tensor(path)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
"""

# A consumer keeps a guard of the old view while Python maps the tensor
# again: the map returns at once, the guard goes on reading the old file's
# bytes, and the old file stays held (another tensor's map of it fails) until
# the guard ends; then it is free.
OLD_VIEW_KEPT = (
    NEVER_WAITS
    + """
import gc, sys
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

old, new = sys.argv[1:3]
t = Tensor([1024], "remapped")
t.memory_tensor(old)
consumer.fill(t, 3)
kept = consumer.KeptView(t)
try:
    map_at_once(t, new)
except Waited:
    print("waited", flush=True)
    raise SystemExit(0)
other = Tensor([1024], "other")
other.memory_tensor(old)
print(
    kept.checksum() == sum(range(3, 3 + 1024)),
    consumer.checksum(t),
    consumer.is_mapped(other),
    flush=True,
)
del kept
gc.collect()
other.memory_tensor(old)
print(consumer.is_mapped(other), consumer.checksum(other) == sum(range(3, 3 + 1024)), flush=True)
"""
)


@needs_posix("SIGALRM")
def test_a_guard_keeps_the_old_file_while_python_maps_again(tmp_path):
    result = run_python(OLD_VIEW_KEPT, tmp_path / "old.bin", tmp_path / "new.bin", timeout=120)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    # The new file is new: its elements are 0.
    assert lines == [b"True 0 False", b"True True"]


# A file that this tensor's own old view still holds, pinned by a guard, maps
# again (through that view, whose file it is): by the same path or another
# spelling of it, straight away or after another file.
MAP_THE_PINNED_FILE_AGAIN = (
    NEVER_WAITS
    + """
import gc, os, sys
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

folder, steps = sys.argv[1], sys.argv[2].split()
old = os.path.join(folder, "old.bin")
t = Tensor([1024], "again")
t.memory_tensor(old)
consumer.fill(t, 7)
kept = consumer.KeptView(t)
try:
    for step in steps:
        map_at_once(t, os.path.join(folder, step))
except Waited:
    print("waited", flush=True)
    raise SystemExit(0)
print(consumer.is_mapped(t), consumer.checksum(t) == sum(range(7, 7 + 1024)), flush=True)
del kept
gc.collect()
t.memory_tensor(os.path.join(folder, "last.bin"))
other = Tensor([1024], "other")
other.memory_tensor(old)  # free once the guard and the tensor let go
print(consumer.is_mapped(other), flush=True)
"""
)


@needs_posix("SIGALRM")
@pytest.mark.parametrize("steps", ["old.bin", "./old.bin", "new.bin old.bin", "new.bin ./old.bin"])
def test_a_tensor_maps_again_the_file_its_pinned_old_view_holds(tmp_path, steps):
    result = run_python(MAP_THE_PINNED_FILE_AGAIN, tmp_path, steps, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    assert lines == [b"True True", b"True"]
    mapped_old = sum(
        line.startswith(MAPPED_PREFIX) and line.endswith(b"old.bin ---")
        for line in result.stdout.splitlines()
    )
    assert mapped_old == 1 + steps.count("old.bin") + 1  # the first, each step, the other


# The main thread maps one tensor 100 times between two files while other
# threads keep guards of it alive the whole time: a guard renewed by
# assignment in a loop (the new guard is made before the old one goes); a
# guard made in a pool thread and handed to another thread, which reads
# through it, takes a guard of its own and drops the handed one; 64 readers
# that each hold a guard of at least 50 ms, all of them held until every map
# has returned. Every map returns at once and maps.
MAPS_UNDER_GUARDS = (
    NEVER_WAITS
    + """
import os, queue, sys, threading, time
from concurrent.futures import ThreadPoolExecutor
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

mode, first, second = sys.argv[1:4]
paths = [first, second]
t = Tensor([1024], "mapped under guards")
for path, start in zip(paths, (1, 1000)):
    t.memory_tensor(path)
    consumer.fill(t, start)
sums = {sum(range(start, start + 1024)) for start in (1, 1000)}
stop, done = threading.Event(), threading.Event()
rounds, wrong = [0], []
threads = []


class Holder:
    view = None


def renew():
    holder = Holder()
    holder.view = consumer.KeptView(t)
    while not stop.is_set():
        holder.view = consumer.KeptView(t)
        rounds[0] += 1
        if rounds[0] == 1:
            ready.release()


def use_handed(handed):
    while not stop.is_set():
        try:  # short waits, so that the thread ends soon after the stop
            view = handed.get(timeout=0.1)
        except queue.Empty:
            continue
        if view.checksum() not in sums:
            wrong.append(view.checksum())
        consumer.checksum(t)  # a guard of its own, the handed one still alive
        del view
        rounds[0] += 1
        if rounds[0] == 1:
            ready.release()


def read_for_a_while(_length):
    ready.release()
    done.wait(timeout=120)
    time.sleep(0.05)


def read():
    consumer.with_view(t, read_for_a_while)
    while not stop.is_set():
        consumer.with_view(t, lambda _length: time.sleep(0.05))


if mode == "renewed":
    needed = 1
    threads.append(threading.Thread(target=renew, daemon=True))
elif mode == "handed":
    needed = 1
    handed = queue.Queue(maxsize=4)
    pool = ThreadPoolExecutor(2)
    kept_by_main = pool.submit(consumer.KeptView, t).result()  # lives throughout
    threads.append(threading.Thread(target=use_handed, args=(handed,), daemon=True))

    def hand_over():
        while not stop.is_set():
            view = pool.submit(consumer.KeptView, t).result()
            while not stop.is_set():  # the taker stops first: no wait outlives it
                try:
                    handed.put(view, timeout=0.1)
                    break
                except queue.Full:
                    pass

    threads.append(threading.Thread(target=hand_over, daemon=True))
else:
    needed = 64
    threads.extend(threading.Thread(target=read, daemon=True) for _ in range(64))
ready = threading.Semaphore(0)
for thread in threads:
    thread.start()
for _ in range(needed):
    ready.acquire(timeout=60)
maps = 0
try:
    for i in range(100):
        map_at_once(t, paths[i % 2])
        maps += consumer.is_mapped(t)
    outcome = "at once"
except Waited:
    outcome = "waited"
done.set()
time.sleep(0.1)  # the threads on under way
stop.set()
for thread in threads:
    thread.join(timeout=60)
print(outcome, maps, mode == "readers" or rounds[0] > 0, wrong, flush=True)
os._exit(0)  # a thread kept behind a wait would keep the interpreter from ending
"""
)


@needs_posix("SIGALRM")
@pytest.mark.parametrize("mode", ["renewed", "handed", "readers"])
def test_maps_never_wait_for_guards(tmp_path, mode):
    paths = [tmp_path / "one.bin", tmp_path / "two.bin"]
    result = run_python(MAPS_UNDER_GUARDS, mode, *paths, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    assert lines == [b"at once 100 True []"]


# 10,000 threads each make a guard and hand it to the main thread, which drops
# it after the thread has ended: nothing of the thread may stay behind. The
# resident memory is measured after a first 2,000 (the allocators' pools then
# filled); it may not grow by 2 MiB over the next 10,000 (a record of 200
# bytes left by each thread would grow it by 2 MB).
GUARDS_HANDED_BY_ENDED_THREADS = """
import os, sys, threading
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

t = Tensor([1024], "handed")
t.memory_tensor(sys.argv[1])
page = os.sysconf("SC_PAGE_SIZE")


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * page


def hand_over(count):
    kept = []
    for _ in range(count):
        thread = threading.Thread(target=lambda: kept.append(consumer.KeptView(t)))
        thread.start()
        thread.join(timeout=60)
        kept.pop().checksum()


hand_over(2000)
before = resident()
hand_over(10_000)
print(resident() - before, flush=True)
"""


@needs_linux("/proc/self/statm")
@pytest.mark.skipif(
    UNDER_THREAD_SANITIZER or "LD_PRELOAD" in os.environ,
    reason="a sanitizer's runtime keeps memory of its own for each thread",
)
def test_threads_that_hand_guards_away_leave_nothing_behind(tmp_path):
    result = run_python(GUARDS_HANDED_BY_ENDED_THREADS, tmp_path / "t.bin", timeout=300)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    assert int(lines[0]) < 2 << 20, lines


# At exit, CPython ends daemon threads that try to attach again: before 3.14
# by an unwind that aborts the process if it meets a noexcept frame. Daemon
# threads here hold guards (kept by assignment, and held across sleeps) and
# map one tensor from three threads at once, so that maps wait for each
# other's turn, while the main thread exits. The maps fail (a missing
# folder), so that no report is under way at exit: each run must exit 0.
DAEMONS_AT_EXIT = """
import os, sys, threading, time
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

folder = sys.argv[1]
t, u = Tensor([1024], "mapped"), Tensor([1024], "kept mapped")
t.memory_tensor(os.path.join(folder, "t.bin"))
u.memory_tensor(os.path.join(folder, "u.bin"))
missing = os.path.join(folder, "missing", "x.bin")
started = threading.Semaphore(0)


class Holder:
    view = None


def renew(tensor):
    holder = Holder()
    started.release()
    while True:
        holder.view = consumer.KeptView(tensor)


def hold_across_sleeps(tensor):
    started.release()
    while True:
        consumer.with_view(tensor, lambda _length: time.sleep(0.001))


def map_again():
    started.release()
    while True:
        t.memory_tensor(missing)


targets = [(renew, (t,)), (renew, (u,)), (hold_across_sleeps, (u,))] + [(map_again, ())] * 3
for target, args in targets:
    threading.Thread(target=target, args=args, daemon=True).start()
for _ in targets:
    started.acquire(timeout=60)
time.sleep(0.05)
"""


@pytest.mark.skipif(os.name != "posix", reason="the unwind at exit is POSIX threads'")
@pytest.mark.skipif(
    UNDER_THREAD_SANITIZER,
    reason="the sanitizer reports CPython's own race at daemon threads' exit",
)
def test_exit_while_daemon_threads_hold_guards_and_map(tmp_path):
    runs, at_once = 50, 8
    outcomes = []
    for batch in range(0, runs, at_once):
        children = []
        for k in range(batch, min(batch + at_once, runs)):
            folder = tmp_path / str(k)
            folder.mkdir()
            children.append(
                subprocess.Popen(
                    [sys.executable, "-c", DAEMONS_AT_EXIT, folder],
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                    env=child_environment(),
                    start_new_session=True,
                )
            )
        for child in children:
            _, stderr = communicate_or_kill(child, 120)
            outcomes.append((child.returncode, stderr[-300:]))
    assert [outcome for outcome in outcomes if outcome[0] not in CLEAN_EXITS] == []


# CPython 3.10 itself now and then crashes at exit with daemon threads that run
# Python code (about 1 exit in 300 here): such a thread takes the interpreter
# lock after the interpreter was freed (SIGSEGV in take_gil, no frame of this
# module or the consumer on any thread's stack, seen under gdb). An abort
# (SIGABRT), what a frame of the module would cause, fails the test everywhere.
CLEAN_EXITS = {0} | ({-signal.SIGSEGV} if sys.version_info < (3, 11) else set())


# Four threads sum a tensor under guards, without pause, while a fifth maps it
# five times: the readers' guards overlap for ever, and a map that waited for
# them would wait as long as they run. The readers stop at LIMIT seconds
# whatever happens, which frees a writer kept out, so the child always ends
# and says how long the writer took.
WRITER_AMONG_READERS = """
import sys, threading, time
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

paths = sys.argv[1:3]
LIMIT = 20.0
t = Tensor([1 << 18], "read")  # 1 MiB: each sum takes a while
for path in paths:
    t.memory_tensor(path)
stop = threading.Event()
sums = [0] * 4
started = threading.Barrier(5)


def read(k):
    started.wait(timeout=60)
    while not stop.is_set():
        consumer.checksums_released(t, 1)
        sums[k] += 1


def write():
    started.wait(timeout=60)
    time.sleep(0.2)  # the readers under way
    for i in range(5):
        t.memory_tensor(paths[i % 2])


readers = [threading.Thread(target=read, args=(k,)) for k in range(4)]
writer = threading.Thread(target=write)
for thread in readers + [writer]:
    thread.start()
began = time.monotonic()
writer.join(timeout=LIMIT)
took = time.monotonic() - began
stop.set()
for thread in readers + [writer]:
    thread.join(timeout=60)
print("within the limit" if took < LIMIT else f"took {took:.1f} s", min(sums) > 0, flush=True)
"""


def test_a_writer_among_four_reader_threads_gets_in(tmp_path):
    paths = [tmp_path / "one.bin", tmp_path / "two.bin"]
    result = run_python(WRITER_AMONG_READERS, *paths, timeout=200)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    assert lines == [b"within the limit True"]


# A thread that holds a guard takes another of the same tensor while another
# thread maps it (which waits for no guard): a function given one tensor
# twice, a kept guard, Python code under a guard, another extension's guard.
# The nested guard, taken after the map, sees the new, empty file (one for
# each round), while the outer one still sees the old. Were a nested guard kept out, the child says
# so after LIMIT seconds and ends itself.
NESTED_GUARDS = """
import os, sys, threading
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

held, again, nested, second_folder = sys.argv[1:5]
sys.path.insert(0, second_folder)


def another_extensions_guard():
    import second_consumer  # built by the test, for this case alone

    return second_consumer.length(t) == 4096


LIMIT = 20.0
t = Tensor([1024], "nested")
t.memory_tensor(held)
consumer.fill(t, 1)
reads = {
    "checksum": lambda: consumer.checksum(t) == 0,
    "dot(t, t)": lambda: consumer.dot(t, t) == 0,
    "kept view": lambda: consumer.KeptView(t).checksum() == 0,
    "with_view": lambda: consumer.with_view(t, lambda length: length) == 4096,
    "another extension's guard": another_extensions_guard,
}


def rounds(results):
    for _ in range(3):

        def under_the_guard(_length):
            writer = threading.Thread(target=t.memory_tensor, args=(f"{again}.{len(results)}",))
            writer.start()
            writer.join(timeout=LIMIT)
            return reads[nested]() and consumer.KeptView(t).checksum() == 0

        outer = consumer.KeptView(t)
        results.append(consumer.with_view(t, under_the_guard))
        results[-1] = results[-1] and outer.checksum() == sum(range(1, 1025))
        del outer
        t.memory_tensor(held)


results = []
worker = threading.Thread(target=rounds, args=(results,), daemon=True)
worker.start()
worker.join(timeout=LIMIT * 4)
print("hung" if worker.is_alive() else results, flush=True)
os._exit(0)  # a hung thread would keep the interpreter from ending
"""


@pytest.mark.parametrize(
    "nested", ["checksum", "dot(t, t)", "kept view", "with_view", "another extension's guard"]
)
def test_a_thread_holding_a_guard_takes_another_while_another_thread_maps(
    tmp_path, request, nested
):
    held, again = tmp_path / "held.bin", tmp_path / "again.bin"
    second = request.getfixturevalue("second_consumer") if "another" in nested else tmp_path
    result = run_python(NESTED_GUARDS, held, again, nested, second, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    assert lines == [b"[True, True, True]"]


# A guard kept in an object past the call that made it, with the last other
# reference to the tensor dropped: the tensor lives, mapped, as long as the
# object, and goes with it. In a child: a freed record would crash.
KEPT_GUARD = """
import gc, sys, weakref
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

t = Tensor([1024], "kept")
t.memory_tensor(sys.argv[1])
consumer.fill(t, 9)
kept = consumer.KeptView(t)
alive = weakref.ref(t)
del t
gc.collect()
print(alive() is not None, kept.checksum() == sum(range(9, 9 + 1024)), flush=True)
del kept
gc.collect()
print(alive() is None, flush=True)
"""


def test_a_guard_kept_past_its_call_keeps_the_tensor_until_it_goes(tmp_path):
    result = run_python(KEPT_GUARD, tmp_path / "kept.bin", timeout=60)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    assert lines == [b"True True", b"True"]


# The main thread's memory_tensor waits for its turn: another thread's map of
# the same tensor is under way, its report waiting on a full standard output.
# A SIGALRM comes. A handler that raises ends the wait with its exception,
# nothing taken: the other map's storage stays and the second file is never
# opened. A handler that returns lets the wait go on until the parent drains
# the output, and the map then goes ahead.
INTERRUPTED_WAIT = (
    FILL_STDOUT
    + """
import os, signal, sys, threading, time
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

first, again, handler = sys.argv[1:4]
t = Tensor([1024], "waited")
mapping = threading.Thread(target=t.memory_tensor, args=(first,))
mapping.start()
while not consumer.is_mapped(t):  # mapped: its report now waits, its turn held
    time.sleep(0.01)
handled = []


def on_alarm(_signum, _frame):
    handled.append(True)
    if handler == "raises":
        raise KeyboardInterrupt
    os.write(2, b"drain\\n")


signal.signal(signal.SIGALRM, on_alarm)
try:
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    t.memory_tensor(again)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "raised"
os.write(2, b"%s %r %r\\n" % (outcome.encode(), os.path.exists(again), handled))
mapping.join(timeout=60)  # once the parent drains the output
"""
)


@needs_posix("SIGALRM, pipes on descriptor 1")
@pytest.mark.parametrize(
    "handler, lines",
    [("raises", [b"raised False [True]"]), ("returns", [b"drain", b"returned True [True]"])],
)
def test_a_wait_for_the_map_turn_runs_signal_handlers(tmp_path, handler, lines):
    first, again = tmp_path / "first.bin", tmp_path / "again.bin"
    with living_python(INTERRUPTED_WAIT, first, again, handler) as child:
        assert read_line(child.stderr, timeout=60) == lines[0] + b"\n"
        drained = []  # the output drained: the first map's report ends
        reader = threading.Thread(target=lambda: drained.append(child.stdout.read()))
        reader.start()
        for line in lines[1:]:
            assert read_line(child.stderr, timeout=60) == line + b"\n"
        assert child.wait(timeout=60) == 0, child.stderr.read()
        reader.join(timeout=60)
    reports = drained[0].lstrip(b"f").splitlines()
    mapped = [mapped_report(bytes(first)).rstrip(b"\n")]
    if handler == "returns":
        mapped.append(mapped_report(bytes(again)).rstrip(b"\n"))
    assert reports == mapped


# fork() from the main thread while another thread's memory_tensor of the same
# tensor holds its turn (its report waits on a full standard output): the
# child does not have that thread, and maps the tensor at once.
FORKED_WHILE_ANOTHER_MAPS = (
    FILL_STDOUT
    + """
import os, signal, sys, threading, time, warnings
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads is the point
first, again = sys.argv[1:3]
t = Tensor([1024], "forked")
mapping = threading.Thread(target=t.memory_tensor, args=(first,))
mapping.start()
while not consumer.is_mapped(t):  # mapped: its report now waits, its turn held
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    signal.alarm(10)  # a child that waits for the copied turn dies of SIGALRM
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    t.memory_tensor(again)
    os._exit(0 if consumer.storage_length(t) == 4096 else 3)
os.write(2, b"status %d\\n" % os.waitpid(pid, 0)[1])
mapping.join(timeout=60)  # once the parent drains the output
"""
)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_child_forked_while_another_thread_maps_maps_at_once(tmp_path):
    first, again = tmp_path / "first.bin", tmp_path / "again.bin"
    with living_python(FORKED_WHILE_ANOTHER_MAPS, first, again) as child:
        assert read_line(child.stderr, timeout=60) == b"status 0\n"
        drained = child.stdout.read()
        assert child.wait(timeout=60) == 0, child.stderr.read()
    assert drained.lstrip(b"f") == mapped_report(bytes(first))


# A fork storm: threads renew guards of one tensor and map it from two threads
# (which take turns) while the main thread forks, for up to 5 s or 300 forks.
# Each child maps the tensor, reads it through a guard and exits; one that
# waits for a turn or a pin copied from a thread it does not have dies of its
# alarm.
FORK_STORM_WITH_GUARDS = """
import os, signal, sys, threading, time, warnings
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads is the point
folder = sys.argv[1]
out = os.dup(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the reports
t = Tensor([1024], "stormed")
t.memory_tensor(os.path.join(folder, "first.bin"))
stop = threading.Event()


class Holder:
    view = None


def renew():
    holder = Holder()
    while not stop.is_set():
        holder.view = consumer.KeptView(t)


def remap(k):
    i = 0
    while not stop.is_set():
        t.memory_tensor(os.path.join(folder, f"{k}.{i % 2}.bin"))
        i += 1


threads = [threading.Thread(target=renew) for _ in range(3)]
threads += [threading.Thread(target=remap, args=(k,)) for k in range(2)]
for thread in threads:
    thread.start()
forks, failed = 0, []
end = time.monotonic() + 5
while time.monotonic() < end and forks < 300:
    own = os.path.join(folder, f"child{forks}.bin")
    pid = os.fork()
    if pid == 0:
        signal.alarm(5)
        t.memory_tensor(own)
        mapped = consumer.storage_length(t) == 4096 and consumer.KeptView(t).checksum() == 0
        os._exit(0 if mapped else 3)
    status = os.waitpid(pid, 0)[1]
    if status != 0:
        failed.append(status)
    os.unlink(own)
    forks += 1
stop.set()
for thread in threads:
    thread.join(timeout=60)
os.write(out, b"%r %r\\n" % (forks > 0, failed))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_fork_storm_under_guards_and_maps_leaves_every_child_free(tmp_path):
    result = run_python(FORK_STORM_WITH_GUARDS, tmp_path, timeout=180)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [b"True []"]

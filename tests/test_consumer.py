"""An extension of another project, built from the installed package only
(examples/consumer), reaches a Tensor's record through
<marrowgale_cpps/pybind11.h>. tests/check_consumer.sh builds it and runs these
tests; without it installed they are skipped."""

import os
import struct
import subprocess
import sys

import pytest

from helpers import MAPPED_PREFIX, child_environment, kill_all, needs_linux, read_line, run_python
from marrowgale_cpps import Tensor

consumer = pytest.importorskip(
    "marrowgale_consumer", reason="the example consumer is built by tests/check_consumer.sh"
)


class Sub(Tensor):
    pass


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
# another file's pages mapped at that address meanwhile.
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
    sums = consumer.checksums_released(t, 3)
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


# fork() copies each record's storage lock as it stands. A child forked while
# a guard lived, in the forking thread or in another one, must find the
# tensor free: the threads that held the lock are not in the child.
FORKED_UNDER_A_GUARD = """
import os, signal, sys, threading
import marrowgale_consumer as consumer
from marrowgale_cpps import Tensor

held, again, forking_thread = sys.argv[1:]
t = Tensor([1024], "guarded")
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
@pytest.mark.parametrize("forking_thread", ["guard's", "another"])
def test_a_child_forked_under_a_guard_maps_the_tensor_without_waiting(tmp_path, forking_thread):
    held, again = tmp_path / "held.bin", tmp_path / "again.bin"
    result = run_python(FORKED_UNDER_A_GUARD, held, again, forking_thread, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith(MAPPED_PREFIX)]
    assert lines == [b"0 4096"]  # the child exited 0; the parent's view is untouched
    assert result.stdout.count(MAPPED_PREFIX + bytes(again) + b" ---\n") == 1

"""Injected faults: a full disk, a vanished folder, a closed standard output, and
many threads at once. Nothing may crash, print a false report, or lose bytes."""

import os
import pathlib
import shutil
import subprocess

import pytest

from helpers import (
    mapped_report,
    name_report,
    needs_linux,
    needs_posix,
    run_python,
    skip_without,
)

MiB = 1 << 20


def mounted(mount_point, *how, what):
    """Mounts at mount_point (made here) for the test's duration, or skips."""
    mount_point.mkdir()
    if shutil.which("mount") is None:
        pytest.skip(f"cannot mount {what} here: no mount command")
    result = subprocess.run(["mount", *how, str(mount_point)], capture_output=True, timeout=60)
    if result.returncode != 0:
        pytest.skip(f"cannot mount {what} here: {result.stderr.decode().strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True, timeout=60)


@pytest.fixture
def small_filesystem(tmp_path):
    """A 1 MiB tmpfs of our own, where the machine lets us mount one."""
    yield from mounted(
        tmp_path / "small", "-t", "tmpfs", "-o", "size=1m", "tmpfs", what="a small tmpfs"
    )


@pytest.fixture
def small_ext4(tmp_path):
    """A 64 MiB ext4 image on a loop device: unlike tmpfs, ext4 keeps the blocks
    of a reservation that failed half-way, so only the module gives them back."""
    if shutil.which("mkfs.ext4") is None:
        pytest.skip("cannot make an ext4 image here: no mkfs.ext4 (e2fsprogs)")
    image = tmp_path / "ext4.img"
    with open(image, "wb") as sparse:
        sparse.truncate(64 * MiB)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], capture_output=True, timeout=60)
    if made.returncode != 0:
        pytest.skip(f"cannot make an ext4 image here: {made.stderr.decode().strip()}")
    yield from mounted(tmp_path / "ext4", "-o", "loop", str(image), what="a loop device")


@pytest.fixture
def hugetlbfs(tmp_path):
    """A hugetlbfs of our own with a few huge pages set aside (as root), the
    machine's setting restored afterwards. One test at a time on the machine
    changes it: the setting is global."""
    setting = pathlib.Path("/proc/sys/vm/nr_hugepages")
    if os.geteuid() != 0 or not setting.exists():
        pytest.skip("needs root and /proc/sys/vm/nr_hugepages to set huge pages aside")
    import fcntl  # POSIX only, as the skip above

    # /dev/shm, where there is one, is the host's in tests/unstable's chroot
    # too (its /dev is the host's), whose suite may run at the same moment.
    folder = "/dev/shm" if os.path.isdir("/dev/shm") else "/tmp"
    with open(f"{folder}/marrowgale-nr-hugepages.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        before = setting.read_text()
        try:
            setting.write_text(str(int(before) + 4))
            if int(setting.read_text()) < int(before) + 4:
                pytest.skip("the kernel could not set 4 huge pages aside")
            yield from mounted(tmp_path / "huge", "-t", "hugetlbfs", "none", what="hugetlbfs")
        finally:
            setting.write_text(before)


@needs_linux("mount, hugetlbfs")
def test_a_view_on_huge_pages_is_released_whole(hugetlbfs):
    # 4 KiB is not a whole huge page: the view is one huge page long, and
    # releasing only 4 KiB of it fails, which would keep the file held.
    skip_without("hugetlbfs-mmap", hugetlbfs)
    path = hugetlbfs / "huge.bin"
    result = run_python(
        """
        import sys
        from marrowgale_cpps import Tensor
        from proc_probe import holds

        t = Tensor([1024], "small")
        t.memory_tensor(sys.argv[1])
        print("mapped:", holds(sys.argv[1]), flush=True)
        del t
        print("released:", holds(sys.argv[1]), flush=True)
        again = Tensor([1024], "again")
        again.memory_tensor(sys.argv[1])
        """,
        path,
    )
    assert result.returncode == 0, result.stderr
    report = mapped_report(bytes(path))
    assert result.stdout == (
        report + b"mapped: (False, True)\n" + b"released: (False, False)\n" + report
    )


@needs_linux("mount, an ext4 image on a loop device")
def test_a_reservation_that_fails_half_way_leaves_the_file_as_it_was(small_ext4):
    kept = small_ext4 / "kept.bin"
    kept.write_bytes(b"keep me")
    result = run_python(
        """
        import sys
        from marrowgale_cpps import Tensor
        t = Tensor([50 * (1 << 20)], "too big")  # 200 MiB on a 64 MiB disk
        t.memory_tensor(sys.argv[1])
        del t
        """,
        kept,
    )
    assert (result.returncode, result.stdout) == (0, b""), result.stderr
    assert kept.read_bytes() == b"keep me"


@needs_linux("mount, a tmpfs of 1 MiB")
def test_a_full_filesystem_fails_the_mapping_at_once(small_filesystem):
    kept = small_filesystem / "kept.bin"
    kept.write_bytes(b"precious")
    result = run_python(
        """
        import sys
        from marrowgale_cpps import Tensor
        too_big, fits = Tensor([2 * (1 << 20)], "too big"), Tensor([1024], "fits")
        too_big.memory_tensor(sys.argv[1])  # 8 MiB on a 1 MiB disk
        fits.memory_tensor(sys.argv[2])
        """,
        kept,
        small_filesystem / "fits.bin",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == mapped_report(bytes(small_filesystem / "fits.bin"))
    assert kept.read_bytes() == b"precious"


@needs_posix("removing the folder of an open file")
def test_the_folder_of_a_mapped_file_may_vanish(tmp_path):
    folder = tmp_path / "gone"
    folder.mkdir()
    result = run_python(
        """
        import shutil, sys
        from marrowgale_cpps import Tensor
        t = Tensor([1024], "w")
        t.memory_tensor(sys.argv[1] + "/vault.bin")
        shutil.rmtree(sys.argv[1])
        t.memory_tensor(sys.argv[1] + "/vault.bin")  # the folder is gone: nothing mapped
        t.print()
        del t
        print("alive", flush=True)
        """,
        folder,
    )
    assert result.returncode == 0, result.stderr
    report = mapped_report(os.fsencode(folder / "vault.bin"))
    assert result.stdout == report + name_report(b"w") + b"alive\n"


@needs_posix("a closed descriptor 1")
def test_a_closed_standard_output_drops_only_the_reports_it_meets(tmp_path):
    # Reports are dropped without notice while descriptor 1 is closed; once it
    # works again, the next report goes out whole.
    later = tmp_path / "later.txt"
    result = run_python(
        """
        import os, sys
        from marrowgale_cpps import Tensor
        t = Tensor([1], "lost")
        os.close(1)
        t.print()
        t.memory_tensor(sys.argv[1] + ".bin")
        fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT)
        os.dup2(fd, 1)
        t.print()
        os.write(2, b"alive")
        os._exit(0)
        """,
        later,
    )
    assert (result.returncode, result.stderr) == (0, b"alive")
    assert later.read_bytes() == name_report(b"lost")
    assert (tmp_path / "later.txt.bin").stat().st_size == 4


@needs_linux("/proc (descriptors and mappings)")
def test_threads_map_print_and_drop_without_leaks(tmp_path):
    # Thread stacks and allocator arenas make the total count of mappings vary
    # from run to run, so mappings are counted by the folder they belong to.
    result = run_python(
        """
        import os, sys, threading
        from marrowgale_cpps import Tensor
        from proc_probe import descriptor_targets, mapped_paths

        folder = sys.argv[1]

        def held():
            fds = descriptor_targets()
            views = [path for path in mapped_paths() if folder in path]
            return len(fds), sum(folder in fd for fd in fds), len(views)

        errors = []

        def work(worker):
            try:
                for i in range(150):
                    t = Tensor([64, worker + 1], f"w{worker}")
                    t.memory_tensor(os.path.join(folder, f"{worker}-{i % 3}"))
                    t.print()
                    del t
            except BaseException as error:
                errors.append(error)

        before = held()
        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(errors, before == held() and before[1:] == (0, 0), before, held())
        """,
        tmp_path,
    )
    *reports, verdict = result.stdout.splitlines()
    assert len(reports) == 8 * 150 * 2, result.stderr
    assert verdict.startswith(b"[] True "), verdict + result.stderr
    assert sorted(p.stat().st_size for p in tmp_path.iterdir()) == sorted(
        256 * (n + 1) for n in range(8) for _ in range(3)
    )


@needs_posix("a descriptor limit below 3")
@pytest.mark.parametrize("closed", [0, 1])
def test_under_a_limit_below_3_a_closed_standard_number_never_gets_the_file(tmp_path, closed):
    # The closed number is the only one free: /dev/null must hold it before
    # the file's open runs, which then fails before it creates anything, and
    # keeps it. Taking the file on that number and refusing it afterwards
    # would leave it made.
    path = tmp_path / "never.bin"
    result = run_python(
        """
        import os, resource, sys
        from marrowgale_cpps import Tensor
        closed = int(sys.argv[2])
        # A map beforehand, as a process that has used the module: the
        # sanitizers' first check of a type opens a pipe, which the limit forbids.
        Tensor([4], "warm").memory_tensor(sys.argv[1] + ".warm")
        t = Tensor([4], "w")
        resource.setrlimit(
            resource.RLIMIT_NOFILE, (closed + 1, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
        )
        os.close(closed)
        t.memory_tensor(sys.argv[1])
        created = os.path.exists(sys.argv[1])
        filled = os.path.samestat(os.fstat(closed), os.stat(os.devnull))
        os.write(2, f"created: {created}, holds /dev/null: {filled}".encode())
        """,
        path,
        closed,
    )
    warm = mapped_report(os.fsencode(f"{path}.warm"))
    assert (result.returncode, result.stdout) == (0, warm), result.stderr
    assert result.stderr == b"created: False, holds /dev/null: True"

"""memory_tensor: the backing file, its length and bytes, the hold on it, the report.

tests/native/core_test.cpp covers much of the same storage behaviour without
Python. Both are kept: this suite is what runs on the forge's Windows and macOS
runners, and the native test is what runs on Windows' own kernel32 under Wine.
"""

import os
import shutil

import pytest

from helpers import (
    living_python,
    mapped_report,
    needs_linux,
    needs_posix,
    read_line,
    run_python,
    skip_without,
)
from marrowgale_cpps import Tensor

GiB = 1 << 30


@pytest.fixture
def path(tmp_path):
    return tmp_path / "vault.bin"


def map_tensor(shape, path):
    t = Tensor(shape, "w")
    assert t.memory_tensor(os.fspath(path)) is None
    return t


def test_new_file_is_created_at_the_byte_size(capfdbinary, path):
    t = map_tensor([2, 5], path)
    assert capfdbinary.readouterr().out == mapped_report(bytes(path))
    assert path.stat().st_size == 40  # its bytes are read once released: Windows shares nothing
    del t
    assert path.read_bytes() == bytes(40)


@pytest.mark.parametrize(
    "shape, before, after",
    [
        ([4], b"abc", b"abc" + bytes(13)),  # shorter: lengthened, front kept
        ([1], b"0123456789", b"0123456789"),  # longer: untouched
        ([0], b"xyz", b"xyz"),  # size 0 maps the whole file
        ([65536] * 4, b"xyz", b"xyz"),  # the product wraps to 0
        ([1 << 30, 1 << 30, 4], b"xyz", b"xyz"),  # the final times 4 wraps to 0
    ],
)
def test_existing_file_keeps_its_bytes(capfdbinary, path, shape, before, after):
    path.write_bytes(before)
    t = map_tensor(shape, path)
    assert capfdbinary.readouterr().out == mapped_report(bytes(path))
    del t
    assert path.read_bytes() == after


@pytest.mark.parametrize(
    "shape, existing",
    [
        ([0], None),  # size 0, new file
        ([0], b""),  # size 0, empty file
        ([-1], None),  # negative: 2^64 - 4 bytes cannot be mapped
        ([-2147483648, 3], b""),
    ],
)
def test_unmappable_sizes_print_nothing(capfdbinary, path, shape, existing):
    if existing is not None:
        path.write_bytes(existing)
    map_tensor(shape, path)
    assert capfdbinary.readouterr().out == b""
    assert path.read_bytes() == b""  # the file the open created remains


@pytest.mark.parametrize("extent", [1 << 30, (1 << 30) + 1])
def test_files_of_four_gibibytes_and_more(capfdbinary, path, extent):
    size = 4 * extent
    if shutil.disk_usage(path.parent).free < size + GiB:
        pytest.skip(f"needs {size + GiB} bytes of free disk")
    t = map_tensor([extent], path)
    report, length = capfdbinary.readouterr().out, path.stat().st_size
    # Released and removed before anything is asserted: a failure's traceback
    # would keep the tensor, and Windows cannot remove a file that it holds.
    del t
    path.unlink()
    assert report == mapped_report(bytes(path))
    assert length == size


@pytest.mark.parametrize("target", ["", "folder", "missing/vault.bin"])
def test_failed_open_maps_nothing_and_prints_nothing(capfdbinary, tmp_path, target):
    (tmp_path / "folder").mkdir()
    map_tensor([2], str(tmp_path / target) if target else "")
    assert capfdbinary.readouterr().out == b""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder"]


def test_a_held_file_cannot_be_mapped_again_until_released(capfdbinary, path):
    first = map_tensor([2], path)
    second = map_tensor([8], path)
    assert capfdbinary.readouterr().out == mapped_report(bytes(path))
    assert path.stat().st_size == 8
    del first
    second.memory_tensor(str(path))
    assert capfdbinary.readouterr().out == mapped_report(bytes(path))
    assert path.stat().st_size == 32


def test_a_file_held_by_another_process_cannot_be_mapped(capfdbinary, path):
    holder_code = """
        import sys
        from marrowgale_cpps import Tensor
        t = Tensor([2], "w")
        t.memory_tensor(sys.argv[1])
        sys.stdin.read()
        """
    with living_python(holder_code, path) as holder:
        assert read_line(holder.stdout) == mapped_report(bytes(path))
        map_tensor([2], path)
        assert capfdbinary.readouterr().out == b""
    map_tensor([2], path)  # the holder has ended
    assert capfdbinary.readouterr().out == mapped_report(bytes(path))


def test_mapping_again_releases_what_the_tensor_held(capfdbinary, tmp_path):
    first, second = tmp_path / "first.bin", tmp_path / "second.bin"
    t = map_tensor([1], first)
    t.memory_tensor(str(first))  # the same path: released first, so it opens again
    t.memory_tensor(str(second))
    other = map_tensor([1], first)  # the first file is free now
    first_report, second_report = mapped_report(bytes(first)), mapped_report(bytes(second))
    assert capfdbinary.readouterr().out == 2 * first_report + second_report + first_report
    del other, t


def test_embedded_zero_byte_is_refused_before_anything_changes(capfdbinary, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    t = map_tensor([1], "held.bin")
    capfdbinary.readouterr()
    for bad in ("x\0y", b"x\0", bytearray(b"\0")):
        with pytest.raises(ValueError, match=r"^embedded null byte$"):
            t.memory_tensor(bad)
    map_tensor([1], "held.bin")  # still held by t
    assert capfdbinary.readouterr().out == b""
    assert sorted(os.listdir()) == ["held.bin"]


NON_ASCII_NAME = "r\u00e9gion \u9b54.bin"


@pytest.mark.parametrize("as_bytes", [False, True])
def test_a_non_ascii_path_maps_the_file_its_text_names(capfdbinary, tmp_path, as_bytes):
    path = str(tmp_path / NON_ASCII_NAME)
    raw = path.encode()  # what a str reaches the module as, and the bytes given
    map_tensor([1], raw if as_bytes else path)
    assert capfdbinary.readouterr().out == mapped_report(raw)
    # Listed as bytes: the UTF-8 of the name on Windows, its own bytes on POSIX.
    assert os.listdir(os.fsencode(tmp_path)) == [NON_ASCII_NAME.encode()]
    assert os.path.getsize(raw) == 4


@pytest.mark.parametrize(
    "name, utf8",
    [
        (b"lone-\xed\xb2\x80.bin", True),  # a lone surrogate, as "surrogatepass" writes it
        (b"pair-\xed\xa0\xbd\xed\xb8\x80.bin", True),  # U+1F600 as two surrogates
        (b"cut-\xc3.bin", False),
        (b"overlong-\xc0\xae.bin", False),
        (b"lead-\x82\x80.bin", False),  # a continuation byte cannot start a sequence
        (b"lead-\xa9\xad.bin", False),
        (b"above-\xf4\x90\x80\x80.bin", False),
    ],
    ids=[
        "lone surrogate",
        "surrogate pair",
        "cut short",
        "overlong",
        "continuation first",
        "continuation first, not ASCII",
        "above U+10FFFF",
    ],
)
def test_a_bytes_path_names_the_file_pythons_open_names(capfdbinary, tmp_path, name, utf8):
    ours, pythons = tmp_path / "ours", tmp_path / "pythons"
    ours.mkdir()
    pythons.mkdir()
    try:
        with open(os.fsencode(pythons) + os.sep.encode() + name, "xb"):
            pass
    except (UnicodeDecodeError, OSError):
        # Windows reads a bytes path as UTF-8, and a file system may refuse
        # a lone surrogate (Wine's does); POSIX takes any bytes.
        if os.name == "posix":
            raise
    raw = os.fsencode(ours) + os.sep.encode() + name
    map_tensor([1], raw)
    made = os.listdir(os.fsencode(ours))
    assert made == os.listdir(os.fsencode(pythons))
    if os.name == "posix":
        assert made == [name]
    elif not utf8:
        assert made == []
    assert capfdbinary.readouterr().out == (mapped_report(raw) if made else b"")


@needs_posix("RLIMIT_FSIZE")
def test_a_file_that_cannot_be_lengthened_is_left_as_it_was(tmp_path):
    path = tmp_path / "limited.bin"
    path.write_bytes(b"keep me")
    result = run_python(
        """
        import resource, sys
        from marrowgale_cpps import Tensor
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        t = Tensor([1 << 19], "big")  # 2 MiB, past the 1 MiB limit
        t.memory_tensor(sys.argv[1])
        print("alive")
        """,
        path,
    )
    assert result.stdout == b"alive\n", result.stderr
    assert path.read_bytes() == b"keep me"


@needs_linux("/proc (descriptors and mappings)")
def test_map_and_release_leaks_no_descriptor_or_mapping(tmp_path):
    result = run_python(
        """
        import os, sys
        from marrowgale_cpps import Tensor
        from proc_probe import descriptor_targets, mapped_paths

        def counts():
            return len(descriptor_targets()), len(mapped_paths())

        def cycles(count):
            for i in range(count):
                t = Tensor([256], "w")
                t.memory_tensor(os.path.join(sys.argv[1], str(i % 7)))
                t.memory_tensor(os.path.join(sys.argv[1], str(i % 5)))
                del t

        cycles(50)  # warm-up: the allocators reach their steady state
        before = counts()
        cycles(2000)
        print(before == counts(), before, counts())
        """,
        tmp_path,
    )
    *reports, verdict = result.stdout.splitlines()
    assert len(reports) == 2 * 2050 and verdict.startswith(b"True "), verdict + result.stderr


@pytest.mark.parametrize(
    "shape",
    [[0], [-1]],  # size 0 on an empty file; a negative size, too big for any file
)
def test_a_failed_mapping_still_holds_the_file(capfdbinary, path, shape):
    path.write_bytes(b"")
    failed = map_tensor(shape, path)
    other = map_tensor([1], path)
    assert capfdbinary.readouterr().out == b""  # held by the failed tensor
    failed.memory_tensor(str(path.with_suffix(".elsewhere")))  # lets go of path
    other.memory_tensor(str(path))
    assert capfdbinary.readouterr().out == mapped_report(bytes(path))
    assert path.stat().st_size == 4


@needs_linux("sparse files without blocks (st_blocks)")
def test_a_long_enough_sparse_file_is_mapped_as_it_is(capfdbinary, path):
    with open(path, "wb") as sparse:
        sparse.truncate(64 << 20)
    if path.stat().st_blocks:
        pytest.skip("this filesystem does not keep sparse files")
    map_tensor([4 << 20], path)  # 16 MiB of the 64 MiB
    assert capfdbinary.readouterr().out == mapped_report(bytes(path))
    assert (path.stat().st_size, path.stat().st_blocks) == (64 << 20, 0)


@needs_linux("the limit on mappings, mmap through ctypes")
@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer needs mappings of its own once the limit is reached",
)
def test_a_view_that_fails_after_lengthening_leaves_the_new_length(tmp_path):
    # The process's mapping-count limit is filled with one-page views of one
    # file (at offset 0, so they do not merge); the tensor's file is then
    # lengthened and reserved, but its view fails.
    skip_without("full-map-count")
    grown = tmp_path / "grown.bin"
    result = run_python(
        """
        import ctypes, os, sys
        from marrowgale_cpps import Tensor
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        page = os.open(sys.argv[2], os.O_RDWR | os.O_CREAT)
        os.ftruncate(page, 4096)
        views = []
        while (view := libc.mmap(None, 4096, 1, 1, page, 0)) not in (None, 2**64 - 1):
            views.append(view)
        t = Tensor([1 << 20], "w")
        t.memory_tensor(sys.argv[1])  # 4 MiB: lengthened, then no room for the view
        for view in views[-16:]:
            libc.munmap(view, 4096)
        other = Tensor([1], "other")
        other.memory_tensor(sys.argv[1])  # still held by t
        st = os.stat(sys.argv[1])
        print(st.st_size, st.st_blocks * 512 >= st.st_size, flush=True)
        """,
        grown,
        tmp_path / "page.bin",
    )
    assert result.stdout == b"4194304 True\n", result.stderr


@needs_linux("/proc, RLIMIT_NOFILE")
def test_mapped_tensors_are_not_bounded_by_the_descriptor_limit(tmp_path):
    # A view holds its file and lock by itself, so it keeps no descriptor.
    result = run_python(
        """
        import os, resource, sys
        from marrowgale_cpps import Tensor
        from proc_probe import descriptor_targets, mapped_paths
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the reports
        held = []
        for i in range(1000):
            held.append(Tensor([1024], "t"))
            held[-1].memory_tensor(os.path.join(sys.argv[1], str(i)))
        views = sum(path.startswith(sys.argv[1]) for path in mapped_paths())
        kept = sum(path.startswith(sys.argv[1]) for path in descriptor_targets())
        os.write(2, f"{views} views, {kept} descriptors".encode())
        """,
        tmp_path,
    )
    assert result.stderr == b"1000 views, 0 descriptors"

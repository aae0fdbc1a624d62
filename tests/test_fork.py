"""A forked child holds nothing of its parent's tensors, and no kept descriptor is
0, 1 or 2. Each case runs in a child interpreter, so that a hang or a crash
fails only its own test."""

import pathlib

import pytest

from helpers import linux_only, mapped_report, name_report, run_python

pytestmark = linux_only

SCENARIO = pathlib.Path(__file__).with_name("fork_scenario.py")


@pytest.mark.parametrize("check", ["freed-at-once", "outlives-child"])
@pytest.mark.parametrize("action", ["lives", "drops", "maps-own"])
def test_a_forked_child_holds_nothing_of_the_parent(tmp_path, action, check):
    held, own = tmp_path / "held.bin", tmp_path / "own.bin"
    result = run_python(SCENARIO.read_text(), held, own, action, check)
    assert result.returncode == 0, result.stderr
    report = mapped_report(bytes(held))
    child_reports = mapped_report(bytes(own)) if action == "maps-own" else b""
    assert result.stdout == report + child_reports + b"child: ok\n" + report


def test_a_fork_pool_leaves_the_file_to_its_owner(tmp_path):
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

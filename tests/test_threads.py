"""Tensors under threads. On a free-threaded build the threads run at once,
without the interpreter lock; on builds with the lock the same storm is a
regression test of everything that does not depend on the lock."""

import json
import os
import re
import sysconfig

import pytest

from helpers import HERE, MAPPED_PREFIX, NAME_PREFIX, needs_linux, run_python

free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(not free_threaded, reason="needs a free-threaded build of Python")
def test_importing_keeps_the_interpreter_lock_off_without_a_warning():
    result = run_python(
        """
        import sys, warnings
        warnings.simplefilter("error")  # the warning of a module that turns the lock on
        import marrowgale_cpps
        print(sys._is_gil_enabled())
        """,
        timeout=60,
        env={"PYTHON_GIL": ""},  # the build's default, whatever the caller set
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, b"False\n", b"")


REPORT_LINE = re.compile(
    re.escape(NAME_PREFIX) + rb"(private\d+|shared) ---\n"
    rb"|" + re.escape(MAPPED_PREFIX) + rb"(.+?) ---\n"
)


@needs_linux("/proc/self/fd and /proc/self/maps")
@pytest.mark.parametrize(
    "threads, rounds, streams",
    [
        (2, 4000, "open"),
        (8, 2000, "open"),
        (8, 2000, "closed-before-import"),
        (8, 2000, "closed-after-import"),
    ],
)
def test_a_storm_of_threads_leaves_whole_reports_exact_holds_and_sized_files(
    tmp_path, threads, rounds, streams
):
    folder = tmp_path / "storm"
    folder.mkdir()
    result = run_python(
        (HERE / "thread_storm.py").read_text(), folder, threads, rounds, streams, timeout=600
    )
    assert (result.returncode, result.stderr) == (0, b"")
    summary = json.loads((folder / "summary.json").read_bytes())
    assert (summary["wrong_holds"], summary["left_held"]) == ([], [])
    if streams != "open":  # 0-2 were given /dev/null: the reports were dropped
        assert result.stdout == b""
        assert summary["counts"]["private_map"] == threads * rounds
        return

    names, mapped = [], []
    end = 0
    for line in REPORT_LINE.finditer(result.stdout):
        assert line.start() == end, result.stdout[end : end + 200]  # nothing between lines
        end = line.end()
        if line[1] is not None:
            names.append(line[1])
        else:
            mapped.append(line[2])
    assert end == len(result.stdout), result.stdout[end : end + 200]
    counts = summary["counts"]
    assert len(names) == counts["print"]
    assert len(mapped) <= counts["map"]
    private = [p for p in mapped if os.path.basename(p).startswith(b"private")]
    assert len(private) == counts["private_map"]  # a tensor's own files always map
    assert {os.path.dirname(p) for p in mapped} == {os.fsencode(folder)}

    expected = {f"shared{i}": 60 for i in range(3)}
    for k in range(threads):
        expected.update({f"shared_own{k}": 60, f"private{k}a": 4096, f"private{k}b": 4096})
        for i in range(3):
            expected.update({f"handed{k}_{i}": 4096, f"handed{k}_{i}_again": 4096})
    sizes = {path.name: path.stat().st_size for path in folder.iterdir()}
    del sizes["summary.json"]
    assert sizes == expected

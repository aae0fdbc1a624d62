"""The reports in a notebook kernel: ipykernel, with its default capture of
descriptor 1 (a pipe that a thread of the kernel reads), driven by
jupyter_client as a notebook server drives it."""

import gc
import json
import queue
import re
import sys
import threading
import time
import warnings

import pytest

from helpers import (
    FLOODING_CALLS,
    MAP_FILES,
    child_environment,
    import_test_tool,
    name_report,
    needs_linux,
    needs_posix,
)

# What jupyter_client leaves unclosed while the kernel runs is its own.
pytestmark = pytest.mark.filterwarnings("ignore::ResourceWarning")

# Every cell has this long to finish: a sound kernel takes a few seconds for
# the longest, and a report that holds the interpreter never finishes.
CELL_DEADLINE = 30


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    import_test_tool("ipykernel")
    jupyter_client = import_test_tool("jupyter_client")
    home = tmp_path_factory.mktemp("kernel")
    # This interpreter's kernel, whatever kernels the machine has.
    kernel_folder = home / "kernels" / "this"
    kernel_folder.mkdir(parents=True)
    (kernel_folder / "kernel.json").write_text(
        json.dumps(
            {
                "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
                "display_name": "this interpreter",
                "language": "python",
            }
        )
    )
    specs = jupyter_client.kernelspec.KernelSpecManager(
        kernel_dirs=[str(home / "kernels")], ensure_native_kernel=False
    )
    manager = jupyter_client.KernelManager(
        kernel_name="this", kernel_spec_manager=specs, connection_file=str(home / "connection.json")
    )
    env = child_environment({"IPYTHONDIR": str(home), "JUPYTER_RUNTIME_DIR": str(home)})
    # ipykernel leaves descriptor 1 uncaptured under pytest; the kernel is a user's.
    env.pop("PYTEST_CURRENT_TEST", None)
    manager.start_kernel(env=env, cwd=str(home))
    client = manager.client()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=CELL_DEADLINE)
        yield manager, client
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
        del client, manager
        # jupyter_client leaves event loops unclosed: they go here, not in
        # whichever later test the collector happens to run.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            gc.collect()


def run_cell(client, code, lines=0, on_stderr=None):
    """Runs `code` in the kernel; returns its reply's content and the cell's
    standard output as bytes, once that holds `lines` lines. Fails the test
    if the cell has not finished within the deadline."""
    deadline = time.monotonic() + CELL_DEADLINE
    stdout = []

    def collect(message):
        if message["msg_type"] != "stream":
            return
        text = message["content"]["text"]
        if message["content"]["name"] == "stdout":
            stdout.append(text)
        elif on_stderr is not None:
            on_stderr(text)

    try:
        reply = client.execute_interactive(
            code, timeout=CELL_DEADLINE, output_hook=collect, allow_stdin=False
        )
    except TimeoutError:
        pytest.fail(f"the cell did not finish within {CELL_DEADLINE} s")
    # ipykernel passes on what its thread read from the pipe as it comes: the
    # last of it may follow the cell's reply.
    while "".join(stdout).count("\n") < lines:
        try:
            message = client.get_iopub_msg(timeout=max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            break
        if message["parent_header"].get("msg_id") == reply["parent_header"]["msg_id"]:
            collect(message)
    return reply["content"], "".join(stdout).encode()


def without_emoji(output):
    """The report lines with each emoji put as *: ipykernel decodes every chunk
    that it reads from the pipe alone, so an emoji cut by a chunk's end
    arrives as replacement characters."""
    return re.sub(rb"(?m)^--- [^ \n]* ", b"--- * ", output)


SETUP = f"""
import os
from marrowgale_cpps import Tensor
MAP_FILES = {MAP_FILES}
paths = [os.path.join(FOLDER, f"{{i}}.bin") for i in range(MAP_FILES)]
"""

CELLS = FLOODING_CALLS


@needs_posix("ipykernel's capture of descriptor 1 is a pipe there")
@pytest.mark.parametrize("cell, printed", CELLS)
def test_a_cell_that_reports_finishes_with_every_line(kernel, tmp_path, cell, printed):
    _, client = kernel
    code = f"FOLDER = {str(tmp_path)!r}\n" + SETUP + cell
    expected = printed(tmp_path)
    reply, stdout = run_cell(client, code, lines=expected.count(b"\n"))
    assert reply["status"] == "ok", reply
    assert without_emoji(stdout) == without_emoji(expected)


# Descriptor 1 made a full pipe that nobody reads, so the report waits until
# the interrupt; the kernel's own capture is put back after.
BLOCKED_CELL = """
import contextlib, os, sys
from marrowgale_cpps import Tensor
captured = os.dup(1)
read_end, write_end = os.pipe()
os.dup2(write_end, 1)
os.set_blocking(1, False)
for chunk in (1 << 16, 1):
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(1, b"f" * chunk)
os.set_blocking(1, True)
try:
    print("blocked", file=sys.stderr, flush=True)
    Tensor([1], "w").print()
finally:
    os.dup2(captured, 1)
    for fd in (captured, read_end, write_end):
        os.close(fd)
"""


@needs_linux("the kernel's SIGINT goes to its main thread, which waits in the write")
def test_an_interrupt_ends_a_cell_whose_report_waits(kernel):
    manager, client = kernel
    interrupted = threading.Event()
    ended = threading.Event()

    def interrupt_until_ended():
        # Again each second: an interrupt that comes before the write starts
        # waits, as it would for os.write.
        while not ended.wait(1.0 if interrupted.is_set() else 0):
            manager.interrupt_kernel()
            interrupted.set()

    def interrupt_once_blocked(text):
        if "blocked" in text and not interrupted.is_set():
            threading.Thread(target=interrupt_until_ended, daemon=True).start()
            interrupted.wait()

    try:
        reply, _ = run_cell(client, BLOCKED_CELL, on_stderr=interrupt_once_blocked)
    finally:
        ended.set()
    assert interrupted.is_set(), "the cell never reached its report"
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt", reply
    # The kernel lives on, with its capture.
    reply, stdout = run_cell(client, "Tensor([1], 'after').print()", lines=1)
    assert reply["status"] == "ok", reply
    assert stdout == name_report(b"after")

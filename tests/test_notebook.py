"""The reports in a notebook kernel: ipykernel, with its default capture of
descriptor 1 (a pipe that a thread of the kernel reads), driven by
jupyter_client as a notebook server drives it."""

import json
import os
import queue
import re
import sys

import pytest

from helpers import child_environment, import_test_tool, mapped_report, name_report, needs_posix

# Every cell has this long to finish: a sound kernel takes a few seconds for
# the longest, and a report that holds the interpreter never finishes.
CELL_DEADLINE = 30


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    import_test_tool("ipykernel")
    jupyter_client = import_test_tool("jupyter_client")
    home = tmp_path_factory.mktemp("kernel")
    # This interpreter's kernel, whatever kernels the machine has.
    spec = home / "kernels" / "this"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(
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


def run_cell(client, code, on_stderr=None):
    """Runs `code` in the kernel; returns its reply's content and the cell's
    standard output as bytes. Fails the test if the cell has not finished
    within the deadline."""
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
    return reply["content"], "".join(stdout).encode()


def without_emoji(output):
    """The report lines with each emoji put as *: ipykernel decodes every chunk
    that it reads from the pipe alone, so an emoji cut by a chunk's end
    arrives as replacement characters."""
    return re.sub(rb"(?m)^--- [^ \n]* ", b"--- * ", output)


SETUP = """
import os
from marrowgale_cpps import Tensor
"""

CELLS = [
    pytest.param(
        "Tensor([1], 'n' * 200_000).print()",
        lambda folder: name_report(b"n" * 200_000),
        id="a 200,000-character name",
    ),
    pytest.param(
        "t = Tensor([1], 'w')\nfor _ in range(10_000): t.print()",
        lambda folder: 10_000 * name_report(b"w"),
        id="10,000 print calls",
    ),
    pytest.param(
        "ts = [Tensor([1], 'w') for _ in range(4)]\n"
        "for i in range(10_000): ts[i % 4].memory_tensor(os.path.join(FOLDER, f'{i % 4}.bin'))",
        lambda folder: b"".join(
            mapped_report(os.fsencode(folder / f"{i % 4}.bin")) for i in range(10_000)
        ),
        id="10,000 memory_tensor calls",
    ),
]


@needs_posix("ipykernel's capture of descriptor 1 is a pipe there")
@pytest.mark.parametrize("cell, printed", CELLS)
def test_a_cell_that_reports_finishes_with_every_line(kernel, tmp_path, cell, printed):
    _, client = kernel
    code = SETUP + f"FOLDER = {str(tmp_path)!r}\n" + cell
    reply, stdout = run_cell(client, code)
    assert reply["status"] == "ok", reply
    assert without_emoji(stdout) == without_emoji(printed(tmp_path))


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


@needs_posix("ipykernel's capture of descriptor 1 is a pipe there")
def test_an_interrupt_ends_a_cell_whose_report_waits(kernel):
    manager, client = kernel
    interrupted = queue.SimpleQueue()

    def interrupt_once_blocked(text):
        if "blocked" in text and interrupted.empty():
            interrupted.put(True)
            manager.interrupt_kernel()

    reply, _ = run_cell(client, BLOCKED_CELL, on_stderr=interrupt_once_blocked)
    assert not interrupted.empty(), "the cell never reached its report"
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt", reply
    # The kernel lives on, with its capture.
    reply, stdout = run_cell(client, "Tensor([1], 'after').print()")
    assert reply["status"] == "ok", reply
    assert stdout == name_report(b"after")

"""The reports in a notebook kernel: ipykernel, with its default capture of
descriptor 1 (a pipe that a thread of the kernel reads) or without it, driven
by jupyter_client as a notebook server drives it; each point of
docs/notebooks.md is shown here."""

import contextlib
import gc
import json
import queue
import re
import sys
import threading
import time
import uuid
import warnings

import pytest

from helpers import (
    FLOODING_CALLS,
    MAP_FILES,
    NAME_PREFIX,
    child_environment,
    import_test_tool,
    mapped_report,
    name_report,
    needs_linux,
    needs_posix,
)

# What jupyter_client leaves unclosed while the kernel runs is its own.
pytestmark = pytest.mark.filterwarnings("ignore::ResourceWarning")

# Every cell has this long to finish: a sound kernel takes a few seconds for
# the longest, and a report that holds the interpreter never finishes.
CELL_DEADLINE = 30


@contextlib.contextmanager
def running_kernel(home, *options):
    """A kernel of this interpreter, run with ipykernel's `options`, whose
    own standard output (its terminal) is the file `home / "terminal"`;
    yields its manager and a client."""
    import_test_tool("ipykernel")
    jupyter_client = import_test_tool("jupyter_client")
    # This interpreter's kernel, whatever kernels the machine has.
    kernel_folder = home / "kernels" / "this"
    kernel_folder.mkdir(parents=True)
    (kernel_folder / "kernel.json").write_text(
        json.dumps(
            {
                "argv": [
                    *(sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"),
                    *options,
                ],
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
    with open(home / "terminal", "wb") as terminal:
        manager.start_kernel(env=env, cwd=str(home), stdout=terminal)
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


@pytest.fixture(scope="module")
def kernel_home(tmp_path_factory):
    return tmp_path_factory.mktemp("kernel")


@pytest.fixture(scope="module")
def kernel(kernel_home):
    """A kernel as a notebook server starts it: ipykernel's defaults."""
    with running_kernel(kernel_home) as started:
        yield started


def run_cell(client, code, lines=0, on_stderr=None, until=None):
    """Runs `code` in the kernel; returns its reply's content and the cell's
    standard output as bytes, once that holds `lines` lines (and the text
    `until`, when given). Fails the test if the cell has not
    finished within the deadline."""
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

    def complete():
        text = "".join(stdout)
        return text.count("\n") >= lines and (until is None or until in text)

    # ipykernel passes on what its thread read from the pipe as it comes: the
    # last of it may follow the cell's reply.
    while not complete():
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


# What a notebook user meets beyond a cell's output: the kernel's terminal,
# ipykernel's options and magics, the output history, its decoding.


@pytest.fixture(scope="module")
def kernel_without_fd_capture(tmp_path_factory):
    home = tmp_path_factory.mktemp("kernel-without-fd-capture")
    with running_kernel(home, "--IPKernelApp.capture_fd_output=False") as (_, client):
        yield home, client


def between_marks(code):
    """`code`, preceded and followed by a line of its own written to
    descriptor 1, and those two lines."""
    start, end = (f"<{mark} {uuid.uuid4().hex}>\n".encode() for mark in ("start", "end"))
    return f"import os\nos.write(1, {start!r})\n{code}\nos.write(1, {end!r})\n", start, end


def terminal_between(home, start, end):
    """What the kernel wrote to its own standard output between the lines
    `start` and `end`, once `end` is there: ipykernel copies what it reads
    from the pipe after passing it on to the cell."""
    deadline = time.monotonic() + CELL_DEADLINE
    while end not in (written := (home / "terminal").read_bytes()):
        if time.monotonic() > deadline:
            pytest.fail(f"{end!r} did not reach the kernel's terminal within {CELL_DEADLINE} s")
        time.sleep(0.05)
    return written[written.index(start) + len(start) : written.index(end)]


@needs_posix("ipykernel's capture of descriptor 1 is a pipe there")
def test_the_kernel_copies_reports_to_its_terminal_but_not_python_output(kernel, kernel_home):
    _, client = kernel
    # Flushed first, so that it goes out before the pipe's lines.
    code, start, end = between_marks(
        "from marrowgale_cpps import Tensor\nTensor([1], 'copied').print()"
    )
    reply, stdout = run_cell(client, "print('python', flush=True)\n" + code, until=end.decode())
    assert reply["status"] == "ok", reply
    assert stdout == b"python\n" + start + name_report(b"copied") + end
    assert terminal_between(kernel_home, start, end) == name_report(b"copied")


@needs_posix("ipykernel's option applies there")
def test_without_fd_capture_reports_go_only_to_the_kernels_terminal(kernel_without_fd_capture):
    home, client = kernel_without_fd_capture
    code, start, end = between_marks(
        "from marrowgale_cpps import Tensor\nTensor([1], 'only there').print()"
    )
    # A report that reached the cell would come before this line.
    reply, stdout = run_cell(client, code + "print('python')", until="python\n")
    assert reply["status"] == "ok", reply
    assert stdout == b"python\n"
    assert terminal_between(home, start, end) == name_report(b"only there")


@needs_posix("ipykernel's capture of descriptor 1 is a pipe there")
def test_capture_magic_catches_no_report_and_the_cell_still_shows_it(kernel):
    _, client = kernel
    cell = """%%capture captured
import os
from marrowgale_cpps import Tensor
Tensor([1], "not captured").print()
print("python")
os.write(1, b"end\\n")
"""
    reply, stdout = run_cell(client, cell, until="end\n")
    assert reply["status"] == "ok", reply
    assert stdout == name_report(b"not captured") + b"end\n"
    reply, stdout = run_cell(client, "print(repr(captured.stdout))", lines=1)
    assert reply["status"] == "ok", reply
    assert stdout == b"'python\\n'\n"


def file_is_held(path):
    """Whether some open description holds the exclusive lock a tensor takes."""
    import fcntl

    with open(path, "rb") as file:
        try:
            fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(file, fcntl.LOCK_UN)
        return False


@needs_posix("the file's hold is an flock there")
@pytest.mark.parametrize(
    "last_line, held",
    [("t", True), ("t;", False)],
    ids=["shown as the value", "hidden by a semicolon"],
)
def test_a_tensor_shown_as_a_cells_value_lives_on_in_the_output_history(
    kernel, tmp_path, last_line, held
):
    _, client = kernel
    path = tmp_path / "shown.bin"
    cell = (
        f"from marrowgale_cpps import Tensor\nt = Tensor([1], 'w')\nt.memory_tensor({str(path)!r})"
    )
    reply, stdout = run_cell(client, f"{cell}\n{last_line}", lines=1)
    assert reply["status"] == "ok", reply
    assert stdout == mapped_report(bytes(path))
    reply, _ = run_cell(client, "del t")
    assert reply["status"] == "ok", reply
    assert file_is_held(path) == held
    reply, _ = run_cell(client, "%reset -f out")
    assert reply["status"] == "ok", reply
    assert not file_is_held(path)


# A line of one write, whose 1,000th and 1,001st bytes are those of one
# character: ipykernel reads the pipe 1,000 bytes at a time.
SPLIT_NAME = "n" * (999 - len(NAME_PREFIX)) + "\N{LATIN SMALL LETTER E WITH ACUTE}"
SPLIT_LINE = name_report(SPLIT_NAME.encode())


@needs_linux("a pipe write of up to PIPE_BUF (4096) bytes reaches the reader whole")
@pytest.mark.parametrize(
    "call",
    [f"Tensor([1], {SPLIT_NAME!r}).print()", f"os.write(1, {SPLIT_LINE!r})"],
    ids=["report", "os.write"],
)
def test_the_kernel_decodes_each_read_alone_so_a_split_character_is_replaced(
    kernel, kernel_home, call
):
    _, client = kernel
    shown = SPLIT_LINE[:1000].decode(errors="replace") + SPLIT_LINE[1000:].decode(errors="replace")
    assert "\ufffd" in shown  # the character is split
    # A line written after, which moves no read's bounds within the first.
    end = f"<end {uuid.uuid4().hex}>\n".encode()
    code = f"import os\nfrom marrowgale_cpps import Tensor\n{call}\nos.write(1, {end!r})"
    reply, stdout = run_cell(client, code, until=end.decode())
    assert reply["status"] == "ok", reply
    assert stdout == shown.encode() + end
    # The kernel's terminal gets the bytes as they were written.
    assert terminal_between(kernel_home, b"", end).endswith(SPLIT_LINE)


@needs_posix("ipykernel's capture of descriptor 1 is a pipe there")
@pytest.mark.parametrize(
    "cell, shown",
    [
        # The kernel holds print()'s text before the report is written.
        ("print('before')\nTensor([1], 'w').print()", b"before\n" + name_report(b"w")),
        # One channel: the pipe keeps the order.
        (
            "Tensor([1], 'w').print()\nprint('after', file=sys.__stdout__, flush=True)",
            name_report(b"w") + b"after\n",
        ),
    ],
    ids=["print before", "sys.__stdout__ after"],
)
def test_what_keeps_python_output_in_order_with_reports(kernel, cell, shown):
    _, client = kernel
    code = f"import sys\nfrom marrowgale_cpps import Tensor\n{cell}"
    reply, stdout = run_cell(client, code, lines=shown.count(b"\n"))
    assert reply["status"] == "ok", reply
    assert stdout == shown

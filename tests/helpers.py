"""Shared helpers: report lines as raw bytes and child interpreters."""

import contextlib
import functools
import importlib
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap
import threading

import pytest

HERE = pathlib.Path(__file__).parent

NAME_PREFIX = "--- \N{TROPHY} THE KING'S MEMORY: ".encode()
MAPPED_PREFIX = "--- \N{SATELLITE}\ufe0f VAULT MAPPED: ".encode()


def needs_linux(facility):
    """Skips a test elsewhere, with the reason: the Linux facility it needs."""
    return pytest.mark.skipif(
        not sys.platform.startswith("linux"), reason=f"needs Linux: {facility}"
    )


def needs_posix(facility):
    """Skips a test elsewhere, with the reason: the POSIX facility it needs."""
    return pytest.mark.skipif(os.name != "posix", reason=f"needs POSIX: {facility}")


FREE_THREADED = sysconfig.get_config_var("Py_GIL_DISABLED") == 1


def import_test_tool(name):
    """Imports a tool of the `test` extra that the calling tests need.

    hypothesis and mypy have no wheels for some free-threaded builds (3.13t),
    and their source builds need Rust crates, so there they may be missing and
    the tests skip, naming the tool; on every other build, they must be there.
    """
    if FREE_THREADED:
        return pytest.importorskip(name, reason=f"{name} has no wheel for this free-threaded build")
    return importlib.import_module(name)


# Behaviours that some tests rely on and that qemu-user, which runs the suite
# for Linux aarch64 on another machine, lacks. Each is probed in a fresh
# interpreter (under qemu too, where the suite runs under it); where the probe
# fails, those tests skip with the limit named, and a real kernel runs them.
BEHAVIOUR_PROBES = {
    "dontfork": (
        """
        import mmap, os, resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # the child's fault leaves no core file
        view = mmap.mmap(-1, mmap.PAGESIZE)
        view.madvise(mmap.MADV_DONTFORK)
        pid = os.fork()
        if pid == 0:
            view[0]  # a fault, where the child did not inherit the page
            os._exit(0)
        # SIGSEGV, or SIGABRT where a sanitizer's handler takes the fault first.
        print(os.WIFSIGNALED(os.waitpid(pid, 0)[1]))
        """,
        "qemu-user: madvise(MADV_DONTFORK) succeeds and does nothing, "
        "so a forked child inherits every view",
    ),
    "top-down": (
        """
        import mmap, os, tempfile
        from proc_probe import address_ranges
        views = []
        with tempfile.TemporaryDirectory() as folder:
            for name in "ab":
                with open(os.path.join(folder, name), "w+b") as file:
                    file.truncate(1 << 20)
                    views.append(mmap.mmap(file.fileno(), 0))
            [(_, end)], [(start, _)] = (address_ranges(os.path.join(folder, n)) for n in "ba")
            print(end <= start)
        """,
        "qemu-user: it places mappings bottom-up, where the kernel places them "
        "top-down from the highest gap",
    ),
    "full-map-count": (
        """
        import ctypes, mmap, os, resource, tempfile
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # nor does qemu's crash
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        c = ctypes
        libc.mmap.argtypes = [c.c_void_p, c.c_size_t, c.c_int, c.c_int, c.c_int, c.c_long]
        with tempfile.TemporaryFile() as page:
            page.truncate(mmap.PAGESIZE)
            pid = os.fork()
            if pid == 0:
                # One-page views, at offset 0 so they do not merge, until none is left.
                while libc.mmap(
                    None, mmap.PAGESIZE, mmap.PROT_READ, mmap.MAP_SHARED, page.fileno(), 0
                ) not in (None, 2**64 - 1):
                    pass
                import decimal  # code not run before; it fails with an exception
                os._exit(0)
            print(os.WIFEXITED(os.waitpid(pid, 0)[1]))
        """,
        "qemu-user: it needs mappings of its own to run the program, and crashes "
        "once the process's mapping-count limit is full",
    ),
    # Run with a folder on a hugetlbfs.
    "hugetlbfs-mmap": (
        """
        import errno, mmap, os, sys
        huge_page = os.statvfs(sys.argv[1]).f_bsize
        with open(os.path.join(sys.argv[1], "probe"), "w+b") as file:
            file.truncate(huge_page)
            try:
                mmap.mmap(file.fileno(), huge_page).close()
            except OSError as error:  # any other error is the test's to meet
                print(error.errno != errno.EINVAL)
            else:
                print(True)
        """,
        "qemu-user: mmap() of a file on a hugetlbfs fails with EINVAL",
    ),
}


@functools.cache
def behaviour_holds(behaviour, *args):
    code, _ = BEHAVIOUR_PROBES[behaviour]
    result = run_python(code, *args, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout == b"True\n"


def skip_without(behaviour, *args):
    """Skips the calling test where the probe of `behaviour` fails."""
    if not behaviour_holds(behaviour, *args):
        pytest.skip(BEHAVIOUR_PROBES[behaviour][1])


def name_report(name: bytes) -> bytes:
    return NAME_PREFIX + name + b" ---\n"


def mapped_report(path: bytes) -> bytes:
    return MAPPED_PREFIX + path + b" ---\n"


# Preloaded by tests/run_sanitized.sh; a compiler run under them needs several
# times the memory.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def build_extension(folder, name, source, include_folders, optimise=()):
    """Compiles `source` into the extension module `name` in `folder` with the
    command-line C++ compiler (c++ or $CXX), or skips where there is none."""
    compiler = os.environ.get("CXX") or shutil.which("c++")
    if os.name == "nt" or compiler is None:
        pytest.skip("needs a C++ compiler on the command line (c++ or $CXX), not MSVC")
    source_file = folder / f"{name}.cpp"
    source_file.write_text(source)
    target = folder / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    flags = ["-std=c++17", *optimise, "-shared", "-fPIC", "-fvisibility=hidden"]
    if sys.platform == "darwin":
        flags += ["-undefined", "dynamic_lookup"]
    includes = ["-I" + str(include) for include in include_folders]
    includes.append("-I" + sysconfig.get_paths()["include"])
    # The compiler is not under test: it runs without the sanitizer runtimes
    # that tests/run_sanitized.sh preloads, which made it need 1.3 GB instead
    # of 0.35 GB. A compiler killed by a signal (the kernel's out-of-memory
    # killer on a loaded machine) says nothing of the module: it is run again.
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    for _ in range(3):
        built = subprocess.run(
            [compiler, *flags, *includes, str(source_file), "-o", str(target)],
            capture_output=True,
            text=True,
            timeout=600,
            env=env,
        )
        # gcc and clang report a compiler process killed by a signal so.
        if built.returncode >= 0 and "Killed" not in built.stderr:
            break
    assert built.returncode == 0, built.stderr
    return target


def build_pybind11_extension(tmp_path_factory, name, source):
    """Builds the pybind11 module `name` from `source` in a folder of its own,
    which it returns; skips where pybind11 is not installed."""
    pybind11 = pytest.importorskip("pybind11")
    folder = tmp_path_factory.mktemp(name)
    build_extension(folder, name, source, [pybind11.get_include()])
    return folder


# Calls that each fill a pipe many times over, as a notebook cell or a child
# runs them (with `Tensor` imported and `paths`, MAP_FILES files of a folder),
# and the bytes they print for that folder.
MAP_FILES = 4
FLOODING_CALLS = [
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
        "ts = [Tensor([1], 'w') for _ in range(MAP_FILES)]\n"
        "for i in range(10_000): ts[i % MAP_FILES].memory_tensor(paths[i % MAP_FILES])",
        lambda folder: b"".join(
            mapped_report(os.fsencode(folder / f"{i % MAP_FILES}.bin")) for i in range(10_000)
        ),
        id="10,000 memory_tensor calls",
    ),
]


def child_environment(extra=None):
    """The environment users have (Python's own streams block-buffered into
    pipes), with this folder importable so children can use the probes here."""
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE")
    }
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    env.update(extra or {})
    return env


def kill_all(process):
    """Ends a child and, on POSIX, every process it forked (its own session)."""
    if os.name == "posix":
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    process.kill()


def communicate_or_kill(process, timeout):
    """The child's output once it ends; past `timeout` it is killed, with what
    it forked, and the test fails instead of hanging the suite."""
    try:
        return process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_all(process)
        process.communicate(timeout=10)
        raise


def run_python(code, *args, timeout=120, env=None, **kwargs):
    """Runs `code` in a fresh interpreter, so that a crash fails only the test.

    Output is returned as raw bytes; where the order of Python's output and
    the module's reports matters, the code flushes. A child that outlives
    `timeout`, or leaves a forked process behind holding its pipes, fails the
    test instead of hanging the suite.
    """
    with subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_environment(env),
        start_new_session=os.name == "posix",
        **kwargs,
    ) as process:
        stdout, stderr = communicate_or_kill(process, timeout)
        return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def read_line(stream, timeout=60):
    """One line from a child's pipe, or a failure once `timeout` passes."""
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(stream.readline()), daemon=True).start()
    try:
        return lines.get(timeout=timeout)
    except queue.Empty:
        pytest.fail(f"no line from the child within {timeout} s")


@contextlib.contextmanager
def living_python(code, *args):
    """A child interpreter that runs `code` and lives on until the test ends:
    its stdin, stdout and stderr are pipes, and it is killed at the end."""
    process = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_environment(),
        start_new_session=os.name == "posix",
    )
    try:
        yield process
    finally:
        kill_all(process)
        process.communicate(timeout=10)

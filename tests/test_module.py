"""The module as the interpreter sees it: documentation, class, signatures, imports."""

import glob
import importlib.util
import os
import platform
import re
import shutil
import subprocess
import sys

import pytest

import marrowgale_cpps
from helpers import FREE_THREADED, run_python
from marrowgale_cpps import Tensor

DOC = "Marrowgale C++ Core: The Silicon Spirit of the Duskwater District"


def test_module_sets_only_its_doc_and_tensor():
    assert marrowgale_cpps.__doc__ == DOC
    interpreter_set = {"__name__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(marrowgale_cpps)) - interpreter_set == {"__doc__", "Tensor"}


def test_tensor_class_properties():
    assert Tensor.__module__ == "marrowgale_cpps"
    assert Tensor.__name__ == Tensor.__qualname__ == "Tensor"
    assert Tensor.__doc__ is None
    methods = [key for key in Tensor.__dict__ if key not in ("__doc__", "__module__")]
    assert methods == ["__init__", "_pybind11_conduit_v1_", "memory_tensor", "print", "__reduce__"]
    with pytest.raises(AttributeError):
        Tensor([1], "w").extra = 1
    with pytest.raises(TypeError):
        memoryview(Tensor([1], "w"))


@pytest.mark.parametrize(
    "method, doc",
    [
        (
            Tensor.__init__,
            "__init__(self: marrowgale_cpps.Tensor, arg0: collections.abc.Sequence"
            "[typing.SupportsInt | typing.SupportsIndex], arg1: str) -> None\n",
        ),
        (Tensor.memory_tensor, "memory_tensor(self: marrowgale_cpps.Tensor, arg0: str) -> None\n"),
        (Tensor.print, "print(self: marrowgale_cpps.Tensor) -> None\n"),
        (Tensor.__reduce__, "__reduce__(self: object) -> object\n"),
    ],
)
def test_method_docs(method, doc):
    assert method.__doc__ == doc


def test_init_again_is_ignored(capfdbinary):
    t = Tensor([2], "first")
    assert t.__init__([4], "other") is None
    t.print()
    assert b"first" in capfdbinary.readouterr().out


def test_init_with_foreign_self():
    with pytest.raises(TypeError) as error:
        Tensor.__init__(object(), [2], "w")
    assert str(error.value) == "__init__(self, ...) called with invalid or missing `self` argument"


def test_subclasses(capfdbinary):
    class Plain(Tensor):
        pass

    class Forgetful(Tensor):
        def __init__(self):
            pass

    Plain([2], "sub").print()
    assert b"sub ---\n" in capfdbinary.readouterr().out
    with pytest.raises(TypeError) as error:
        Forgetful()
    assert (
        str(error.value)
        == "marrowgale_cpps.Tensor.__init__() must be called when overriding __init__"
    )


# Bounds a step of a child that takes milliseconds: one that never returns
# (an import that calls its own create slot in a loop, holding the lock) ends
# the child with every thread's traceback, instead of at the test's timeout.
BOUNDED = "faulthandler.dump_traceback_later(20, exit=True)"


def test_reimport_returns_the_same_module():
    # Children here write bytes: print() would end the line in CR LF on Windows.
    result = run_python(
        f"""
        import faulthandler, os, sys, marrowgale_cpps as first
        tensor = first.Tensor
        del sys.modules["marrowgale_cpps"]
        {BOUNDED}
        import marrowgale_cpps as second
        faulthandler.cancel_dump_traceback_later()
        os.write(1, f"{{second is first}} {{second.Tensor is tensor}}\\n".encode())
        """
    )
    assert result.stdout == b"True True\n", result.stderr


def test_second_name_for_the_same_file_is_refused(tmp_path):
    package = tmp_path / "other"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(marrowgale_cpps.__file__, package)
    result = run_python(
        """
        import os, marrowgale_cpps
        try:
            import other.marrowgale_cpps
        except ImportError as error:
            os.write(1, f"{error}\\n".encode())
        """,
        cwd=tmp_path,
    )
    assert result.stdout == b'generic_type: type "Tensor" is already registered!\n', result.stderr


THIS_VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"


def same_machine(interpreter):
    """Whether an interpreter runs as this one does, for the same processor
    (pyenv's x86-64 releases beside an aarch64 interpreter under emulation)."""
    code = "import platform; print(platform.machine())"
    result = subprocess.run([interpreter, "-c", code], capture_output=True, text=True, timeout=60)
    return result.stdout.strip() == platform.machine()


def other_series():
    """CPython releases from 3.10 on for this processor, one for each series but
    this one: pyenv's, and for a series pyenv lacks, the system's (Debian's
    python3.14 beside python3.15, say)."""
    if sys.platform == "win32":
        # Both places hold POSIX programs (under Wine, Linux's own, on drive Z:).
        return []
    found = {}
    for interpreter in sorted(glob.glob("/usr/bin/python3.1[0-9]")):
        found[os.path.basename(interpreter).removeprefix("python")] = interpreter
    if shutil.which("pyenv") is not None:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=60)
        for path in sorted(glob.glob(os.path.join(root.stdout.strip(), "versions", "*", "bin"))):
            series = re.fullmatch(r"(3\.1\d)\.\d+", os.path.basename(os.path.dirname(path)))
            if series:
                found[series[1]] = os.path.join(path, "python3")
    found.pop(THIS_VERSION, None)
    return sorted((s, path) for s, path in found.items() if same_machine(path))


OTHER_SERIES = other_series()


@pytest.mark.skipif(
    not OTHER_SERIES, reason="no other CPython series from 3.10 on is installed for this processor"
)
@pytest.mark.parametrize(
    "version, interpreter", OTHER_SERIES, ids=[version for version, _ in OTHER_SERIES]
)
def test_other_interpreter_versions_are_refused(version, interpreter):
    code = """
import importlib.util, sys
found = importlib.util.spec_from_file_location("marrowgale_cpps", sys.argv[1])
try:
    importlib.util.module_from_spec(found)
except ImportError as error:
    print(error)
print(sys.version)
"""
    result = subprocess.run(
        [interpreter, "-c", code, marrowgale_cpps.__file__],
        capture_output=True,
        text=True,
        timeout=120,
    )
    message, runtime = result.stdout.split("\n", 1)
    assert runtime.startswith(version), result.stderr
    # The entry point refuses with the version the module was built for. The
    # dynamic loader may refuse first, when the module calls a function that
    # the other series does not have.
    gate = (
        f"Python version mismatch: module was compiled for Python {THIS_VERSION}, "
        f"but the interpreter version is incompatible: {runtime.rstrip()}."
    )
    loader = f"{marrowgale_cpps.__file__}: undefined symbol: "
    assert message == gate or message.startswith(loader), message


# Why a subinterpreter is refused, on this version: measured with the check
# removed, pybind11's entry point hangs there before 3.12. From 3.12 on the
# import works, but a thread that used the module in a subinterpreter since
# destroyed, entering a new one at the same address, meets pybind11's cached
# registry of the dead one, and the process aborts.
SUBINTERPRETER_REFUSAL = (
    "marrowgale_cpps cannot be imported in a subinterpreter: "
    + (
        f"its pybind11 entry point would hang there on Python {THIS_VERSION}"
        if sys.version_info < (3, 12)
        else f"on Python {THIS_VERSION}, pybind11 can take the types of a destroyed "
        "subinterpreter for those of a new one there and abort the process"
    )
    + ". Import it in the main interpreter (under mod_wsgi, in the global application group)."
)
# CPython's own refusal, before the module runs: for subinterpreters with a
# lock of their own from 3.13 on, and for every subinterpreter on a
# free-threaded build, which checks that each extension declares support.
CPYTHON_REFUSAL = "module marrowgale_cpps does not support loading in subinterpreters"


@pytest.mark.skipif(
    all(importlib.util.find_spec(name) is None for name in ("_testcapi", "_xxsubinterpreters")),
    reason="needs CPython's _testcapi or _xxsubinterpreters to start a subinterpreter",
)
def test_a_subinterpreter_import_fails_at_once_and_the_main_one_still_works():
    # A CPython installed without its test modules has no _testcapi (Windows'
    # embeddable one, say); _xxsubinterpreters starts a subinterpreter there.
    result = run_python(
        f"""
        try:
            from _testcapi import run_in_subinterp
        except ImportError:
            import _xxsubinterpreters

            def run_in_subinterp(code):
                interpreter = _xxsubinterpreters.create()
                _xxsubinterpreters.run_string(interpreter, code)
                _xxsubinterpreters.destroy(interpreter)

        import faulthandler
        {BOUNDED}
        run_in_subinterp('''
        import os
        try:
            import marrowgale_cpps
        except ImportError as error:
            os.write(1, ("ImportError: %s\\\\n" % error).encode())
        ''')
        from marrowgale_cpps import Tensor
        Tensor([1], "main").print()
        faulthandler.cancel_dump_traceback_later()
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    refusal = CPYTHON_REFUSAL if FREE_THREADED else SUBINTERPRETER_REFUSAL
    assert result.stdout == (
        b"ImportError: " + refusal.encode() + b"\n"
        b"--- \xf0\x9f\x8f\x86 THE KING'S MEMORY: main ---\n"
    )


INTERPRETERS = "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters"
IMPORT_AND_USE = """
import os
try:
    import marrowgale_cpps
except ImportError as error:
    os.write(1, b"ImportError: " + str(error).encode() + b"\\n")
else:
    marrowgale_cpps.Tensor([1], "sub").print()
"""
USE_AGAIN = """
import sys
if "marrowgale_cpps" in sys.modules:
    sys.modules["marrowgale_cpps"].Tensor([1], "again").print()
"""


@pytest.mark.skipif(
    sys.version_info < (3, 12) or importlib.util.find_spec(INTERPRETERS) is None,
    reason="needs CPython's subinterpreter module of 3.12 on, which chooses their lock",
)
@pytest.mark.parametrize("lock", ["shared", "own"])
def test_a_thread_entering_subinterpreters_in_turn_is_refused_in_each(lock):
    # Without the check this aborts: a worker thread uses the module in one
    # subinterpreter, which is destroyed; the next one is often placed at the
    # same address, imports the module on the main thread, and the worker then
    # makes a tensor there with pybind11's cached registry of the dead one.
    result = run_python(
        f"""
        import queue, sys, threading, {INTERPRETERS} as interpreters
        if sys.version_info >= (3, 13):
            config = "legacy" if sys.argv[1] == "shared" else "isolated"
            create = lambda: interpreters.create(config)
        else:
            create = lambda: interpreters.create(isolated=sys.argv[1] != "shared")
        jobs = queue.Queue()

        def worker():  # an error in a job is printed, so that the test fails at once
            for job in iter(jobs.get, None):
                try:
                    job()
                except BaseException as error:
                    print("worker:", repr(error), flush=True)
                finally:
                    jobs.task_done()

        threading.Thread(target=worker, daemon=True).start()

        def on_worker(job):
            jobs.put(job)
            jobs.join()

        import faulthandler
        {BOUNDED}
        for _ in range(5):
            first = create()
            on_worker(lambda: interpreters.run_string(first, {IMPORT_AND_USE!r}))
            interpreters.destroy(first)
            second = create()
            interpreters.run_string(second, {IMPORT_AND_USE!r})
            on_worker(lambda: interpreters.run_string(second, {USE_AGAIN!r}))
            interpreters.destroy(second)
        from marrowgale_cpps import Tensor
        Tensor([1], "main").print()
        faulthandler.cancel_dump_traceback_later()
        """,
        lock,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    *refusals, main = result.stdout.split(b"\n")[:-1]
    assert main == b"--- \xf0\x9f\x8f\x86 THE KING'S MEMORY: main ---"
    refused = {b"ImportError: " + SUBINTERPRETER_REFUSAL.encode()}
    if lock == "own" or FREE_THREADED:
        # From 3.13 on, CPython refuses first: the module does not declare
        # support for subinterpreters with a lock of their own, nor, on a
        # free-threaded build, for any.
        refused.add(b"ImportError: " + CPYTHON_REFUSAL.encode())
    assert len(refusals) == 10 and set(refusals) <= refused, result.stdout

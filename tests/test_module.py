"""The module as the interpreter sees it: documentation, class, signatures, imports."""

import glob
import importlib.util
import os
import shutil
import subprocess

import pytest

import marrowgale_cpps
from helpers import run_python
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


def test_reimport_returns_the_same_module():
    # Children here write bytes: print() would end the line in CR LF on Windows.
    result = run_python(
        """
        import os, sys, marrowgale_cpps as first
        tensor = first.Tensor
        del sys.modules["marrowgale_cpps"]
        import marrowgale_cpps as second
        os.write(1, f"{second is first} {second.Tensor is tensor}\\n".encode())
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


def other_interpreters():
    if shutil.which("pyenv") is None:
        return []
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=60)
    root = root.stdout.strip()
    return sorted(glob.glob(os.path.join(root, "versions", "3.1[1-9]*", "bin", "python3")))[:1]


@pytest.mark.skipif(not other_interpreters(), reason="no CPython other than 3.10 is installed")
def test_other_interpreter_versions_are_refused():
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
        [other_interpreters()[0], "-c", code, marrowgale_cpps.__file__],
        capture_output=True,
        text=True,
        timeout=120,
    )
    message, version = result.stdout.split("\n", 1)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.10, "
        f"but the interpreter version is incompatible: {version.rstrip()}."
    ), result.stderr


@pytest.mark.skipif(
    all(importlib.util.find_spec(name) is None for name in ("_testcapi", "_xxsubinterpreters")),
    reason="needs CPython's _testcapi or _xxsubinterpreters to start a subinterpreter",
)
def test_a_subinterpreter_import_fails_at_once_and_the_main_one_still_works():
    # pybind11's entry point would hang there; the module's own refuses first.
    # A CPython installed without its test modules has no _testcapi (Windows'
    # embeddable one, say); _xxsubinterpreters starts a subinterpreter there.
    result = run_python(
        """
        try:
            from _testcapi import run_in_subinterp
        except ImportError:
            import _xxsubinterpreters

            def run_in_subinterp(code):
                interpreter = _xxsubinterpreters.create()
                _xxsubinterpreters.run_string(interpreter, code)
                _xxsubinterpreters.destroy(interpreter)

        run_in_subinterp('''
        import os
        try:
            import marrowgale_cpps
        except ImportError as error:
            os.write(1, ("ImportError: %s\\\\n" % error).encode())
        ''')
        from marrowgale_cpps import Tensor
        Tensor([1], "main").print()
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        b"ImportError: marrowgale_cpps cannot be imported in a subinterpreter: its pybind11 "
        b"entry point would hang there on Python 3.10. Import it in the main interpreter "
        b"(under mod_wsgi, in the global application group).\n"
        b"--- \xf0\x9f\x8f\x86 THE KING'S MEMORY: main ---\n"
    )

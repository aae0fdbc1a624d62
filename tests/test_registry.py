"""Another extension whose C++ class is also named Tensor, bound with the same
pybind11 series, imports beside this module in either order: pybind11 modules
share one registry of C++ types, and this module's record is marrowgale::Tensor."""

import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from helpers import name_report, run_python

OTHER = r"""
#include <pybind11/pybind11.h>

class Tensor {
  public:
    int seven = 7;
};

PYBIND11_MODULE(other_tensor, m) {
    pybind11::class_<Tensor>(m, "Tensor")
        .def(pybind11::init<>())
        .def_readonly("seven", &Tensor::seven);
}
"""


SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


@pytest.fixture(scope="module")
def other_extension(tmp_path_factory):
    pybind11 = pytest.importorskip("pybind11")
    compiler = os.environ.get("CXX") or shutil.which("c++")
    if os.name == "nt" or compiler is None:
        pytest.skip("needs a C++ compiler on the command line (c++ or $CXX), not MSVC")
    folder = tmp_path_factory.mktemp("other")
    source = folder / "other_tensor.cpp"
    source.write_text(OTHER)
    target = folder / ("other_tensor" + sysconfig.get_config_var("EXT_SUFFIX"))
    flags = ["-std=c++17", "-shared", "-fPIC", "-fvisibility=hidden"]
    if sys.platform == "darwin":
        flags += ["-undefined", "dynamic_lookup"]
    includes = ["-I" + pybind11.get_include(), "-I" + sysconfig.get_paths()["include"]]
    # The compiler is not under test: it runs without the sanitizer runtimes
    # that tests/run_sanitized.sh preloads, which made it need 1.3 GB instead
    # of 0.35 GB. A compiler killed by a signal (the kernel's out-of-memory
    # killer on a loaded machine) says nothing of the module: it is run again.
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    for _ in range(3):
        built = subprocess.run(
            [compiler, *flags, *includes, str(source), "-o", str(target)],
            capture_output=True,
            text=True,
            timeout=600,
            env=env,
        )
        # gcc and clang report a compiler process killed by a signal so.
        if built.returncode >= 0 and "Killed" not in built.stderr:
            break
    assert built.returncode == 0, built.stderr
    return folder


@pytest.mark.parametrize("first", ["other_tensor", "marrowgale_cpps"])
def test_another_modules_tensor_class_does_not_clash(other_extension, first):
    second = "marrowgale_cpps" if first == "other_tensor" else "other_tensor"
    result = run_python(
        f"""
        import {first}, {second}
        print(other_tensor.Tensor().seven, flush=True)
        marrowgale_cpps.Tensor([1], "mine").print()
        """,
        cwd=other_extension,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"7\n" + name_report(b"mine")

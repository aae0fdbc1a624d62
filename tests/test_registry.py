"""Another extension whose C++ class is also named Tensor, bound with the same
pybind11 series, imports beside this module in either order: pybind11 modules
share one registry of C++ types, and this module's record is marrowgale::Tensor."""

import pytest

from helpers import build_pybind11_extension, name_report, run_python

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


@pytest.fixture(scope="module")
def other_extension(tmp_path_factory):
    return build_pybind11_extension(tmp_path_factory, "other_tensor", OTHER)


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

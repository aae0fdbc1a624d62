// Entry point of the marrowgale_cpps extension: the module's doc string and
// the Tensor class with its three methods, in registration order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/constructed_tensor.h"
#include "tensor/tensor.h"

namespace py = pybind11;

PYBIND11_MODULE(marrowgale_cpps, m) {
    m.doc() = "Marrowgale C++ Core: The Silicon Spirit of the Duskwater District";

    py::class_<Tensor>(m, "Tensor")
        .def(py::init<std::vector<std::int32_t>, std::string>())
        .def("memory_tensor",
             [](ConstructedTensor self, const std::string& path) { self->memory_tensor(path); })
        .def("print", [](ConstructedTensor self) { self->print(); });
}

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
        .def("print", [](ConstructedTensor self) { self->print(); })
        // The record cannot be rebuilt from state. Without this, pickle's
        // protocols 0 and 1 and copy's fallbacks call the base type on the
        // object, and pybind11's allocation then aborts the interpreter.
        .def("__reduce__", [](py::handle self) -> py::object {
            throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                                 "' object");
        });
}

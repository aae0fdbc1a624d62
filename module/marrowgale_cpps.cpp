// Entry point of the marrowgale_cpps extension: the module's doc string and
// the Tensor class with its methods, in registration order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/constructed_tensor.h"
#include "tensor/tensor.h"

namespace py = pybind11;

// pybind11's entry point takes the interpreter lock through the PyGILState API,
// which hangs in a subinterpreter before Python 3.12. Its name is moved aside
// here, and the module's own entry point below calls it only from the main
// interpreter; the module definition is pybind11's, multi-phase, unchanged.
#define PyInit_marrowgale_cpps marrowgale_cpps_pybind11_entry
PYBIND11_MODULE(marrowgale_cpps, m) {
    m.doc() = "Marrowgale C++ Core: The Silicon Spirit of the Duskwater District";

    py::class_<marrowgale::Tensor>(m, "Tensor")
        .def(py::init<std::vector<std::int32_t>, std::string>())
        .def("memory_tensor", [](marrowgale::ConstructedTensor self,
                                 const std::string& path) { self->memory_tensor(path); })
        .def("print", [](marrowgale::ConstructedTensor self) { self->print(); })
        // The record cannot be rebuilt from state. Without this, pickle's
        // protocols 0 and 1 and copy's fallbacks call the base type on the
        // object, and pybind11's allocation then aborts the interpreter.
        .def("__reduce__", [](py::handle self) -> py::object {
            throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                                 "' object");
        });
}
#undef PyInit_marrowgale_cpps

extern "C" PYBIND11_EXPORT PyObject* PyInit_marrowgale_cpps() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "marrowgale_cpps cannot be imported in a subinterpreter: its pybind11 "
                        "entry point would hang there on Python 3.10. Import it in the main "
                        "interpreter (under mod_wsgi, in the global application group).");
        return nullptr;
    }
    return marrowgale_cpps_pybind11_entry();
}

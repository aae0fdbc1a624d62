// Entry point of the marrowgale_cpps extension: the module's doc string and
// the Tensor class with its methods, in registration order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module/constructed_tensor.h"
#include "module/pybind11_fork.h"
#include "module/report_runtime.h"
#include "tensor/tensor.h"

namespace py = pybind11;

// pybind11's entry point is renamed and kept out of the export table: the
// module's own entry point below, the only export, calls it from the main
// interpreter alone. The module definition is pybind11's, multi-phase.
//
// It declares that it runs without the interpreter lock, so a free-threaded
// build keeps the lock off (builds with the lock ignore the declaration).
// memory_tensor calls on one record take turns (MapTurn); native consumers'
// guards never wait for them, since each guard pins the view it took.
// print reads only the constant name; deallocation runs when no other thread
// has a reference, and a guard is one.
namespace {

// memory_tensor's turn on one tensor, for the call's length. A second call
// waits for the first alone, detached from the interpreter (the first may
// need it back, for its report). Every 20 ms it attaches again to run the
// handlers of signals that came meanwhile: if one raises, as Ctrl-C's does,
// the constructor throws it having taken nothing. It attaches again in plain
// code, never in a destructor: at exit CPython ends a daemon thread there by
// an unwind that a noexcept frame would turn into an abort.
class MapTurn {
  public:
    explicit MapTurn(const marrowgale::Tensor& record) : tensor(record) {
        if (!tensor.try_take_map_turn()) wait();
    }
    ~MapTurn() { tensor.give_back_map_turn(); }
    MapTurn(const MapTurn&) = delete;
    MapTurn& operator=(const MapTurn&) = delete;

  private:
    void wait() {
        for (;;) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            PyThreadState* detached = PyEval_SaveThread();
            bool taken = false;
            for (unsigned round = 0; !taken && std::chrono::steady_clock::now() < deadline;
                 ++round) {
                // Yields first (a map lasts a few system calls), then sleeps.
                if (round < 64) {
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                taken = tensor.try_take_map_turn();
            }
            PyEval_RestoreThread(detached);
            if (taken) return;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    const marrowgale::Tensor& tensor;
};

}  // namespace

#define PyInit_marrowgale_cpps marrowgale_cpps_pybind11_entry
#pragma push_macro("PYBIND11_EXPORT")
#undef PYBIND11_EXPORT
#define PYBIND11_EXPORT
PYBIND11_MODULE(marrowgale_cpps, m, py::mod_gil_not_used()) {
    m.doc() = "Marrowgale C++ Core: The Silicon Spirit of the Duskwater District";
    marrowgale::report_in_python();
    marrowgale::Tensor::count_forks_from_now();
    marrowgale::unlock_pybind11_internals_in_forked_children();

    py::class_<marrowgale::Tensor>(m, "Tensor")
        .def(py::init<std::vector<std::int32_t>, std::string>())
        .def("memory_tensor",
             [](marrowgale::ConstructedTensor self, const std::string& path) {
                 const MapTurn alone(*self);
                 self->memory_tensor(path);
             })
        .def("print", [](marrowgale::ConstructedTensor self) { self->print(); })
        // The record cannot be rebuilt from state. Without this, pickle's
        // protocols 0 and 1 and copy's fallbacks call the base type on the
        // object, and pybind11's allocation then aborts the interpreter.
        .def("__reduce__", [](py::handle self) -> py::object {
            throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                                 "' object");
        });
}
#pragma pop_macro("PYBIND11_EXPORT")
#undef PyInit_marrowgale_cpps

namespace {

// Subinterpreters are refused on every version, for a reason that depends on it.
// Before 3.12, pybind11's entry point takes the interpreter lock through the
// PyGILState API, which hangs in a subinterpreter. From 3.12 on, pybind11 keeps
// its type registry per interpreter but caches it per thread by the
// interpreter's address: a thread that used the module in a subinterpreter
// since destroyed takes that dead registry for a new subinterpreter at the same
// address, and the process aborts.
#define MARROWGALE_PYTHON \
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)
constexpr const char* subinterpreter_refusal =
    "marrowgale_cpps cannot be imported in a subinterpreter: "
#if PY_VERSION_HEX < 0x030C0000
    "its pybind11 entry point would hang there on Python " MARROWGALE_PYTHON
#else
    "on Python " MARROWGALE_PYTHON
    ", pybind11 can take the types of a destroyed "
    "subinterpreter for those of a new one there and abort the process"
#endif
    ". Import it in the main interpreter (under mod_wsgi, in the global application group).";
#undef MARROWGALE_PYTHON

// True, with the ImportError set, when the current interpreter is not the main one.
bool refused_in_subinterpreter() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, subinterpreter_refusal);
        return true;
    }
    return false;
}

#if PY_VERSION_HEX >= 0x030D0000
// From 3.13 on, CPython runs an extension's entry point in the main interpreter
// even for an import in a subinterpreter; the create slot runs in the importing
// interpreter, so the check is made there as well.
using CreateSlot = PyObject* (*)(PyObject*, PyModuleDef*);
CreateSlot pybind11_create = nullptr;

// `found` is what the import system found for the module (its name, origin).
PyObject* create_in_main_interpreter_only(PyObject* found, PyModuleDef* definition) {
    return refused_in_subinterpreter() ? nullptr : pybind11_create(found, definition);
}

// Puts the check in front of pybind11's create slot. The definition is the same
// static object on every call, changed once: without the interpreter lock, two
// threads could load the module at the same time.
PyObject* with_checked_create(PyObject* definition_object) {
    if (definition_object == nullptr) {
        return nullptr;
    }
    static std::once_flag checked_once;
    auto* definition = reinterpret_cast<PyModuleDef*>(definition_object);
    std::call_once(checked_once, [definition] {
        for (PyModuleDef_Slot* slot = definition->m_slots; slot->slot != 0; ++slot) {
            if (slot->slot == Py_mod_create) {
                pybind11_create = reinterpret_cast<CreateSlot>(slot->value);
                slot->value = reinterpret_cast<void*>(&create_in_main_interpreter_only);
            }
        }
    });
    return definition_object;
}
#endif

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_marrowgale_cpps() {
    if (refused_in_subinterpreter()) {
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030D0000
    return with_checked_create(marrowgale_cpps_pybind11_entry());
#else
    return marrowgale_cpps_pybind11_entry();
#endif
}

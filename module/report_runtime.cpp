#include "module/report_runtime.h"

#include <pybind11/pybind11.h>

#include "tensor/report.h"

namespace marrowgale {
namespace {

// The thread's state, or null where the thread is detached already (then it
// stays so).
void* detach_from_python() {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyThreadState_GetUnchecked() == nullptr) return nullptr;
#else
    if (_PyThreadState_UncheckedGet() == nullptr) return nullptr;
#endif
    return PyEval_SaveThread();
}

void attach_to_python(void* detached) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(detached));
}

// As os.write does after EINTR (PEP 475).
void run_python_signal_handlers() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

constexpr ReportRuntime python{&detach_from_python, &attach_to_python, &run_python_signal_handlers};

}  // namespace

void report_in_python() { use_report_runtime(python); }

}  // namespace marrowgale

// Makes pybind11's shared locks usable in a child forked while another
// thread held one (free-threaded builds; elsewhere the interpreter lock
// covers pybind11's state, and CPython resets that lock in the child; Windows
// has no fork).
#pragma once

namespace marrowgale {

// Registers, once per process, a fork handler that leaves pybind11's
// internals locks unlocked in the child. Called from the module's
// initialisation, in the main interpreter, after pybind11's internals exist.
void unlock_pybind11_internals_in_forked_children();

}  // namespace marrowgale

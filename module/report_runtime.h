// The interpreter as the report lines' runtime.
#pragma once

namespace marrowgale {

// Every later report leaves the interpreter while it writes (the lock
// released on builds with it), and runs Python's signal handlers when a signal
// interrupts its write: an exception that one raises ends the line and
// propagates from the call that reported.
void report_in_python();

}  // namespace marrowgale

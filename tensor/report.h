// Both report lines share one shape: prefix, text, " ---", line feed, flush.
// They go to the native standard output, not Python's sys.stdout.
#pragma once

#include <string>

namespace marrowgale {

// The runtime that the reporting thread runs in, as the report needs it. A
// write can wait (a full pipe), and what drains that pipe may need the runtime
// (a notebook kernel reads its captured standard output from a thread of the
// same process): the report leaves the runtime for any wait and comes back
// after it. A write that descriptor 1 takes at once needs no leaving. The
// report holds no lock while it waits, C stdio's included: neither printf nor
// the flush at exit waits behind a blocked report.
struct ReportRuntime {
    // Lets the runtime go on without this thread; returns what attach() takes
    // back, or null when the thread was not in the runtime.
    void* (*detach)();
    void (*attach)(void* detached);
    // Called, back in the runtime, when a signal has interrupted a wait:
    // runs the signal's handlers. Returning goes on with the line; an
    // exception drops the rest of it and propagates from write_report.
    // The runtime may end the thread in attach() (pthread_exit at exit): no
    // frame of the report between them is noexcept.
    void (*run_signal_handlers)();
};

// Installs the runtime, which must live as long as the process, for every
// later report (the module does, once, at import). Without one, a report
// runs as if alone and retries an interrupted write.
void use_report_runtime(const ReportRuntime& runtime) noexcept;

// Writes the line whole, after any bytes that other native code left in
// std::cout's or C stdio's buffer (which stay there if a handler throws while
// they wait). A line that cannot be written (a full
// disk, a full non-blocking pipe, a closed reader, a closed descriptor) is
// dropped alone: the next one goes out whole. Throws what the runtime's
// signal handlers throw.
void write_report(const char* prefix, const std::string& text);

}  // namespace marrowgale

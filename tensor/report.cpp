#include "tensor/report.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iostream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace marrowgale {
namespace {

std::atomic<const ReportRuntime*> installed_runtime{nullptr};

// The reporting thread out of its runtime while it writes, and back in on
// every way out of the report.
class OutOfRuntime {
  public:
    OutOfRuntime() : runtime(installed_runtime.load(std::memory_order_acquire)) { leave(); }
    ~OutOfRuntime() { come_back(); }
    OutOfRuntime(const OutOfRuntime&) = delete;
    OutOfRuntime& operator=(const OutOfRuntime&) = delete;

    // Back in the runtime for the signal's handlers, which may throw (the
    // thread is then in the runtime, as the exception needs); out again after.
    void run_signal_handlers() {
        if (detached == nullptr) return;  // not in a runtime: nothing to run
        come_back();
        runtime->run_signal_handlers();
        leave();
    }

  private:
    void leave() {
        if (runtime != nullptr) detached = runtime->detach();
    }
    void come_back() {
        if (detached != nullptr) runtime->attach(detached);
        detached = nullptr;
    }

    const ReportRuntime* const runtime;
    void* detached = nullptr;
};

// C stdio's lock on stdout, which std::cout's writes take too: threads' lines
// and other native output leave one at a time, in order. The C library keeps
// this lock safe across fork(), as it does for printf.
class StdoutLock {
  public:
    StdoutLock() { lock(); }
    ~StdoutLock() {
        if (held) unlock();
    }
    StdoutLock(const StdoutLock&) = delete;
    StdoutLock& operator=(const StdoutLock&) = delete;

    void lock() {
#ifdef _WIN32
        _lock_file(stdout);
#else
        flockfile(stdout);
#endif
        held = true;
    }
    void unlock() {
#ifdef _WIN32
        _unlock_file(stdout);
#else
        funlockfile(stdout);
#endif
        held = false;
    }

  private:
    bool held = false;
};

// A dropped line is no error of the caller's.
class ErrnoKept {
  public:
    ErrnoKept() : saved(errno) {}
    ~ErrnoKept() { errno = saved; }
    ErrnoKept(const ErrnoKept&) = delete;
    ErrnoKept& operator=(const ErrnoKept&) = delete;

  private:
    const int saved;
};

// Bytes that other native code left in std::cout's or C stdio's buffer go
// first, so the line starts an empty buffer and is not split where the buffer
// fills. Should they fail to go out, the streams keep the state they had
// before: a failure met by this module's flush must not silence that code.
void flush_native_streams() {
    const bool stream_was_good = std::cout.good();
    const bool stdio_was_good = std::ferror(stdout) == 0;
    std::cout.flush();  // synchronised with C stdio (the default): flushes stdout too
    std::fflush(stdout);
    if (stream_was_good && !std::cout.good()) std::cout.clear();
    if (stdio_was_good) std::clearerr(stdout);
}

#ifdef _WIN32

// The C runtime's stdout is the native one here, with its own text or binary
// mode: the line goes through std::cout, whose failure leaves it as it was.
void write_line(const std::string& line, StdoutLock&, OutOfRuntime&) {
    const bool stream_was_good = std::cout.good();
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
    if (stream_was_good && !std::cout.good()) std::cout.clear();
}

#else

// One write() for the whole line where the descriptor takes it: a pipe keeps
// a write of up to PIPE_BUF bytes whole against other processes writing to
// it, but not a line in pieces. A short write is continued. An interrupted
// one runs the signal's handlers first, as Python's own writes do, and goes
// on unless one throws. Any other failure (EAGAIN of a non-blocking
// descriptor, EPIPE, ENOSPC, EBADF) drops the rest of this line only.
void write_line(const std::string& line, StdoutLock& stdio, OutOfRuntime& away) {
    const char* next = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, next, left);
        if (written < 0) {
            if (errno != EINTR) return;
            // Coming back may wait for a thread of the runtime that waits for
            // the stdio lock, so the lock is let go meanwhile. A pipe's write
            // of up to PIPE_BUF bytes is interrupted before any byte is in,
            // so such a line stays whole; a longer one's rest may come after
            // other output.
            stdio.unlock();
            away.run_signal_handlers();
            stdio.lock();
            continue;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

#endif

}  // namespace

void use_report_runtime(const ReportRuntime& runtime) noexcept {
    installed_runtime.store(&runtime, std::memory_order_release);
}

void write_report(const char* prefix, const std::string& text) {
    // Every byte of the text goes, zero bytes included.
    std::string line(prefix);
    line.reserve(line.size() + text.size() + 5);
    line.append(text).append(" ---\n");
    const ErrnoKept caller_errno;
    OutOfRuntime away;  // left before the stdio lock is taken, entered after it is let go
    StdoutLock stdio;
    flush_native_streams();
    write_line(line, stdio, away);
}

}  // namespace marrowgale

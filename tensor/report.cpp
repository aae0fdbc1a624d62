#include "tensor/report.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#ifdef __linux__
#include <stdio_ext.h>  // __fpending
#endif
#endif

namespace marrowgale {
namespace {

std::atomic<const ReportRuntime*> installed_runtime{nullptr};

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

// Runs `attempt`, a call that may wait and fails with EINTR when a signal
// comes, with the thread out of the runtime, until it ends otherwise; after
// each interruption the signals' handlers run back in the runtime, and what
// one throws ends the wait. The thread comes back in this frame, on the way
// out of each attempt, never in a destructor: at exit the interpreter ends
// (pthread_exit) or parks a thread that comes back, and that forced unwind
// aborts the process if it meets a noexcept frame.
template <class Attempt>
auto detached_until_done(Attempt attempt) -> decltype(attempt()) {
    const ReportRuntime* runtime = installed_runtime.load(std::memory_order_acquire);
    for (;;) {
        void* detached = runtime != nullptr ? runtime->detach() : nullptr;
        const auto result = attempt();
        const int error = errno;
        if (detached != nullptr) runtime->attach(detached);
        if (result >= 0 || error != EINTR) {
            errno = error;
            return result;
        }
        // Not in a runtime: no handlers to run here, the attempt is retried.
        if (detached != nullptr) runtime->run_signal_handlers();
    }
}

// Bytes that other native code left in std::cout's or C stdio's buffer go
// first, so the line starts an empty buffer and is not split where the buffer
// fills. Should they fail to go out, the streams keep the state they had
// before: a failure met by this module's flush must not silence that code.
// The caller holds C stdio's lock.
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
// mode: the line goes through std::cout under C stdio's lock, whose failure
// leaves it as it was.
void write_line(const char* line, std::size_t size) {
    _lock_file(stdout);
    flush_native_streams();
    const bool stream_was_good = std::cout.good();
    std::cout.write(line, static_cast<std::streamsize>(size));
    std::cout.flush();
    if (stream_was_good && !std::cout.good()) std::cout.clear();
    _unlock_file(stdout);
}

void write_out(const char* line, std::size_t size) {
    const ReportRuntime* runtime = installed_runtime.load(std::memory_order_acquire);
    void* detached = runtime != nullptr ? runtime->detach() : nullptr;
    write_line(line, size);  // throws nothing: std::cout's exceptions are off
    if (detached != nullptr) runtime->attach(detached);
}

#else

// How many bytes C stdio holds for stdout that it has not written.
std::size_t pending_in_stdio() {
#if defined(__APPLE__)
    return static_cast<std::size_t>(stdout->_p - stdout->_bf._base);
#elif defined(__linux__)
    return __fpending(stdout);
#else
    return 1;  // unknown: treated as pending
#endif
}

// C stdio's lock on stdout, which std::cout's writes take too, taken without
// waiting behind its holder attached: that may be a printf waiting for a
// reader. The wait is detached and polls, and every 20 ms or so it counts as
// interrupted, so that the signals' handlers run and Ctrl-C ends it. The lock
// is taken only in the runtime: coming back into it may wait for a thread
// that waits for the lock in printf, and may end or park the thread at exit,
// with the lock held for good.
void lock_stdio() {
    while (ftrylockfile(stdout) != 0) {
        detached_until_done([] {
            constexpr auto signal_check_period = std::chrono::milliseconds(20);
            const auto deadline = std::chrono::steady_clock::now() + signal_check_period;
            // Yields at first (printf holds it briefly), then sleeps longer
            // each round, up to 1 ms.
            for (unsigned round = 0; ftrylockfile(stdout) != 0; ++round) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    errno = EINTR;
                    return -1;
                }
                if (round < 64) {
                    std::this_thread::yield();
                } else {
                    const unsigned sleeps = round - 64;
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(sleeps < 10 ? 1u << sleeps : 1000u));
                }
            }
            funlockfile(stdout);  // free: taken again once back
            return 0;
        });
    }
}

// Whether a write to descriptor 1 returns without waiting for a reader: it
// has room, or an error or hang-up to report, or it is non-blocking (a full
// one then fails at once).
bool writes_without_waiting() {
    pollfd one{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&one, 1, 0) != 0) return true;
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    return flags == -1 || (flags & O_NONBLOCK) != 0;
}

// C stdio drops the bytes it holds when a signal interrupts their write: the
// flush, found not to wait, runs with the signals held back.
void flush_native_streams_whole() {
    sigset_t all, saved;
    sigfillset(&all);  // a macro on macOS, so not qualified
    const bool held = ::pthread_sigmask(SIG_BLOCK, &all, &saved) == 0;
    flush_native_streams();
    if (held) ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Output that other native code left unflushed goes out before the line, under
// C stdio's lock. The lock is held only while nothing waits: where those bytes
// would wait for a reader, the report lets the lock go and waits detached
// until descriptor 1 takes bytes, so that no printf and no exit (which takes
// the lock to flush) waits behind it, and a signal's handler runs at once,
// the bytes left in C stdio's buffer, as they were.
void flush_native_output() {
    for (;;) {
        lock_stdio();
        if (pending_in_stdio() == 0) {
            // std::cout's own buffer, where it is not synchronised with C stdio.
            const bool stream_was_good = std::cout.good();
            std::cout.flush();
            if (stream_was_good && !std::cout.good()) std::cout.clear();
            funlockfile(stdout);
            return;
        }
        if (writes_without_waiting()) {
            flush_native_streams_whole();
            funlockfile(stdout);
            return;
        }
        funlockfile(stdout);
        detached_until_done([] {
            pollfd one{STDOUT_FILENO, POLLOUT, 0};
            return ::poll(&one, 1, -1);
        });
    }
}

// Writes what descriptor 1 takes at once, or fails with EAGAIN where it would
// wait or cannot tell: Linux writes without waiting (RWF_NOWAIT) to pipes,
// sockets and /dev/null. Such a write needs no detaching, and so no wait to
// come back beside a busy thread.
ssize_t write_at_once(const char* bytes, std::size_t count) {
#if defined(__linux__) && defined(RWF_NOWAIT)
    const iovec piece{const_cast<char*>(bytes), count};
    const ssize_t written = ::pwritev2(STDOUT_FILENO, &piece, 1, -1, RWF_NOWAIT);
    if (written >= 0) return written;
    // Other failures (EPIPE, EBADF) come again from the write that follows.
#else
    (void)bytes;
    (void)count;
#endif
    errno = EAGAIN;
    return -1;
}

// One write() for the whole line where the descriptor takes it: a pipe keeps
// a write of up to PIPE_BUF bytes whole against other processes writing to
// it, but not a line in pieces, and takes such a write without waiting whole
// or not at all. A short write is continued. An interrupted one runs the
// signals' handlers first, as Python's own writes do, and goes on unless one
// throws. Any other failure (EAGAIN of a non-blocking descriptor, EPIPE,
// ENOSPC, EBADF) drops the rest of this line only.
void write_out(const char* line, std::size_t size) {
    flush_native_output();
    const char* next = line;
    std::size_t left = size;
    ssize_t written = write_at_once(next, left);  // -1: nothing taken at once
    for (;;) {
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
        }
        if (left == 0) return;
        written = detached_until_done([&] { return ::write(STDOUT_FILENO, next, left); });
        if (written < 0) return;
    }
}

#endif

}  // namespace

void use_report_runtime(const ReportRuntime& runtime) noexcept {
    installed_runtime.store(&runtime, std::memory_order_release);
}

void write_report(const char* prefix, const std::string& text) {
    // Every byte of the text goes, zero bytes included. A line of the usual
    // length is made on the stack: an allocation would be a good part of
    // what a report costs.
    const std::size_t prefix_size = std::strlen(prefix);
    const std::size_t size = prefix_size + text.size() + 5;
    std::array<char, 256> short_line;
    std::string long_line;
    char* line = short_line.data();
    if (size > short_line.size()) {
        long_line.resize(size);
        line = &long_line[0];
    }
    std::memcpy(line, prefix, prefix_size);
    std::memcpy(line + prefix_size, text.data(), text.size());
    std::memcpy(line + prefix_size + text.size(), " ---\n", 5);
    const ErrnoKept caller_errno;
    write_out(line, size);
}

}  // namespace marrowgale

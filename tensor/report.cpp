#include "tensor/report.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iostream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace marrowgale {
namespace {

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
void write_line(const std::string& line) {
    const bool stream_was_good = std::cout.good();
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
    if (stream_was_good && !std::cout.good()) std::cout.clear();
}

#else

// One write() for the whole line where the descriptor takes it: a pipe keeps
// a write of up to PIPE_BUF bytes whole against other processes writing to
// it, but not a line in pieces. An interrupted write is retried, as Python
// retries its own (the signal's Python handler runs once the call returns),
// and a short one continued. Any other failure (EAGAIN of a non-blocking
// descriptor, EPIPE, ENOSPC, EBADF) drops the rest of this line only.
void write_line(const std::string& line) {
    const char* next = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

#endif

}  // namespace

void write_report(const char* prefix, const std::string& text) {
    // Every byte of the text goes, zero bytes included.
    std::string line(prefix);
    line.reserve(line.size() + text.size() + 5);
    line.append(text).append(" ---\n");
    const int caller_errno = errno;  // a dropped line is no error of the caller's
    // C stdio's lock on stdout, which std::cout's writes take too: threads'
    // lines and other native output leave one at a time, in order. The C
    // library keeps this lock safe across fork(), as it does for printf.
#ifdef _WIN32
    _lock_file(stdout);
#else
    flockfile(stdout);
#endif
    flush_native_streams();
    write_line(line);
#ifdef _WIN32
    _unlock_file(stdout);
#else
    funlockfile(stdout);
#endif
    errno = caller_errno;
}

}  // namespace marrowgale

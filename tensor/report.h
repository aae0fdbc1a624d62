// Both report lines share one shape: prefix, text, " ---", line feed, flush.
// They go to the native standard output, not Python's sys.stdout.
#pragma once

#include <iostream>
#include <string>

namespace marrowgale {

inline void write_report(const char* prefix, const std::string& text) {
    // The line is handed to the stream whole, so that it leaves in one write
    // even when the stream is unbuffered (python -u): a pipe keeps a write of
    // up to PIPE_BUF bytes whole against other processes writing to it, but
    // not four writes. Every byte of the text goes, zero bytes included.
    std::string line(prefix);
    line.reserve(line.size() + text.size() + 5);
    line.append(text).append(" ---\n");
    // Bytes that other native code left in the buffer go first, so the line
    // starts an empty buffer and is not split where the buffer fills.
    std::cout.flush();
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

}  // namespace marrowgale

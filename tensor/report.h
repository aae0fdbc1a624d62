// Both report lines share one shape: prefix, text, " ---", line feed, flush.
// They go to the native standard output, not Python's sys.stdout.
#pragma once

#include <iostream>
#include <string>

namespace marrowgale {

inline void write_report(const char* prefix, const std::string& text) {
    // Every byte of the text, zero bytes included; std::endl flushes the line.
    std::cout << prefix << text << " ---" << std::endl;
}

}  // namespace marrowgale

// Both report lines share one shape: prefix, text, " ---", line feed, flush.
// They go to the native standard output, not Python's sys.stdout.
#pragma once

#include <string>

namespace marrowgale {

// Writes the line whole, after any bytes that other native code left in
// std::cout's or C stdio's buffer. A line that cannot be written (a full
// disk, a full non-blocking pipe, a closed reader, a closed descriptor) is
// dropped alone: the next one goes out whole.
void write_report(const char* prefix, const std::string& text);

}  // namespace marrowgale

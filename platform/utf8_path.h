// A path's UTF-8 bytes as the UTF-16 units that Windows' wide file functions
// take. Pure code, so the native core test checks it on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marrowgale::platform {

// Decodes the bytes as Python's own os functions decode a bytes path on
// Windows (UTF-8 with "surrogatepass"): every code point up to U+10FFFF in its
// shortest form, and an encoded surrogate code point becomes that lone unit.
// Returns nothing for bytes that do not decode: a byte that cannot start a
// sequence, a sequence cut short, an overlong form, a code point above U+10FFFF.
std::optional<std::u16string> utf16_from_utf8(std::string_view utf8);

}  // namespace marrowgale::platform

#include "platform/utf8_path.h"

#include <cstddef>

namespace marrowgale::platform {

namespace {

// The length of the sequence that a lead byte starts, with the lead's own
// code point bits; length 0 for a byte that starts none (a continuation byte,
// C0 to FF beyond the 4-byte leads).
struct Lead {
    std::size_t length;
    char32_t bits;
};

Lead lead_of(unsigned char byte) {
    if (byte < 0x80) return {1, byte};
    if (byte >= 0xC0 && byte < 0xE0) return {2, byte & 0x1Fu};
    if (byte >= 0xE0 && byte < 0xF0) return {3, byte & 0x0Fu};
    if (byte >= 0xF0 && byte < 0xF8) return {4, byte & 0x07u};
    return {0, 0};
}

// The smallest code point that needs a sequence of each length: below it, the
// form is overlong.
constexpr char32_t shortest_form_from[] = {0, 0, 0x80, 0x800, 0x10000};
constexpr char32_t last_code_point = 0x10FFFF;

}  // namespace

std::optional<std::u16string> utf16_from_utf8(std::string_view utf8) {
    std::u16string units;
    units.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        Lead lead = lead_of(static_cast<unsigned char>(utf8[at]));
        if (lead.length == 0 || utf8.size() - at < lead.length) return std::nullopt;
        char32_t code_point = lead.bits;
        for (std::size_t i = 1; i < lead.length; ++i) {
            auto byte = static_cast<unsigned char>(utf8[at + i]);
            if ((byte & 0xC0u) != 0x80u) return std::nullopt;
            code_point = (code_point << 6) | (byte & 0x3Fu);
        }
        if (code_point < shortest_form_from[lead.length] || code_point > last_code_point) {
            return std::nullopt;
        }
        // Surrogate code points (D800 to DFFF) stay single units, lone or not.
        if (code_point < 0x10000) {
            units.push_back(static_cast<char16_t>(code_point));
        } else {
            code_point -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
        }
        at += lead.length;
    }
    return units;
}

}  // namespace marrowgale::platform

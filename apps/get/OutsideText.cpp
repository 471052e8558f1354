/*
 * Walks text one UTF-8 sequence at a time: SequenceLength finds how many bytes belong together,
 * Decode makes a code point of two or more, and Printable writes an escape or copies the bytes.
 * HasControlCharacter stands apart and only scans single bytes.
 */
#include "apps/get/OutsideText.h"

#include <algorithm>
#include <cstdio>

namespace tessaryget {
namespace {

/// Bidirectional controls: embeddings, overrides, isolates and the marks.
bool IsBidiControl(char32_t c) {
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

/// The code point of the UTF-8 sequence at `text[at]` of `length` bytes.
char32_t Decode(const std::string& text, size_t at, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    // Needs a length of 2 to 4, as the mask keeps the lead byte's payload bits. For E2 80 AE the
    // mask is 0x0F, and 2, 0x80, 0x202E are the steps to the result.
    char32_t c = byte(0) & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) c = c << 6 | (byte(i) & 0x3F);
    return c;
}

/// Bytes of the UTF-8 sequence starting at `text[at]`; 1 for a stray byte.
size_t SequenceLength(const std::string& text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text counts as one byte, which also keeps the loop
    // below within the text.
    if (at + length > text.size()) return 1;
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
    return length;
}

}  // namespace

bool HasControlCharacter(const std::string& text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass as
    // control characters.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
}

std::string Printable(const std::string& text, EscapeStyle style) {
    const bool json = style == EscapeStyle::kJson;
    std::string shown;
    shown.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = SequenceLength(text, at);
        const auto lead = static_cast<unsigned char>(text[at]);
        char escaped[16];
        if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
            std::snprintf(escaped, sizeof escaped, json ? "\\u%04x" : "\\x%02x", lead);
            shown += escaped;
        } else if (const char32_t c = length > 1 ? Decode(text, at, length) : lead;
                   length > 1 && ((c >= 0x80 && c <= 0x9F) || IsBidiControl(c))) {
            std::snprintf(escaped, sizeof escaped, json ? "\\u%04x" : "\\u{%04x}",
                          static_cast<unsigned>(c));
            shown += escaped;
        } else {
            shown.append(text, at, length);
        }
        at += length;
    }
    return shown;
}

}  // namespace tessaryget

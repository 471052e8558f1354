/*
 * Converts between wide strings, taken as one code point per wchar_t, and UTF-8. Both directions
 * share one test for valid code points. Neither reports an error: a bad element becomes a question
 * mark and the loop goes on behind it.
 */
#include "common/Text.h"

namespace common {
namespace {

// Surrogates (0xD800 to 0xDFFF) are refused along with values past the Unicode limit, as UTF-8 may
// encode neither.
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Expects a value that IsScalarValue accepts. U+20AC takes the three-byte branch: 0xE0 | 0x02,
// 0x80 | 0x02, 0x80 | 0x2C, that is E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one sequence at text[pos]; returns its length, 0 when invalid.
size_t DecodeUtf8(const std::string& text, size_t pos, char32_t& out) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length;
    char32_t value;
    char32_t minimum;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // The text may end inside a sequence.
    if (pos + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // Refuses a longer form than needed: C0 80 decodes to 0, below the minimum of 0x80 for two
    // bytes.
    if (value < minimum || !IsScalarValue(value)) return 0;
    out = value;
    return length;
}

}  // namespace

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto c = static_cast<char32_t>(wc);
        if (IsScalarValue(c)) {
            AppendUtf8(out, c);
        } else {
            out += '?';
        }
    }
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c;
        const size_t length = DecodeUtf8(text, pos, c);
        if (length == 0) {
            out += L'?';
            // Only one byte is skipped, so a character right after a broken sequence survives: E2
            // 82 41 gives two question marks and then A.
            ++pos;
        } else {
            out += static_cast<wchar_t>(c);
            pos += length;
        }
    }
    return out;
}

}  // namespace common

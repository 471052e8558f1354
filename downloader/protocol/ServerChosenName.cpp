/*
 * Decodes a server's file name at most once, filters the result and only then judges its dots, so
 * neither an escape nor an invisible character can shield them.
 */
#include "downloader/protocol/ServerChosenName.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/Text.h"
#include "downloader/protocol/AddressText.h"

namespace downloader {
namespace {

bool Deceives(wchar_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x061C ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::wstring PercentDecoded(const std::wstring& text) {
    std::string decoded;
    try {
        // Escapes stand for UTF-8 bytes, so decoding works on bytes and widens the text
        // afterwards.
        Poco::URI::decode(common::ToUtf8(text), decoded);
    } catch (const Poco::Exception&) {
        return text;  // not percent-encoding after all: keep it as it stands
    }
    return common::FromUtf8(decoded);
}

}  // namespace

std::wstring SafeServerChosenName(const std::wstring& text, NameEncoding encoding) {
    const std::wstring decoded =
        encoding == NameEncoding::kPercentEncoded ? PercentDecoded(text) : text;
    std::wstring safe;
    safe.reserve(decoded.size());
    for (const wchar_t c : decoded) {
        if (!Deceives(c)) safe += c;
    }
    // Tested after filtering: two dots with U+200E between them have become ".." by now and give
    // an empty name.
    if (safe == L"." || safe == L"..") return {};
    if (!safe.empty() && safe.front() == L'.') safe.front() = L'_';
    return safe;
}

// The last part is picked before decoding, so an escaped "/" cannot shift where it begins.
std::wstring AddressFileName(const std::wstring& address) {
    return SafeServerChosenName(NameFromAddress(address), NameEncoding::kPercentEncoded);
}

}  // namespace downloader

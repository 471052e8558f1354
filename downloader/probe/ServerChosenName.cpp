#include "downloader/probe/ServerChosenName.h"

#include <array>
#include <string_view>

namespace downloader {
namespace {

bool Deceives(wchar_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x061C ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::wstring SafeServerChosenName(const std::wstring& name) {
    std::wstring safe;
    safe.reserve(name.size());
    for (const wchar_t c : name) {
        if (!Deceives(c)) safe += c;
    }
    if (!safe.empty() && safe.front() == L'.') safe.front() = L'_';
    static constexpr std::array<std::wstring_view, 2> kEngineSuffixes = {L".vlsegment_",
                                                                         L".vlpart"};
    for (const std::wstring_view suffix : kEngineSuffixes) {
        for (size_t at = safe.find(suffix); at != std::wstring::npos;
             at = safe.find(suffix, at + 1)) {
            safe[at] = L'_';
        }
    }
    return safe;
}

}  // namespace downloader

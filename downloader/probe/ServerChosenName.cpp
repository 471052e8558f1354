#include "downloader/probe/ServerChosenName.h"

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
    return safe;
}

}  // namespace downloader

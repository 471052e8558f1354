#include "downloader/probe/AddressText.h"

#include <string_view>

namespace downloader {

std::string EncodeRequestPath(const std::string& path) {
    static constexpr std::string_view kEscaped = "%<>{}|\\^`\"?#";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || kEscaped.find(c) != std::string_view::npos) {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::wstring LastPathPart(const std::wstring& text) {
    const size_t separator = text.find_last_of(L"/\\");
    return separator == std::wstring::npos ? text : text.substr(separator + 1);
}

std::wstring NameFromAddress(const std::wstring& address) {
    const std::wstring last = LastPathPart(address);
    return last.substr(0, last.find(L'?'));
}

bool IsUsableFileName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." &&
           name.find_first_of(L"/\\") == std::wstring::npos;
}

}  // namespace downloader

#include "downloader/probe/AddressText.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <string_view>

namespace downloader {

namespace {

// Writes every byte outside printable ASCII, and every byte of `escaped`, as "%XX".
std::string Encode(const std::string& text, std::string_view escaped) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || escaped.find(c) != std::string_view::npos) {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

}  // namespace

std::string EncodeRequestPath(const std::string& path) { return Encode(path, "%<>{}|\\^`\"?#"); }

std::string EncodeRequestQuery(const std::string& query) { return Encode(query, ""); }

std::wstring LastPathPart(const std::wstring& text) {
    const size_t separator = text.find_last_of(L"/\\");
    return separator == std::wstring::npos ? text : text.substr(separator + 1);
}

std::wstring NameFromAddress(const std::wstring& address) {
    // Only what follows the authority can name a file: "http://host:8080"
    // names none, and "#fragment" is the client's, never the server's.
    std::wstring rest = address.substr(0, address.find(L'#'));
    if (const size_t schemeEnd = rest.find(L"://"); schemeEnd != std::wstring::npos) {
        const size_t pathStart = rest.find_first_of(L"/?", schemeEnd + 3);
        rest = pathStart == std::wstring::npos ? std::wstring() : rest.substr(pathStart);
    }
    const std::wstring last = LastPathPart(rest);
    return last.substr(0, last.find(L'?'));
}

std::string SchemeOf(const std::string& address) {
    try {
        return Poco::URI(address).getScheme();  // lower case after parsing
    } catch (const Poco::Exception&) {
        return {};
    }
}

bool IsUsableFileName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." &&
           name.find_first_of(L"/\\") == std::wstring::npos;
}

}  // namespace downloader

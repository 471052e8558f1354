#include "downloader/protocol/AddressText.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

namespace downloader {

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

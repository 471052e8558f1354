// Names and addresses a server chooses: the input is a "Content-Disposition"
// value and a redirect "Location" at once. A file name taken from either must
// be safe to save under, and a resolved Location must give a request target
// that cannot break the request line.
#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Text.h"
#include "downloader/probe/AddressText.h"
#include "downloader/probe/ContentDisposition.h"
#include "downloader/probe/HttpAddress.h"
#include "downloader/probe/ServerChosenName.h"

namespace {

void CheckSafe(const std::wstring& name) {
    if (!name.empty() && name.front() == L'.') std::abort();
    if (name.find(L".vlpart") != std::wstring::npos ||
        name.find(L".vlsegment_") != std::wstring::npos) {
        std::abort();
    }
    for (const wchar_t c : name) {
        if ((c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x061C ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto name = downloader::DispositionFileName(text)) {
        CheckSafe(
            downloader::SafeServerChosenName(downloader::LastPathPart(common::FromUtf8(*name))));
    }
    try {
        const std::string next =
            downloader::ResolveLocation("http://h.example:8080/dir/f.bin?q=1", text);
        CheckSafe(
            downloader::SafeServerChosenName(downloader::NameFromAddress(common::FromUtf8(next))));
        const std::string target = downloader::RequestTargetOf(next);
        if (target.empty() || target.front() != '/') std::abort();
        for (const char c : target) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte <= 0x20 || byte >= 0x7F) std::abort();
        }
    } catch (const Poco::SyntaxException&) {
        // A Location with a control character is refused, never followed.
    }
    return 0;
}

// Names and addresses a server chooses: the input is a "Content-Disposition"
// value and a redirect "Location" at once. The name a download is saved under
// (the naming rule's output, after the plan's naming) must be safe, and a
// resolved Location must give a request target that cannot break the request
// line.
#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/protocol/AddressText.h"
#include "downloader/protocol/ContentDisposition.h"
#include "downloader/protocol/HttpAddress.h"
#include "downloader/protocol/ServerChosenName.h"

namespace {

// What the download's file is called in its folder.
std::wstring SavedName(const std::wstring& serverName) {
    return common::FromUtf8(downloader::SanitiseFileName(common::ToUtf8(serverName), false));
}

void CheckSaved(const std::wstring& name) {
    if (name.empty() || name.front() == L'.' || name.find_first_of(L"/\\") != std::wstring::npos) {
        std::abort();
    }
    if (common::ToUtf8(name).size() > downloader::kMaxFileNameBytes) std::abort();
    // None of the engine's own suffixes ends the name.
    for (const wchar_t* suffix : {L".vlsegment_0", L".vlsegment_0_header", L".vlsegment_0_lock",
                                  L".vlsegment_0_validators", L".vlpart1_0"}) {
        if (name.ends_with(suffix)) std::abort();
    }
    for (const wchar_t c : name) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x061C ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto found = downloader::DispositionFileName(text)) {
        const std::wstring candidate = downloader::LastPathPart(common::FromUtf8(found->name));
        CheckSaved(SavedName(downloader::SafeServerChosenName(
            candidate, found->extended ? downloader::NameEncoding::kDecoded
                                       : downloader::NameEncoding::kPercentEncoded)));
    }
    CheckSaved(
        SavedName(downloader::AddressFileName(common::FromUtf8("http://h.example/" + text))));
    try {
        const std::string next =
            downloader::ResolveLocation("http://h.example:8080/dir/f.bin?q=1", text);
        CheckSaved(SavedName(downloader::AddressFileName(common::FromUtf8(next))));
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

// The Metalink reader and the probe's source headers on arbitrary text: never
// a crash, and whatever is read keeps its promises (safe names, sorted
// addresses of known protocols, sha-256 as 64 hex digits).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/protocol/AddressText.h"
#include "downloader/protocol/Metalink.h"
#include "downloader/protocol/ServerChosenName.h"
#include "downloader/protocol/SourceHeaders.h"

namespace {

void CheckAddresses(const std::vector<downloader::MetalinkAddress>& addresses) {
    for (size_t i = 0; i < addresses.size(); ++i) {
        const std::string scheme = downloader::SchemeOf(addresses[i].url);
        if (scheme != "http" && scheme != "https" && scheme != "ftp") std::abort();
        if (i > 0 && addresses[i - 1].priority > addresses[i].priority) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const downloader::MetalinkReading reading = downloader::ReadMetalink(text);
    if (!reading.error.empty() && !reading.files.empty()) std::abort();
    for (const auto& file : reading.files) {
        if (!downloader::IsUsableFileName(file.name) ||
            downloader::SafeServerChosenName(file.name, downloader::NameEncoding::kDecoded) !=
                file.name)
            std::abort();
        if (file.addresses.empty()) std::abort();
        CheckAddresses(file.addresses);
        if (const auto sha = file.hashes.find("sha-256");
            sha != file.hashes.end() && sha->second.size() != 64)
            std::abort();
    }
    // The same text as a "Link" and as digest values.
    CheckAddresses(downloader::DuplicateLinks(text, "http://origin.example/f"));
    const auto announced = downloader::AnnouncedSha256(text, "");
    const auto represented = downloader::AnnouncedSha256("", text);
    for (const auto& hex : {announced, represented})
        if (hex && hex->size() != 64) std::abort();
    return 0;
}

// The validators file beside a segment header (address, ETag, Last-Modified)
// on arbitrary bytes: what loads saves and loads back the same, and a
// version never differs from itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzFolder.h"
#include "downloader/layout/RemoteVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzztest::FuzzFolder() + "f.vlsegment_0_validators";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    const auto version = downloader::LoadRemoteVersion(path);
    if (!version) return 0;
    version->IfRangeValue();
    if (!version->DifferenceFrom(*version).empty()) std::abort();

    const std::string copy = fuzztest::FuzzFolder() + "g.vlsegment_0_validators";
    if (!downloader::SaveRemoteVersion(copy, *version)) return 0;
    const auto again = downloader::LoadRemoteVersion(copy);
    if (!again || again->address != version->address || again->etag != version->etag ||
        again->lastModified != version->lastModified)
        std::abort();
    return 0;
}

// An input file of tessary-get (-i) on arbitrary text: every job has an
// address, and a checksum= line gives a known algorithm with its whole digest
// in lower-case hex.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "apps/get/InputList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    const tessaryget::InputList list = tessaryget::ParseInputList(input, "folder/");
    for (const auto& job : list.jobs) {
        if (job.url.empty()) std::abort();
        if (!job.checksum) continue;
        const auto& [algorithm, hex] = *job.checksum;
        const std::size_t length = algorithm == "sha256" ? 64
                                   : algorithm == "sha1" ? 40
                                   : algorithm == "md5"  ? 32
                                                         : 0;
        if (length == 0 || hex.size() != length ||
            hex.find_first_not_of("0123456789abcdef") != std::string::npos)
            std::abort();
    }
    return 0;
}

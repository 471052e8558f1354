// LoadHeaderFile on arbitrary bytes as the segment header file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "common/Text.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "tests/fuzz/FuzzFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dataPath = fuzztest::FuzzFolder() + "f.bin.vlsegment_0";
    {
        std::ofstream file(dataPath + "_header", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto header = downloader::MakeSegmentHeader(common::FromUtf8(dataPath), 0);
    if (header->LoadHeaderFile(true, 0, 4, 1 << 20) == 0) {
        for (const auto& segment : header->GetSegments()) {
            segment->GetProgress();
            segment->GetReceived();
        }
        header->CheckCompletion();
    }
    header->Close();
    return 0;
}

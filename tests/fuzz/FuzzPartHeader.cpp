// The part header reader on arbitrary bytes in front of a part file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "common/Text.h"
#include "downloader/layout/FilePart.h"
#include "tests/fuzz/FuzzFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzztest::FuzzFolder() + "f.bin.vlpart0_0";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::wstring widePath = common::FromUtf8(path);
    downloader::ParsePartHeader(widePath, -1);
    downloader::CFilePart part(0, widePath, false);
    if (part.ReadHeader() == 0) part.FormatHeader();
    return 0;
}

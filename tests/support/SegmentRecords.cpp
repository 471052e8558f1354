/*
 * Loads a whole segment header file into memory and decodes its record table at the offsets the
 * engine's own layout constants give. The count and the file length are checked before any record
 * is read, so a missing, short or inconsistent file gives an empty list.
 */
#include "tests/support/SegmentRecords.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "downloader/layout/FileSegmentHeader.h"

namespace testsupport {
namespace {

// Going through unsigned char stops bytes of 0x80 and above from sign-extending over the higher
// bits. The caller must have checked that the whole value lies within bytes.
template <typename T>
T ReadLittleEndian(const std::string& bytes, size_t offset) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

}  // namespace

std::vector<SegmentRecord> ReadSegmentRecords(const std::string& path) {
    using downloader::CFileSegmentHeader;
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    // The segment count sits right before the records.
    const size_t countOffset = CFileSegmentHeader::kRecordsOffset - 4;
    if (bytes.size() < CFileSegmentHeader::kRecordsOffset) return {};
    const auto count = ReadLittleEndian<int32_t>(bytes, countOffset);
    // The negative test must come first: cast to size_t, such a count would turn huge and spoil
    // the size comparison.
    if (count < 0 ||
        bytes.size() < CFileSegmentHeader::kRecordsOffset +
                           static_cast<size_t>(count) * CFileSegmentHeader::kRecordSize)
        return {};
    std::vector<SegmentRecord> records;
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = CFileSegmentHeader::kRecordsOffset + i * CFileSegmentHeader::kRecordSize;
        records.push_back({ReadLittleEndian<int64_t>(bytes, at),
                           ReadLittleEndian<int64_t>(bytes, at + 8),
                           ReadLittleEndian<int64_t>(bytes, at + 16)});
    }
    return records;
}

std::string HeaderFileOf(const std::string& targetPath) {
    return targetPath + ".vlsegment_0_header";
}

}  // namespace testsupport

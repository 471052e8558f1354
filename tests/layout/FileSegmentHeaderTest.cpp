/*
 * Checks how a download is cut into segments and how the plan and its progress are kept in a
 * binary header file beside the data file. PartitionPlan and SegmentCountFor are tested as plain
 * arithmetic. The header tests create or load the file through MakeSegmentHeader, move segments
 * with Advance, and compare the raw bytes with ExpectedHeaderFile, which is built without the code
 * under test. Segments write into the mapped file, so progress is on record without a separate
 * save, and a later load has to check each record before it resumes. The last test covers the
 * other mode, where part files carry the progress.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/PartitionPlan.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TmpfsFolder.h"

using common::FromUtf8;
using downloader::CPlanPiece;
using downloader::MakeSegmentHeader;
using downloader::PartitionPlan;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace code = common::code;

namespace {

// Writes sizeof(T) bytes, lowest first, whatever the byte order of the machine. Going through
// uint64_t keeps the shift defined for negative values: -1 becomes FF in each byte. The caller
// must have sized the string already, as nothing is appended.
template <typename T>
void PutLittleEndian(std::string& bytes, size_t offset, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[offset + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF);
    }
}

// The header file's bytes for a data file path (ASCII) and records, built by hand.
std::string ExpectedHeaderFile(int64_t taskId, const std::string& dataPath,
                               const std::vector<std::array<int64_t, 3>>& records) {
    // Layout: version at 0, task id at 4, path at 12, record count at 2060, then records of 24
    // bytes from 2064, and one closing zero byte. Three records give 2065 + 72 = 2137 bytes.
    // Starting from zeros supplies the path's terminator and padding.
    std::string bytes(2065 + 24 * records.size(), '\0');
    PutLittleEndian<int32_t>(bytes, 0, 1);
    PutLittleEndian<int64_t>(bytes, 4, taskId);
    // An ASCII character is one UTF-16 unit with a zero high byte, so writing every second byte is
    // enough.
    for (size_t i = 0; i < dataPath.size(); ++i) bytes[12 + 2 * i] = dataPath[i];
    PutLittleEndian<int32_t>(bytes, 2060, static_cast<int32_t>(records.size()));
    for (size_t r = 0; r < records.size(); ++r) {
        // The three fields of a record are start, end and progress. The end is exclusive, and
        // progress is a position in the target, or -1 before the first byte arrives.
        for (size_t f = 0; f < 3; ++f) PutLittleEndian(bytes, 2064 + 24 * r + 8 * f, records[r][f]);
    }
    return bytes;
}

// UTF-16 code units of a path, as the header file stores it.
size_t ToUtf16Units(const std::wstring& path) {
    size_t units = 0;
    // Counts a character above 0xFFFF as two because UTF-16 stores it as a surrogate pair. This
    // relies on wchar_t holding a whole code point, as it does on Linux.
    for (const wchar_t c : path) units += static_cast<char32_t>(c) > 0xFFFF ? 2 : 1;
    return units;
}

// A path of exactly `units` UTF-16 code units under `base` that ends with
// `tail`, made of short folders that exist, so the file system takes it and
// only its length can refuse it.
std::wstring ShortPartsPath(const std::wstring& base, size_t units, const std::wstring& tail) {
    // Each folder adds 100 units, and the loop stops once at most 200 are left for the file name.
    // With 923 units to fill it adds eight folders and leaves 123. The name therefore stays below
    // the usual 255-byte limit even with the tail and the _header suffix. The subtraction is
    // unsigned, so units must be larger than base and tail together.
    const std::wstring part = std::wstring(99, L'd') + L"/";
    std::wstring folder = base;
    while (units - ToUtf16Units(folder) - ToUtf16Units(tail) > 2 * part.size()) folder += part;
    // The folders must exist before the header file can be created in them.
    std::filesystem::create_directories(common::ToUtf8(folder));
    return folder + std::wstring(units - ToUtf16Units(folder) - ToUtf16Units(tail), L'a') + tail;
}

}  // namespace

TEST(PartitionPlanTest, CutsSizeIntoPiecesWithRemainderLast) {
    const struct {
        int64_t size;
        int32_t count;
        std::vector<CPlanPiece> pieces;
    } cases[] = {
        {10, 3, {{0, 3}, {3, 3}, {6, 4}}},
        {9, 3, {{0, 3}, {3, 3}, {6, 3}}},
        {2, 3, {{0, 0}, {0, 0}, {0, 2}}},
        {-1, 1, {{0, -1}}},
        {7, 1, {{0, 7}}},
        {10, 0, {}},
        {10, -2, {}},
    };
    // Pieces are offset and length. Each gets size / count rounded down and the last takes the
    // rest: 10 / 3 gives 3, 3 and 4, while 2 / 3 gives 0, 0 and 2. Size -1 stays as an open
    // length, and a count of zero or less gives no pieces.
    for (const auto& c : cases) {
        EXPECT_EQ(PartitionPlan(c.size, c.count), c.pieces) << c.size << "/" << c.count;
    }
}

TEST(PartitionPlanTest, SmallestSegmentLimitsTheSegmentCount) {
    constexpr int64_t kKiB = 1024;
    const struct {
        int64_t size;
        int32_t connections;
        int64_t smallest;
        int32_t count;
    } cases[] = {
        {5000 * kKiB, 5000, 0, 5000},         // 0 keeps one segment per connection
        {5000 * kKiB, 5000, 256 * kKiB, 19},  // no segment below 256 KiB
        {5000 * kKiB, 4, 256 * kKiB, 4},      // never more than the connections
        {100, 3, 256 * kKiB, 1},              // a small file gets one
        {0, 3, 256 * kKiB, 1},
        {-1, 3, 256 * kKiB, 3},  // unknown size: the plan decides elsewhere
    };
    // The count is size / smallest rounded down, then held between 1 and the connections: 5000 /
    // 256 is 19.5, so 19, and 100 bytes give 0, raised to 1.
    for (const auto& c : cases) {
        EXPECT_EQ(downloader::SegmentCountFor(c.size, c.connections, c.smallest), c.count)
            << c.size << "/" << c.connections << "/" << c.smallest;
    }
}

TEST(FileSegmentHeaderTest, CreatesTheHeaderFileByteForByte) {
    TempDir folder;
    const std::string dataPath = folder.Path() + "setup.exe.vlsegment_0";
    const auto header = MakeSegmentHeader(FromUtf8(dataPath), 0);

    ASSERT_EQ(header->CreateHeaderFile(true, 0, 3, 10), code::kSuccess);
    EXPECT_TRUE(header->IsMapped());
    EXPECT_EQ(header->GetHeaderFilePath(), dataPath + "_header");

    const std::string bytes = ReadFile(dataPath + "_header");
    ASSERT_EQ(bytes.size(), 2137u);
    // The plan's offset and length become start and end here: piece {6, 4} is stored as {6, 10}.
    EXPECT_EQ(bytes, ExpectedHeaderFile(0, dataPath, {{0, 3, -1}, {3, 6, -1}, {6, 10, -1}}));

    const auto segments = header->GetSegments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[2]->GetStart(), 6);
    EXPECT_EQ(segments[2]->GetEnd(), 10);
    EXPECT_EQ(segments[2]->GetProgress(), -1);
    EXPECT_EQ(segments[2]->GetIndex(), 2);
    EXPECT_EQ(segments[2]->GetFilePath(), FromUtf8(dataPath));
    EXPECT_EQ(segments[2]->GetHeaderFilePath(), dataPath + "_header");
    EXPECT_TRUE(segments[2]->GetRangeFlag());
}

TEST(FileSegmentHeaderTest, ProgressReachesTheFileAndAFreshLoadResumesIt) {
    TempDir folder;
    const std::string dataPath = folder.Path() + "a.vlsegment_-4";
    {
        const auto header = MakeSegmentHeader(FromUtf8(dataPath), -4);
        ASSERT_EQ(header->CreateHeaderFile(true, -4, 2, 1000), code::kSuccess);
        // Segment 1 starts at 500 with progress -1, so the first Advance has to count from the
        // start: 500 + 123 = 623, not 122.
        ASSERT_TRUE(header->GetSegments()[1]->Advance(123));
        // Already in the file while mapped: no explicit write, no close.
        EXPECT_EQ(ReadFile(dataPath + "_header").substr(2064 + 24 + 16, 8),
                  std::string("\x6F\x02\0\0\0\0\0\0", 8));  // 500 + 123
        header->Close();
    }
    // Loading through a header made for another path: the stored path wins.
    const auto loaded = MakeSegmentHeader(FromUtf8(folder.Path() + "other"), 9);
    // A header looks for its file under its own data path plus _header, so the copy is what makes
    // the load find anything.
    ASSERT_TRUE(std::filesystem::copy_file(dataPath + "_header", folder.Path() + "other_header"));
    // Task id 9 and count 7 are only passed in; the file's -4 and 2 replace them. The range flag
    // has no place in the file, so it comes from the argument, and false wins over the true used
    // at creation.
    ASSERT_EQ(loaded->LoadHeaderFile(false, 9, 7, 1000), code::kSuccess);
    EXPECT_EQ(loaded->GetDataFilePath(), FromUtf8(dataPath));
    EXPECT_EQ(loaded->GetTaskId(), -4);
    EXPECT_EQ(loaded->GetSegmentCount(), 2);
    EXPECT_EQ(loaded->GetTotalSize(), 1000);
    EXPECT_FALSE(loaded->GetRangeFlag());
    const auto segments = loaded->GetSegments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]->GetProgress(), -1);
    EXPECT_EQ(segments[1]->GetStart(), 500);
    EXPECT_EQ(segments[1]->GetProgress(), 623);
    EXPECT_EQ(segments[1]->GetReceived(), 123);
}

TEST(FileSegmentHeaderTest, BrokenHeaderFilesLoadAsUnreadableWithNothingMapped) {
    TempDir folder;
    const std::string dataPath = folder.Path() + "b.vlsegment_0";
    // Two records make 2065 + 48 = 2113 bytes. A count of 3 would need 2137, which is how a count
    // without its records is noticed.
    const std::string good = ExpectedHeaderFile(0, dataPath, {{0, 5, -1}, {5, 10, -1}});
    auto withCount = [&](int32_t count) {
        std::string bytes = good;
        PutLittleEndian<int32_t>(bytes, 2060, count);
        return bytes;
    };
    auto withRecords = [&](const std::vector<std::array<int64_t, 3>>& records) {
        return ExpectedHeaderFile(0, dataPath, records);
    };
    std::string version2 = good;
    PutLittleEndian<int32_t>(version2, 0, 2);
    // Records past the file's end read as zeros, which tile as empty
    // segments: only the file's length shows they are not there.
    std::string emptyRecordsCountedThree = withRecords({{0, 0, -1}, {0, 0, 0}});
    // The missing third record would read as {0, 0, 0}, which fits after two empty segments, so
    // checking the records alone would accept it.
    PutLittleEndian<int32_t>(emptyRecordsCountedThree, 2060, 3);

    const struct {
        const char* name;
        std::string bytes;
        int32_t code;
    } cases[] = {
        {"empty", "", code::kFileLocked},
        {"shorter than the fixed part", good.substr(0, 2063), code::kFileLocked},
        {"count beyond the records", withCount(3), code::kFileLocked},
        {"huge count", withCount(0x7FFFFFFF), code::kFileLocked},
        {"count beyond empty records", emptyRecordsCountedThree, code::kFileLocked},
        {"negative count", withCount(-1), code::kFileLocked},
        {"version 2", version2, code::kBadHeaderVersion},
        // Records a resume must not trust: each would count or place bytes wrongly.
        {"first segment not at byte 0", withRecords({{1, 5, -1}, {5, 10, -1}}), code::kFileLocked},
        {"negative start", withRecords({{-5, 5, -1}, {5, 10, -1}}), code::kFileLocked},
        {"gap between segments", withRecords({{0, 4, -1}, {5, 10, -1}}), code::kFileLocked},
        {"overlapping segments", withRecords({{0, 6, -1}, {5, 10, -1}}), code::kFileLocked},
        {"end before start", withRecords({{0, 5, -1}, {5, 3, -1}}), code::kFileLocked},
        {"progress before start", withRecords({{0, 5, -1}, {5, 10, 4}}), code::kFileLocked},
        {"progress far below start", withRecords({{0, 5, -1}, {5, 10, INT64_MIN + 1}}),
         code::kFileLocked},
        {"progress beyond end", withRecords({{0, 5, 6}, {5, 10, -1}}), code::kFileLocked},
        {"open end before another segment", withRecords({{0, -1, -1}, {5, 10, -1}}),
         code::kFileLocked},
    };
    // The cases also fix how a refusal leaves things: no mapping, no segments, and the file
    // unchanged. For the progress near INT64_MIN, subtracting the start 5 would leave the int64
    // range, so the bounds have to be compared directly.
    for (const auto& c : cases) {
        WriteFile(dataPath + "_header", c.bytes);
        const auto header = MakeSegmentHeader(FromUtf8(dataPath), 0);
        EXPECT_EQ(header->LoadHeaderFile(true, 0, 1, 10), c.code) << c.name;
        EXPECT_FALSE(header->IsMapped()) << c.name;
        EXPECT_TRUE(header->GetSegments().empty()) << c.name;
        EXPECT_EQ(ReadFile(dataPath + "_header"), c.bytes) << c.name;  // left as it was
    }

    const auto missing = MakeSegmentHeader(FromUtf8(folder.Path() + "none"), 0);
    // A missing file gives the same code as a damaged one, so callers cannot tell the two apart by
    // it.
    EXPECT_EQ(missing->LoadHeaderFile(true, 0, 1, 10), code::kFileLocked);

    // A count of zero is a valid plan without segments. The two records still behind it do not
    // matter: the file may be longer than its count needs, not shorter.
    WriteFile(dataPath + "_header", withCount(0));
    const auto empty = MakeSegmentHeader(FromUtf8(dataPath), 0);
    EXPECT_EQ(empty->LoadHeaderFile(true, 0, 1, 10), code::kSuccess);
    EXPECT_TRUE(empty->GetSegments().empty());

    // Records as downloads leave them load: part-done, done, empty, open-ended.
    for (const auto& records : std::vector<std::vector<std::array<int64_t, 3>>>{
             {{0, 5, 3}, {5, 10, 10}}, {{0, 0, -1}, {0, 0, 0}}, {{0, -1, 700}}}) {
        // Progress may equal the end, and an end of -1 sets no upper bound, so 700 is accepted.
        // The total of 10 passed to the load is not held against the records.
        WriteFile(dataPath + "_header", withRecords(records));
        const auto header = MakeSegmentHeader(FromUtf8(dataPath), 0);
        EXPECT_EQ(header->LoadHeaderFile(true, 0, 1, 10), code::kSuccess) << records.size();
    }
}

// Other programs (tessary-get) learn an earlier plan's segment count from
// this one reader of the format.
TEST(FileSegmentHeaderTest, AFullDiskFailsTheHeaderFileInsteadOfItsMapping) {
    testsupport::TmpfsFolder disk(64 * 1024);
    // Mounting needs rights the test run may not have, so the test is skipped there instead of
    // failing.
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Fill the disk: a header whose pages were never given blocks would be
    // written through its mapping and end the process with SIGBUS.
    testsupport::WriteFile(disk.Folder().File("filler"), std::string(64 * 1024, 'x'));
    const auto header = MakeSegmentHeader(FromUtf8(disk.Folder().File("f.bin.vlsegment_0")), 0);
    // Four records need 2065 + 96 = 2161 bytes, which the full disk cannot give. The space has to
    // be claimed before the mapping is used, because only then can the failure come back as a
    // code.
    EXPECT_EQ(header->CreateHeaderFile(true, 0, 4, 100000), code::kCreateFilesFailed);
}

TEST(FileSegmentHeaderTest, RecordedSegmentCountIsReadFromTheHeaderFileOnly) {
    TempDir folder;
    const std::wstring data = FromUtf8(folder.File("f.bin.vlsegment_0"));
    // 0 covers each case without a usable count: no file, another version, or a file too short.
    EXPECT_EQ(downloader::ReadRecordedSegmentCount(data), 0);  // no plan
    const auto header = MakeSegmentHeader(data, 0);
    ASSERT_EQ(header->CreateHeaderFile(true, 0, 3, 3000), code::kSuccess);
    header->Close();
    EXPECT_EQ(downloader::ReadRecordedSegmentCount(data), 3);

    std::string bytes = ReadFile(folder.File("f.bin.vlsegment_0_header"));
    bytes[0] = 2;  // another version's count means nothing here
    WriteFile(folder.File("g.bin.vlsegment_0_header"), bytes);
    EXPECT_EQ(downloader::ReadRecordedSegmentCount(FromUtf8(folder.File("g.bin.vlsegment_0"))), 0);
    // 100 bytes end long before the count at 2060.
    WriteFile(folder.File("h.bin.vlsegment_0_header"), bytes.substr(0, 100));
    EXPECT_EQ(downloader::ReadRecordedSegmentCount(FromUtf8(folder.File("h.bin.vlsegment_0"))), 0);
}

TEST(FileSegmentHeaderTest, VersionOtherThanOneIsRefusedBeforeAnyFileIsTouched) {
    TempDir folder;
    const std::string dataPath = folder.Path() + "v.vlsegment_0";
    const auto header = MakeSegmentHeader(FromUtf8(dataPath), 0);
    header->SetVersion(2);
    EXPECT_EQ(header->CreateHeaderFile(true, 0, 1, 10), code::kBadHeaderVersion);
    // No header file exists here, yet the load reports the version and not kFileLocked, so the
    // version is checked before the file is opened.
    EXPECT_EQ(header->LoadHeaderFile(true, 0, 1, 10), code::kBadHeaderVersion);
    EXPECT_FALSE(std::filesystem::exists(dataPath + "_header"));
}

TEST(FileSegmentHeaderTest, DataFilePathBeyondTheFileFieldIsRefused) {
    TempDir folder;
    // 1023 UTF-16 code units fit with the terminating zero; one more (or a
    // last character needing two) does not.
    const struct {
        size_t units;
        const wchar_t* tail;
        int32_t code;
    } cases[] = {
        {1023, L"a", code::kSuccess},
        {1023, L"\U0001F600", code::kSuccess},
        {1024, L"a", code::kCreateFilesFailed},
        {1024, L"\U0001F600", code::kCreateFilesFailed},
    };
    for (const auto& c : cases) {
        const std::wstring path = ShortPartsPath(FromUtf8(folder.Path()), c.units, c.tail);
        SCOPED_TRACE(ToUtf16Units(path));
        const auto header = MakeSegmentHeader(path, 0);
        // A path that is too long is refused whole, not shortened: a cut path would name another
        // data file when loaded.
        EXPECT_EQ(header->CreateHeaderFile(true, 0, 1, 10), c.code);
        EXPECT_EQ(header->IsMapped(), c.code == code::kSuccess);
        EXPECT_EQ(header->HeaderFileExists(), c.code == code::kSuccess);
    }
}

TEST(FileSegmentHeaderTest, UnknownSizeGivesOneOpenEndedRecord) {
    TempDir folder;
    const std::string dataPath = folder.Path() + "u.vlsegment_0";
    const auto header = MakeSegmentHeader(FromUtf8(dataPath), 0);
    // With total -1 the single piece {0, -1} is stored with end -1, meaning open, and there is no
    // size to reserve, so the data file is created empty.
    ASSERT_EQ(header->CreateHeaderFile(false, 0, 1, -1), code::kSuccess);
    EXPECT_EQ(ReadFile(dataPath + "_header"), ExpectedHeaderFile(0, dataPath, {{0, -1, -1}}));
    ASSERT_TRUE(downloader::PreallocateDataFile(*header));
    EXPECT_EQ(std::filesystem::file_size(dataPath), 0u);
}

TEST(FileSegmentHeaderTest, PreallocateMakesTheDataFileItsFullSize) {
    TempDir folder;
    const std::string dataPath = folder.Path() + "p.vlsegment_0";
    WriteFile(dataPath, std::string(5000, 'x'));  // an old, longer file is cut
    const auto header = MakeSegmentHeader(FromUtf8(dataPath), 0);
    header->SetTotalSize(1000);
    ASSERT_TRUE(downloader::PreallocateDataFile(*header));
    // Cutting 5000 bytes to 1000 would leave 1000 old x characters. Zeros show that the old
    // content is dropped first, so this call must not be made on a data file whose bytes are still
    // wanted.
    EXPECT_EQ(ReadFile(dataPath), std::string(1000, '\0'));

    const auto nowhere = MakeSegmentHeader(FromUtf8(folder.Path() + "missing/p"), 0);
    nowhere->SetTotalSize(1000);
    // A missing folder is not created; the call reports failure.
    EXPECT_FALSE(downloader::PreallocateDataFile(*nowhere));
}

TEST(FileSegmentHeaderTest, CheckCompletionNeedsEverySegmentAtItsEnd) {
    TempDir folder;
    const struct {
        std::vector<int64_t> advances;  // bytes per segment of a 10-byte, 2-segment plan
        int32_t code;
        const wchar_t* message;
    } cases[] = {
        {{5, 5}, code::kSuccess, L"File Completed"},
        {{5, -1}, code::kNotComplete, L"Download not complete"},
        {{4, 5}, code::kNotComplete, L"Download not complete"},
    };
    for (const auto& c : cases) {
        const auto header = MakeSegmentHeader(FromUtf8(folder.Path() + "c.vlsegment_0"), 0);
        // The cases share one path, so creating has to start the plan afresh. Progress kept from
        // the completed first case would make the second one pass as complete.
        ASSERT_EQ(header->CreateHeaderFile(true, 0, 2, 10), code::kSuccess);
        for (size_t i = 0; i < 2; ++i) {
            // -1 leaves the segment untouched, with its progress still at -1, while {4, 5} stops
            // one byte short in the first segment.
            if (c.advances[i] >= 0) header->GetSegments()[i]->Advance(c.advances[i]);
        }
        common::CResult result = header->CheckCompletion();
        EXPECT_EQ(result.GetCode(), c.code);
        ASSERT_EQ(result.GetItems().size(), 1u);
        EXPECT_EQ(result.GetItems()[0]->GetMessageText(), c.message);
        // A segment answers for the whole header: with {5, -1} segment 0 has reached its own end
        // and still reports kNotComplete.
        EXPECT_EQ(header->GetSegments()[0]->CheckCompletion().GetCode(), c.code);
    }
}

TEST(FileSegmentHeaderTest, DeleteSegmentFilesUnmapsAndRemovesBoth) {
    TempDir folder;
    const std::string dataPath = folder.Path() + "d.vlsegment_0";
    const auto header = MakeSegmentHeader(FromUtf8(dataPath), 0);
    EXPECT_FALSE(header->HeaderFileExists());
    EXPECT_EQ(header->GetHeaderFilePath(), dataPath + "_header");
    ASSERT_EQ(header->CreateHeaderFile(true, 0, 2, 10), code::kSuccess);
    header->SetTotalSize(10);
    ASSERT_TRUE(downloader::PreallocateDataFile(*header));
    EXPECT_TRUE(header->HeaderFileExists());

    // Works on a header that is still mapped; no Close is needed first. A second call returns
    // false, as there is nothing left to remove.
    EXPECT_TRUE(downloader::DeleteSegmentFiles(*header));
    EXPECT_FALSE(header->IsMapped());
    EXPECT_FALSE(std::filesystem::exists(dataPath));
    EXPECT_FALSE(std::filesystem::exists(dataPath + "_header"));
    EXPECT_FALSE(downloader::DeleteSegmentFiles(*header));
}

TEST(FileSegmentHeaderTest, AttachPartsMakesOnePartBackedSegmentPerPart) {
    TempDir folder;
    const std::string target = folder.Path() + "t.bin";
    std::vector<std::shared_ptr<downloader::CFilePart>> parts;
    for (int i = 0; i < 2; ++i) {
        const std::string path = target + ".vlpart" + std::to_string(i) + "_0";
        // The data goes in before WriteHeader, which then places the header in front of it. Part 0
        // ends up as 77 + 3 bytes and part 1 as the header alone.
        WriteFile(path, std::string(i == 0 ? 3 : 0, 'x'));
        parts.push_back(std::make_shared<downloader::CFilePart>(-1, FromUtf8(path), false));
        parts.back()->SetTotalSize(10);
        parts.back()->SetOffset(5 * i);
        parts.back()->SetLength(5);
        parts.back()->SetTaskId(0);
        parts.back()->WriteHeader();
    }
    const auto header = MakeSegmentHeader(FromUtf8(target), 0);
    // In part mode the progress comes from the part files, so no header file is created or mapped.
    header->SetPartMode(true);
    header->AttachParts(parts);

    const auto segments = header->GetSegments();
    ASSERT_EQ(segments.size(), 2u);
    // Received is the part file's size without its header: 80 - 77 = 3.
    EXPECT_EQ(segments[0]->GetReceived(), 3);
    EXPECT_EQ(segments[1]->GetReceived(), 0);
    EXPECT_EQ(segments[1]->GetTargetOffset(), 5);
    EXPECT_EQ(segments[1]->GetIndex(), 1);
    EXPECT_EQ(segments[1]->GetPart(), parts[1]);
    EXPECT_FALSE(header->IsMapped());
    EXPECT_FALSE(std::filesystem::exists(target + "_header"));
}

/*
 * Checks the text header that CFilePart puts in front of a part file's data. NewPart builds a part
 * in memory, WriteHeader stores its numbers in a file, and a second CFilePart or ParsePartHeader
 * reads them back. Writer and reader share only the file, so the exact bytes matter as much as the
 * values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FilePart.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"

using common::FromUtf8;
using downloader::CFilePart;
using downloader::ParsePartHeader;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Passes false so the constructor does not read a header, since the file may have none yet. The
// caller still has to call WriteHeader.
CFilePart NewPart(const std::string& path, int64_t total, int64_t offset, int64_t length,
                  int64_t taskId) {
    CFilePart part(-1, FromUtf8(path), false);
    part.SetTotalSize(total);
    part.SetOffset(offset);
    part.SetLength(length);
    part.SetTaskId(taskId);
    return part;
}

}  // namespace

TEST(FilePartTest, WritesHeaderInFrontOfExistingBytesAndReadsItBack) {
    TempDir folder;
    const std::string path = folder.Path() + "setup.exe.vlpart1_0";
    WriteFile(path, "0123456789");

    NewPart(path, 1000000, 500000, 500000, 0).WriteHeader();

    // The header goes in front of the old data instead of over it: 5+19, 2+19, 3+19, 3+4 and 3
    // characters make 77, and the ten digits follow.
    EXPECT_EQ(ReadFile(path),
              "ffsst0000000000001000000os0000000000000500000clt0000000000000500000tid0000ffe"
              "0123456789");
    // With true the constructor reads the header itself, so no ReadHeader call comes first.
    CFilePart read(0, FromUtf8(path), true);
    EXPECT_TRUE(read.IsHeaderValid());
    EXPECT_EQ(read.GetTotalSize(), 1000000);
    EXPECT_EQ(read.GetOffset(), 500000);
    EXPECT_EQ(read.GetLength(), 500000);
    EXPECT_EQ(read.GetTaskId(), 0);
    EXPECT_EQ(read.GetHeaderLength(), 77);
}

TEST(FilePartTest, WriteHeaderCreatesMissingFileHoldingOnlyTheHeader) {
    TempDir folder;
    const std::string path = folder.Path() + "new.vlpart0_7";
    NewPart(path, 10, 0, 10, 7).WriteHeader();
    EXPECT_EQ(ReadFile(path),
              "ffsst0000000000000000010os0000000000000000000clt0000000000000000010tid0007ffe");
}

TEST(FilePartTest, HeaderReadsOnlyForItsOwnTaskOrForAnyTask) {
    TempDir folder;
    const std::string path = folder.Path() + "f.vlpart0_3";
    NewPart(path, 10, 5, 5, 3).WriteHeader();

    const struct {
        int64_t expected;
        bool reads;
    } cases[] = {{3, true}, {4, false}, {-1, true}, {30, false}};
    // -1 accepts the header of whichever task wrote it, while another value has to equal the
    // stored 3. 30 shows that 0003 is compared as a number of fixed places.
    for (const auto& c : cases) {
        const std::vector<int64_t> values = ParsePartHeader(FromUtf8(path), c.expected);
        if (c.reads) {
            EXPECT_EQ(values, (std::vector<int64_t>{10, 5, 5, 3})) << c.expected;
        } else {
            EXPECT_TRUE(values.empty()) << c.expected;
        }
    }
}

TEST(FilePartTest, UnreadableHeaderKeepsNumbersAndReportsReadFailure) {
    TempDir folder;
    // A complete header has 77 characters. The cases cut the last one, put a zero byte among the
    // offset digits (26 to 44), or use a 19-digit number above the int64 limit
    // 9223372036854775807.
    const std::string valid =
        "ffsst0000000000000000010os0000000000000000000clt0000000000000000010tid0000ffe";
    const struct {
        const char* name;
        std::string bytes;
        bool create;
    } cases[] = {
        {"missing", "", false},
        {"shorter than the header", valid.substr(0, 76), true},
        {"other text", std::string(100, 'x'), true},
        {"zero byte inside", valid.substr(0, 40) + std::string(1, '\0') + valid.substr(41), true},
        {"number beyond 64 bits",
         "ffsst9999999999999999999os0000000000000000000clt0000000000000000010tid0000ffe", true},
    };
    for (const auto& c : cases) {
        const std::string path = folder.Path() + "p.vlpart0_0";
        std::filesystem::remove(path);
        if (c.create) WriteFile(path, c.bytes);
        CFilePart part(0, FromUtf8(path), false);
        // The valid header holds offset 0, so 42 surviving shows that a failed read does not store
        // the fields it got through.
        part.SetOffset(42);
        EXPECT_EQ(part.ReadHeader(), common::code::kReadFailed) << c.name;
        EXPECT_FALSE(part.IsHeaderValid()) << c.name;
        EXPECT_EQ(part.GetOffset(), 42) << c.name;
    }
}

TEST(FilePartTest, NegativeTotalAndLongTaskIdAreWrittenButNeverReadBack) {
    TempDir folder;
    const std::string negative = folder.Path() + "n";
    NewPart(negative, -1, 0, 0, 0).WriteHeader();
    EXPECT_EQ(ReadFile(negative).substr(0, 24), "ffsst-000000000000000001");
    EXPECT_TRUE(ParsePartHeader(FromUtf8(negative), -1).empty());

    const std::string longId = folder.Path() + "l";
    NewPart(longId, 10, 0, 10, 10000).WriteHeader();
    // 10000 needs five digits where the field has four, so the header grows from 77 to 78 bytes
    // and is refused even for its own id.
    EXPECT_EQ(ReadFile(longId).size(), 78u);
    EXPECT_TRUE(ParsePartHeader(FromUtf8(longId), -1).empty());
    EXPECT_TRUE(ParsePartHeader(FromUtf8(longId), 10000).empty());
}

TEST(FilePartTest, IsBeforeOrdersByOffset) {
    std::vector<CFilePart> parts;
    for (int64_t offset : {5, -1, 0}) {
        parts.emplace_back(-1, L"", false);
        parts.back().SetOffset(offset);
    }
    // -1 is ordered as a plain number, below 0.
    std::sort(parts.begin(), parts.end(),
              [](const CFilePart& a, const CFilePart& b) { return a.IsBefore(b); });
    EXPECT_EQ(parts[0].GetOffset(), -1);
    EXPECT_EQ(parts[1].GetOffset(), 0);
    EXPECT_EQ(parts[2].GetOffset(), 5);
}

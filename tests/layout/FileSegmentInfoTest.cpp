/*
 * Checks how a segment record keeps its start, progress and end in two settings: attached to a
 * part file, where positions count from the end of the header, and living in a mapped header file.
 * The part-backed tests get their segment from PartSegment. The mapped ones create a header file,
 * take a segment from its list and advance it, from several threads at once or up to the moment
 * its mapping goes away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FilePart.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"

using common::FromUtf8;
using downloader::CFilePart;
using downloader::CFileSegmentInfo;
using downloader::MakeSegmentHeader;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A part-backed segment whose part file holds its header and `stored` data bytes.
std::shared_ptr<CFileSegmentInfo> PartSegment(const TempDir& folder, int64_t length,
                                              size_t stored) {
    const std::string path = folder.Path() + "t.vlpart0_0";
    // The data goes in first; WriteHeader then puts the 77-byte header in front of it, so 1000
    // stored bytes make a file of 1077.
    WriteFile(path, std::string(stored, 'd'));
    auto part = std::make_shared<CFilePart>(-1, FromUtf8(path), false);
    part->SetTotalSize(5000);
    part->SetOffset(2000);
    part->SetLength(length);
    part->SetTaskId(0);
    part->WriteHeader();
    // The weak pointer is empty: this segment has no mapped header behind it, so its values must
    // come from the part.
    auto info =
        std::make_shared<CFileSegmentInfo>(std::weak_ptr<downloader::CFileSegmentHeader>(), 0);
    // Attached last, because progress is taken from the file's length, which must already include
    // header and data.
    info->AttachPart(part);
    return info;
}

}  // namespace

TEST(FileSegmentInfoTest, AttachPartCountsFromThePartFileLength) {
    TempDir folder;
    const auto info = PartSegment(folder, 3000, 1000);
    EXPECT_TRUE(info->IsPartBacked());
    // Positions count inside the part file: start is 77, progress 77 + 1000 = 1077, end 77 + 3000
    // = 3077, and received is progress less start.
    EXPECT_EQ(info->GetStart(), 77);
    EXPECT_EQ(info->GetProgress(), 1077);
    EXPECT_EQ(info->GetEnd(), 3077);
    EXPECT_EQ(info->GetReceived(), 1000);
    // The offset in the finished file stays apart from the positions in the part file.
    EXPECT_EQ(info->GetTargetOffset(), 2000);
    EXPECT_EQ(info->GetTotalSize(), 5000);
    EXPECT_EQ(info->GetHeaderLength(), 77);
    EXPECT_FALSE(info->IsComplete());
    EXPECT_EQ(info->GetFilePath(), FromUtf8(folder.Path() + "t.vlpart0_0"));
}

TEST(FileSegmentInfoTest, AdvanceMovesProgressUpToTheEndOnly) {
    TempDir folder;
    const auto info = PartSegment(folder, 100, 0);  // start 77, end 177
    // A progress of -1 means nothing has arrived; received must then read 0, not -1 - 77.
    info->SetProgress(-1);
    EXPECT_EQ(info->GetReceived(), 0);

    // The rows run in order on one segment, each starting from the progress the row before left.
    // 77 + 101 = 178 lies past the end at 177 and is refused, while 60 and then 40 land exactly on
    // it.
    const struct {
        int64_t count;
        bool accepted;
        int64_t progress;
    } steps[] = {
        {-1, false, -1},                    // negative: refused, nothing changes
        {101, false, -1},                   // past the end from the start
        {0, true, 77},                      // progress -1 counts from the start
        {60, true, 137},  {40, true, 177},  // exactly to the end
        {1, false, 177},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(info->Advance(s.count), s.accepted) << s.count;
        EXPECT_EQ(info->GetProgress(), s.progress) << s.count;
    }
    EXPECT_EQ(info->GetReceived(), 100);
}

TEST(FileSegmentInfoTest, ConcurrentAdvancesInTheMappedRecordAreNeverLost) {
    TempDir folder;
    const auto header = MakeSegmentHeader(FromUtf8(folder.Path() + "c.vlsegment_0"), 0);
    constexpr int kThreads = 4;
    constexpr int kAdvances = 20000;
    // One segment of 4 * 20000 = 80000 bytes, so the threads' single-byte advances fill it exactly
    // and none may be refused.
    ASSERT_EQ(header->CreateHeaderFile(true, 0, 1, kThreads * kAdvances), 0);
    const auto info = header->GetSegments().at(0);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kAdvances; ++i) ASSERT_TRUE(info->Advance(1));
        });
    }
    int64_t lastSeen = 0;
    // Reads while the writers run; either having seen the full count or a complete segment ends
    // the loop.
    while (lastSeen < kThreads * kAdvances && !info->IsComplete()) {
        const int64_t seen = info->GetReceived();
        ASSERT_GE(seen, lastSeen);  // a torn or lost value would go backwards
        lastSeen = seen;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(info->GetProgress(), kThreads * kAdvances);
    EXPECT_TRUE(info->IsComplete());
    EXPECT_FALSE(info->Advance(1));
}

TEST(FileSegmentInfoTest, InfoOutlivingItsMappingKeepsTheLastPositions) {
    TempDir folder;
    auto header = MakeSegmentHeader(FromUtf8(folder.Path() + "o.vlsegment_0"), 0);
    // Two segments share 10 bytes, so the second runs from 5 to 10 and one advance of 5 completes
    // it.
    ASSERT_EQ(header->CreateHeaderFile(true, 0, 2, 10), 0);
    const auto info = header->GetSegments().at(1);
    ASSERT_TRUE(info->Advance(5));
    EXPECT_TRUE(info->IsComplete());

    header.reset();  // unmaps the header file

    EXPECT_EQ(info->GetStart(), 5);
    EXPECT_EQ(info->GetEnd(), 10);
    EXPECT_EQ(info->GetProgress(), 10);
    EXPECT_FALSE(info->IsComplete());  // no mapping any more
    EXPECT_EQ(info->GetFilePath(), L"");
    // Progress still equals the end, yet completion now needs a mapping and is reported as not
    // reached.
    EXPECT_EQ(info->CheckCompletion().GetCode(), common::code::kNotComplete);
}

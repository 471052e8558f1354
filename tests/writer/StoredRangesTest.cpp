#include <gtest/gtest.h>

#include "WriterTestFiles.h"
#include "downloader/writer/StoredRanges.h"

using downloader::StoredRanges;
using writertest::TestSegment;

TEST(StoredRangesTest, ReverseCompletionsAdvanceOnlyOverTheContiguousPrefix) {
    TestSegment segment(1000, 1000 + 4 * 8192);
    StoredRanges stored;
    stored.Add(segment.Info(), 1000 + 3 * 8192, 1000 + 4 * 8192);
    stored.Add(segment.Info(), 1000 + 2 * 8192, 1000 + 3 * 8192);
    EXPECT_EQ(segment.Progress(), -1);  // the first block is still in flight
    stored.Add(segment.Info(), 1000 + 8192, 1000 + 2 * 8192);
    EXPECT_EQ(segment.Progress(), -1);
    EXPECT_EQ(stored.GetHeldCount(), 3u);
    stored.Add(segment.Info(), 1000, 1000 + 8192);
    EXPECT_EQ(segment.Progress(), 1000 + 4 * 8192);
    EXPECT_EQ(stored.GetHeldCount(), 0u);
}

TEST(StoredRangesTest, GapsAndSegmentsAreKeptApart) {
    TestSegment first(0, 100);
    TestSegment second(100, 200);
    StoredRanges stored;
    stored.Add(second.Info(), 150, 160);
    stored.Add(first.Info(), 20, 30);
    stored.Add(first.Info(), 0, 10);
    EXPECT_EQ(first.Progress(), 10);   // 10..20 missing: 20..30 waits
    EXPECT_EQ(second.Progress(), -1);  // another segment's ranges do not count
    stored.Add(first.Info(), 10, 20);
    EXPECT_EQ(first.Progress(), 30);
    stored.Add(second.Info(), 100, 150);
    EXPECT_EQ(second.Progress(), 160);
}

TEST(StoredRangesTest, BytesAlreadyCountedAreCountedOnce) {
    // A resumed pass steps the progress back and fetches bytes again; a
    // repeated range and one overlapping the progress count only new bytes.
    TestSegment segment(0, 100);
    StoredRanges stored;
    stored.Add(segment.Info(), 0, 40);
    stored.Add(segment.Info(), 0, 40);
    EXPECT_EQ(segment.Progress(), 40);
    stored.Add(segment.Info(), 30, 60);
    EXPECT_EQ(segment.Progress(), 60);
    stored.Add(segment.Info(), 60, 120);  // past the end: refused by the segment
    EXPECT_EQ(segment.Progress(), 60);
    EXPECT_EQ(stored.GetHeldCount(), 0u);
}

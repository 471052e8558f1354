// Which range a worker that is done helps, and where: the range that would
// end last, split so that its owner and the helper end together.
#include "downloader/task/WorkSharing.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>

#include "downloader/layout/FileSegmentInfo.h"

namespace downloader {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kKiB = 1024;

// A segment of the plan from 0 to `end`, nothing stored; the record stays
// with the test.
struct Segment {
    explicit Segment(int64_t end, int32_t index)
        : record{0, end, 0},
          info(std::make_shared<CFileSegmentInfo>(std::weak_ptr<CFileSegmentHeader>(), index,
                                                  record.data())) {}
    std::array<int64_t, 3> record;
    std::shared_ptr<CFileSegmentInfo> info;
};

// The owner of `range` has read and handed over its first `bytes`.
void Fetched(CWorkRange& range, int64_t bytes) {
    range.Reserve(0, bytes);
    range.MarkHanded(bytes);
}

TEST(WorkSharingTest, TheHelpersShareFollowsTheTwoRates) {
    struct Case {
        const char* name;
        std::optional<double> helperRate;
        int64_t helperBegins;  // KiB
    };
    // The owner handed 64 KiB in a second; 960 KiB are left.
    for (const Case& c : {Case{"three times faster", 3 * 64 * kKiB, 64 + 240},
                          Case{"as fast", 64 * kKiB, 64 + 480},
                          Case{"rate unknown: the middle", std::nullopt, 64 + 480}}) {
        SCOPED_TRACE(c.name);
        Segment segment(1024 * kKiB, 0);
        CWorkSharing sharing(64 * kKiB);
        const auto made = CWorkRange::Clock::now();
        const CAssignment owner = sharing.Whole(segment.info);
        Fetched(*owner.range, 64 * kKiB);
        const auto next = sharing.Next(c.helperRate, made + 1s);
        ASSERT_TRUE(next);
        // The owner's range was made a clock tick or so after `made`.
        EXPECT_NEAR(static_cast<double>(next->range->Begin()),
                    static_cast<double>(c.helperBegins * kKiB), 8 * kKiB);
        EXPECT_EQ(owner.range->End(), next->range->Begin());
        EXPECT_EQ(next->range->End(), 1024 * kKiB);
    }
}

TEST(WorkSharingTest, HelpsTheRangeThatWouldEndLastNotTheLongest) {
    Segment quick(1200 * kKiB, 0);  // 600 KiB left at 600 KiB/s: one second
    Segment slow(400 * kKiB, 1);    // 300 KiB left at 100 KiB/s: three seconds
    CWorkSharing sharing(16 * kKiB);
    const auto made = CWorkRange::Clock::now();
    Fetched(*sharing.Whole(quick.info).range, 600 * kKiB);
    Fetched(*sharing.Whole(slow.info).range, 100 * kKiB);

    const auto next = sharing.Next(1000 * kKiB, made + 1s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->segment, slow.info);
    // A helper ten times faster takes all but a tenth or so.
    EXPECT_NEAR(static_cast<double>(next->range->Begin()), (100 + 27) * kKiB, 4 * kKiB);
}

TEST(WorkSharingTest, NoHelpBelowTheSmallestPiece) {
    Segment segment(512 * kKiB, 0);
    CWorkSharing sharing(512 * kKiB);
    const auto made = CWorkRange::Clock::now();
    Fetched(*sharing.Whole(segment.info).range, 64 * kKiB);
    // Even a helper that would take all 448 KiB left takes less than the smallest piece.
    EXPECT_FALSE(sharing.Next(1e9, made + 1s));
}

}  // namespace
}  // namespace downloader

// Which range a worker that is done helps, and where: the range that would
// end last, split so that its owner and the helper end together.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/task/WorkSharing.h"

namespace downloader {
namespace {

using namespace std::chrono_literals;
using Clock = CWorkRange::Clock;
constexpr int64_t kKiB = 1024;

// A segment of the plan from 0 to `end`, nothing stored; the record stays
// with the test.
struct Segment {
    Segment(int64_t end, int32_t index)
        : record{0, end, 0},
          info(std::make_shared<CFileSegmentInfo>(std::weak_ptr<CFileSegmentHeader>(), index,
                                                  record.data())) {}
    std::array<int64_t, 3> record;
    std::shared_ptr<CFileSegmentInfo> info;
};

// `range` handed over its first byte at `first` and `bytes` in all by a
// second later.
void Fetched(CWorkRange& range, int64_t bytes, Clock::time_point first) {
    range.Reserve(0, bytes);
    range.MarkHanded(1, first);
    range.MarkHanded(bytes + 1, first + 1s);
}

TEST(WorkSharingTest, TheHelpersShareLetsBothEndTogether) {
    struct Case {
        const char* name;
        std::optional<int64_t> helperKiBPerSecond;  // none: it finished no range
        std::chrono::milliseconds firstByteDelay;
        std::optional<int64_t> helperBeginsKiB;  // none: no help
    };
    // The owner hands over 64 KiB a second and has 960 KiB left.
    for (const Case& c : {
             Case{"three times faster", 192, 0ms, 64 + 240},
             Case{"as fast", 64, 0ms, 64 + 480},
             Case{"rate unknown: the middle", std::nullopt, 0ms, 64 + 480},
             // It keeps a quarter, and a tenth more for the half second.
             Case{"three times faster, first bytes half a second later", 192, 500ms, 64 + 264},
             Case{"as fast, but would start too late to gain", 64, 20s, std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        Segment segment(1024 * kKiB + 1, 0);
        CWorkSharing sharing(64 * kKiB);
        const auto made = Clock::now();
        const auto first = made + c.firstByteDelay;
        const auto now = first + 1s;
        const CAssignment owner = sharing.Whole(segment.info);
        Fetched(*owner.range, 64 * kKiB, first);
        CWorkRange helper(0, 1 << 30, 0, false);
        if (c.helperKiBPerSecond) Fetched(helper, *c.helperKiBPerSecond * kKiB, first);

        const auto next = sharing.Next(c.helperKiBPerSecond ? &helper : nullptr, now);
        ASSERT_EQ(next.has_value(), c.helperBeginsKiB.has_value());
        if (!next) continue;
        // The ranges were made a clock tick or so after `made`.
        EXPECT_NEAR(static_cast<double>(next->range->Begin()),
                    static_cast<double>(*c.helperBeginsKiB * kKiB + 1), 8 * kKiB);
        EXPECT_EQ(owner.range->End(), next->range->Begin());
        EXPECT_EQ(next->range->End(), 1024 * kKiB + 1);
    }
}

TEST(WorkSharingTest, HelpsTheRangeThatWouldEndLastNotTheLongest) {
    Segment quick(1200 * kKiB, 0);  // 600 KiB left at 600 KiB/s: one second
    Segment slow(400 * kKiB, 1);    // 300 KiB left at 100 KiB/s: three seconds
    CWorkSharing sharing(16 * kKiB);
    const auto first = Clock::now();
    Fetched(*sharing.Whole(quick.info).range, 600 * kKiB - 1, first);
    Fetched(*sharing.Whole(slow.info).range, 100 * kKiB - 1, first);
    CWorkRange helper(0, 1 << 30, 0, false);
    Fetched(helper, 1000 * kKiB, first);

    const auto next = sharing.Next(&helper, first + 1s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->segment, slow.info);
    // A helper ten times faster takes all but a tenth or so.
    EXPECT_NEAR(static_cast<double>(next->range->Begin()), (100 + 27) * kKiB, 4 * kKiB);
}

TEST(WorkSharingTest, NoHelpThatWouldEndTheRangeLessThanAQuarterSecondSooner) {
    struct Case {
        int64_t leftKiB;
        bool helped;
    };
    // At 8 MiB/s a helper as fast saves half of what is left.
    for (const Case& c : {Case{1024, false}, Case{8 * 1024, true}}) {
        SCOPED_TRACE(c.leftKiB);
        Segment segment((8 * 1024 + c.leftKiB) * kKiB + 1, 0);
        CWorkSharing sharing(64 * kKiB);
        const auto first = Clock::now();
        Fetched(*sharing.Whole(segment.info).range, 8 * 1024 * kKiB, first);
        CWorkRange helper(0, 1 << 30, 0, false);
        Fetched(helper, 8 * 1024 * kKiB, first);
        EXPECT_EQ(sharing.Next(&helper, first + 1s).has_value(), c.helped);
    }
}

TEST(WorkSharingTest, NoHelpBelowTheSmallestPiece) {
    Segment segment(512 * kKiB, 0);
    CWorkSharing sharing(512 * kKiB);
    const auto first = Clock::now();
    Fetched(*sharing.Whole(segment.info).range, 64 * kKiB, first);
    CWorkRange helper(0, 1 << 30, 0, false);
    Fetched(helper, 1 << 30, first);
    // Even a helper that would take all that is left takes less than the smallest piece.
    EXPECT_FALSE(sharing.Next(&helper, first + 1s));
}

}  // namespace
}  // namespace downloader

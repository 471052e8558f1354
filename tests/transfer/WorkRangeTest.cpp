#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "downloader/transfer/WorkRange.h"

namespace downloader {
namespace {

TEST(WorkRangeTest, SplitsTheUnreservedBytesInTheMiddleByDefaultAndNeverBelowAReservation) {
    CWorkRange range(0, 1000, 0, true);
    // Reservations stop at the end, and say when they reach it.
    EXPECT_EQ(range.Reserve(0, 300).end, 300);
    EXPECT_FALSE(range.Reserve(0, 300).last);
    EXPECT_EQ(range.Unreserved(), 700);

    EXPECT_EQ(range.Split(100), 650);  // the middle of 300..1000
    EXPECT_EQ(range.End(), 650);
    // The reserved bytes stay the worker's even after a step back.
    EXPECT_EQ(range.Reserve(100, 50).end, 300);
    const CWorkRange::Reservation toEnd = range.Reserve(300, 1000);
    EXPECT_EQ(toEnd.end, 650);
    EXPECT_TRUE(toEnd.last);
    EXPECT_EQ(range.Unreserved(), 0);
    EXPECT_EQ(range.Split(1), std::nullopt);
}

TEST(WorkRangeTest, NothingIsSplitBelowTwiceTheSmallestPiece) {
    CWorkRange range(0, 1000, 600, true);
    EXPECT_EQ(range.Split(201), std::nullopt);  // 400 left
    EXPECT_EQ(range.End(), 1000);
    EXPECT_EQ(range.Split(200), 800);
    CWorkRange unknown(0, -1, 0, true);
    EXPECT_EQ(unknown.Split(1), std::nullopt);
    EXPECT_FALSE(unknown.Reserve(0, 10).last);
}

TEST(WorkRangeTest, RateAndFirstByteDelayOfTheHandedBytes) {
    const auto made = CWorkRange::Clock::now();
    CWorkRange range(1000, 1 << 20, 1000, false);
    EXPECT_EQ(range.FirstByteDelay(), std::nullopt);
    const auto first = made + std::chrono::milliseconds(300);
    range.MarkHanded(2000, first);
    // The range was made a clock tick or so after `made`.
    EXPECT_NEAR(std::chrono::duration<double>(*range.FirstByteDelay()).count(), 0.3, 0.02);
    range.MarkHanded(2000 + CWorkRange::kMeasured - 1);
    EXPECT_EQ(range.Rate(first + std::chrono::seconds(1)), std::nullopt);
    // Counted from the first hand-over: the delay before it is no part of the rate.
    range.MarkHanded(2000 + 100000);
    EXPECT_DOUBLE_EQ(*range.Rate(first + std::chrono::seconds(2)), 50000);
}

TEST(WorkRangeTest, SplitsAtTheOwnersShare) {
    CWorkRange range(0, 1000, 200, true);
    EXPECT_EQ(range.Split(601, 0.25), std::nullopt);  // the helper would get 600
    EXPECT_EQ(range.Split(600, 0.25), 400);
    EXPECT_EQ(range.End(), 400);
}

TEST(WorkRangeTest, ClosedRangeEndsWhereItsHandedBytesEnd) {
    CWorkRange range(100, 1000, 100, false);
    range.Reserve(100, 400);
    range.MarkHanded(300);  // read up to 500, handed up to 300
    EXPECT_EQ(range.Handed(), 300);
    EXPECT_EQ(range.Close(), 1000);
    EXPECT_EQ(range.End(), 300);
    EXPECT_EQ(range.Unreserved(), 0);
    EXPECT_EQ(range.Split(1), std::nullopt);
}

// A worker walks its range while the task splits it again and again: the
// pieces split off and the worker's own bytes must cover the range exactly.
TEST(WorkRangeTest, SplitsRacingWithReadsLeaveEveryByteToExactlyOneWorker) {
    constexpr int64_t kEnd = 1 << 22;
    for (int round = 0; round < 20; ++round) {
        CWorkRange range(0, kEnd, 0, true);
        std::atomic<bool> done{false};
        int64_t read = 0;  // where the worker's bytes end
        std::thread worker([&] {
            for (int64_t position = 0;;) {
                const CWorkRange::Reservation reservation = range.Reserve(position, 4096);
                while (position < reservation.end)
                    position += std::min<int64_t>(reservation.end - position, 97);
                range.MarkHanded(position);
                if (reservation.last) break;
            }
            read = range.Handed();
            done = true;
        });
        std::vector<std::pair<int64_t, int64_t>> pieces;  // split off: [middle, old end)
        while (!done) {
            const int64_t end = range.End();
            if (const auto middle = range.Split(1024)) pieces.emplace_back(*middle, end);
        }
        worker.join();
        std::sort(pieces.begin(), pieces.end());
        int64_t covered = read;
        for (const auto& [begin, end] : pieces) {
            ASSERT_EQ(begin, covered);
            covered = end;
        }
        EXPECT_EQ(covered, kEnd);
    }
}

}  // namespace
}  // namespace downloader

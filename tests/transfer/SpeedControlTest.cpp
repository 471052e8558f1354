/*
 * Checks the arithmetic of one worker's speed limiter and the sharing of a total limit among
 * several. NextReadSize scales the next read from the last size and the measured rate, Spend books
 * bytes against the time they should take, and both leave their result in the one sleep time that
 * Throttle later takes. Spend is given its time points, so the budget cases need no real waiting.
 * CSpeedController divides its limit by the number of active workers and hands the share to those
 * registered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "downloader/transfer/SpeedControlImpl.h"
#include "downloader/transfer/SpeedController.h"

namespace downloader {
namespace {

// A limiter whose worker is downloading or not, as the test says.
class TestControl : public CSpeedControlImpl {
public:
    explicit TestControl(bool active = true) : active_(active) {}
    // CSpeedController's division depends on this answer, so a test changes the shares by flipping
    // the flag and redistributing.
    bool IsActive() const override { return active_.load(); }
    void SetActive(bool active) { active_.store(active); }

private:
    std::atomic<bool> active_;
};

struct ReadSizeCase {
    const char* name;
    bool enabled;
    double limit;
    // Size of the previous read in bytes; `rate` is what was measured with it, in the same unit as
    // `limit`.
    int64_t last;
    double rate;
    int64_t size;
    int32_t sleepMs;
};

class NextReadSizeTest : public ::testing::TestWithParam<ReadSizeCase> {};

TEST_P(NextReadSizeTest, GivesSizeAndSleep) {
    const ReadSizeCase& c = GetParam();
    TestControl control;
    control.SetEnabled(c.enabled);
    control.SetLimit(c.limit);
    EXPECT_EQ(control.NextReadSize(c.last, c.rate), c.size);
    EXPECT_EQ(control.GetSleepTime(), c.sleepMs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NextReadSizeTest,
    ::testing::Values(ReadSizeCase{"Off", false, 25, 1024, 50, 8192, 0},
                      ReadSizeCase{"ZeroLimit", true, 0, 1024, 50, 8192, 0},
                      ReadSizeCase{"HalvesToLimit", true, 25, 1024, 50, 512, 0},
                      ReadSizeCase{"OneByteAboveLimitSleeps", true, 25, 1, 50, 1, 500},
                      ReadSizeCase{"CappedAtMax", true, 100, 8192, 10, 8192, 0},
                      ReadSizeCase{"NothingMeasured", true, 25, 1, 0, 8192, 0},
                      ReadSizeCase{"RoundsUpAndSleepsTheExcess", true, 10, 100, 30, 34, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NextReadSize, CarriesExcessIntoNextSample) {
    TestControl control;
    control.SetEnabled(true);
    control.SetLimit(25);
    ASSERT_EQ(control.NextReadSize(1, 50), 1);  // expected 50 > 25: carry 25
    // 25 measured plus 25 carried is 50 again, so the size halves.
    EXPECT_EQ(control.NextReadSize(1024, 25), 512);
    // The carry was used up: with it this would be ceil(1024 * 25 / 75) = 342.
    EXPECT_EQ(control.NextReadSize(1024, 50), 512);
}

TEST(NextReadSize, RateBelowOneByteReferenceGivesOneByte) {
    TestControl control;
    control.SetEnabled(true);
    control.SetLimit(200);
    ASSERT_EQ(control.NextReadSize(1, 100), 2);  // reference rate 100
    // The plain ratio would give 2 * 200 / 50 = 8. A rate below the one measured with single-byte
    // reads overrides it and drops the size to one byte.
    EXPECT_EQ(control.NextReadSize(2, 50), 1);
    EXPECT_EQ(control.GetSleepTime(), 0);
    EXPECT_EQ(control.NextReadSize(1, 200), 1);  // a new reference, 200
    EXPECT_EQ(control.NextReadSize(2, 150), 1);  // the old one would give 3
}

TEST(NextReadSize, BoundsFollowConfiguredSizes) {
    TestControl control;
    control.SetEnabled(true);
    control.SetLimit(1000);
    control.SetMaxReadSize(4096);
    control.SetMinReadSize(64);
    // The unbounded results would be 102400 and, rounded up, 11 bytes; the configured sizes clip
    // them from above and below.
    EXPECT_EQ(control.NextReadSize(1024, 10), 4096);
    EXPECT_EQ(control.NextReadSize(1024, 100000), 64);
}

// One read of a budget case: `bytes` read `atMs` into the run.
struct Spent {
    int64_t atMs;
    int64_t bytes;
};

struct BudgetCase {
    const char* name;
    bool enabled;
    double limit;
    int32_t askedMs;  // a sleep NextReadSize asked for before the last read
    std::vector<Spent> reads;
    int32_t sleepMs;  // the sleep the next Throttle takes
};

class ByteBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

// For a limit of 100 KiB/s, 51200 bytes are worth 500 ms, so they wait that long when read at time
// 0. Idle time counts as credit: 1024 bytes at 0 and 20480 at 100 ms are worth 210 ms together, of
// which 100 have passed, leaving 110. A single byte more than 10 ms worth already rounds the sleep
// up to 11.
TEST_P(ByteBudgetTest, SleepsOnlyWhileTheBytesAreAheadOfTheLimit) {
    const BudgetCase& c = GetParam();
    TestControl control;
    control.SetEnabled(c.enabled);
    control.SetLimit(c.limit);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        // Set just before the last Spend, so the expected value shows what that call does to a
        // pending sleep: 300 ms is cancelled when the bytes are behind, 40 ms stays when limiting
        // is off.
        if (i + 1 == c.reads.size()) control.SetSleepTime(c.askedMs);
        const auto at =
            platform::CoarseClock::time_point(std::chrono::milliseconds(c.reads[i].atMs));
        control.Spend(c.reads[i].bytes, at);
    }
    EXPECT_EQ(control.GetSleepTime(), c.sleepMs);
}

// 100 KiB/s is 102400 bytes a second, 1024 bytes in 10 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteBudgetTest,
    ::testing::Values(
        BudgetCase{"OffLeavesTheAskedSleep", false, 100, 40, {{0, 1 << 20}}, 40},
        BudgetCase{"FirstBytesWaitTheirTime", true, 100, 0, {{0, 51200}}, 500},
        BudgetCase{"AheadSleepsUntilCaughtUp", true, 100, 0, {{0, 1024}, {100, 20480}}, 110},
        BudgetCase{"OnTheBudgetNoSleep", true, 100, 0, {{0, 1024}, {10, 1024}, {20, 0}}, 0},
        BudgetCase{"BehindCancelsTheAskedSleep", true, 100, 300, {{0, 1024}, {500, 1024}}, 0},
        BudgetCase{"SleepRoundsUp", true, 100, 0, {{0, 1024}, {0, 1}}, 11},
        // 8 s worth in one read: the worker wakes after a second all the same.
        BudgetCase{"SleepLastsASecondAtMost", true, 1, 0, {{0, 8192}}, 1000},
        // After a 10 s stall only 250 ms of credit is left: of 350 ms worth
        // read at once, 100 ms worth waits.
        BudgetCase{
            "StallLeavesOnlyTheCredit", true, 100, 0, {{0, 1}, {10000, 1}, {10000, 35840}}, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ByteBudget, NewLimitBeginsANewInterval) {
    TestControl control;
    control.SetEnabled(true);
    control.SetLimit(100);
    control.Spend(102400, platform::CoarseClock::time_point{});  // a second ahead
    ASSERT_EQ(control.GetSleepTime(), 1000);
    // Changing the limit drops the bytes booked so far. If they still counted, the sleep below
    // would come out far longer than 10 ms.
    control.SetLimit(200);
    control.Spend(2048, platform::CoarseClock::time_point(std::chrono::milliseconds(5)));
    EXPECT_EQ(control.GetSleepTime(), 10);  // 2048 bytes at 200 KiB/s, from now
}

// Throttle also returns false after a full sleep, so the result alone does not prove that it
// skipped one; a wrongly taken sleep would show as a test lasting a minute.
TEST(Throttle, DoesNotSleepWhenOffOrNothingAsked) {
    TestControl control;
    control.SetSleepTime(60000);
    EXPECT_FALSE(control.Throttle());  // limiting off
    control.SetEnabled(true);
    control.SetSleepTime(0);
    EXPECT_FALSE(control.Throttle());
}

TEST(Throttle, SleepsOutTheAskedTimeAndConsumesIt) {
    TestControl control;
    control.SetEnabled(true);
    control.SetSleepTime(5);
    EXPECT_FALSE(control.Throttle());
    // The sleep is used up by taking it, so another Throttle does not repeat it unless a new one
    // is asked for.
    EXPECT_EQ(control.GetSleepTime(), 0);
}

TEST(Throttle, StopDuringSleepEndsItAndEveryLaterSleep) {
    TestControl control;
    control.SetEnabled(true);
    control.SetSleepTime(600000);
    auto sleeper = std::async(std::launch::async, [&] { return control.Throttle(); });
    // May run before the other thread has entered Throttle. The stop is remembered, so either
    // order ends the ten-minute sleep at once.
    control.WakeThrottle();
    EXPECT_TRUE(sleeper.get());
    EXPECT_EQ(control.GetSleepTime(), 0);

    control.SetSleepTime(600000);
    // Nothing resets the stop, so a newly asked sleep is cut short as well.
    EXPECT_TRUE(control.Throttle());
}

class SpeedControllerTest : public ::testing::Test {
protected:
    SpeedControllerTest() {
        for (int i = 0; i < 4; ++i) {
            controls.push_back(std::make_shared<TestControl>());
            controller.Add(controls.back());
        }
    }
    std::vector<double> Limits() const {
        std::vector<double> limits;
        for (const auto& control : controls) limits.push_back(control->GetLimit());
        return limits;
    }

    CSpeedController controller;
    std::vector<std::shared_ptr<TestControl>> controls;
};

TEST_F(SpeedControllerTest, SharesLimitAmongDownloadingWorkers) {
    controller.SetLimit(100);
    controller.Redistribute();
    EXPECT_EQ(Limits(), std::vector<double>(4, 25.0));

    // The total is divided by the three active workers but given to all four, so the limits add up
    // to about 133 while one idles.
    controls[2]->SetActive(false);
    controller.Redistribute();
    for (double limit : Limits()) EXPECT_DOUBLE_EQ(limit, 100.0 / 3);  // idle one too
}

TEST_F(SpeedControllerTest, NoDownloadingWorkerChangesNothing) {
    controller.SetLimit(100);
    controller.Redistribute();
    // With no active worker there is nothing to divide by. The old shares of 25 stay, although the
    // total is now 40.
    for (auto& control : controls) control->SetActive(false);
    controller.SetLimit(40);
    controller.Redistribute();
    EXPECT_EQ(Limits(), std::vector<double>(4, 25.0));
}

TEST_F(SpeedControllerTest, EnabledFlagReachesEveryWorker) {
    EXPECT_FALSE(controller.IsEnabled());
    EXPECT_DOUBLE_EQ(controller.GetLimit(), 400.0);
    controller.SetEnabled(true);
    for (const auto& control : controls) EXPECT_TRUE(control->IsEnabled());

    auto late = std::make_shared<TestControl>();
    controller.Add(late);  // a worker added later is told the flag and its share
    EXPECT_TRUE(late->IsEnabled());
    // Add shares out the limit again by itself: the default total of 400 over five active workers
    // is 80.
    EXPECT_DOUBLE_EQ(late->GetLimit(), 80.0);

    // Must come before the flag changes; a worker still registered would be switched off too.
    controller.Clear();
    controller.SetEnabled(false);
    EXPECT_TRUE(late->IsEnabled());  // no longer registered
}

}  // namespace
}  // namespace downloader

/*
 * Plays scripted traffic through CSlowConnectionWatch and checks which connections it has
 * replaced. Each table row is turned into steps; for each step the test loop samples or ends one
 * connection, or does nothing, and then lets the watch look. Time points are computed from one
 * start value and passed in, so many seconds of traffic run without waiting. The fake connections
 * record the pass numbers handed to Replace, and the captured log must show the same count per
 * segment. A separate test pins the wording of the log line.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "downloader/transfer/SlowConnectionWatch.h"
#include "tests/transfer/WorkerRecorder.h"

namespace downloader {
namespace {

// Records the passes the watch had replaced; "receives" when told.
class FakeConnection : public IReplaceableConnection {
public:
    // Only notes the pass number. The fake keeps its current pass until the test loop sees the
    // note at the next sample and begins a new one.
    void Replace(uint64_t pass) override { replaced.push_back(pass); }
    CSlowConnectionWatch::Clock::time_point LastReceived() const override { return lastReceived; }
    std::vector<uint64_t> replaced;
    uint64_t pass = 1;
    // Value-initialised to the clock's epoch, which is what a connection reports until its first
    // sample.
    CSlowConnectionWatch::Clock::time_point lastReceived{};
};

// Both markers are negative, so they cannot be mistaken for a rate in the table.
constexpr double kSilent = -1;  // the connection receives nothing
constexpr double kEnds = -2;    // the connection's pass ends
constexpr int kNobody = -1;     // only the watch looks

// At `ms` after the passes began, connection `who` samples `kib` KiB/s (or
// is silent, or ends); the watch looks after every step.
struct Step {
    int who;
    double kib;
    // Counted from the common start, not from the previous step.
    int ms;
};

struct WatchCase {
    const char* name;
    int connections;
    std::vector<Step> steps;
    // Needs an entry for each connection, because the test indexes it by connection number.
    std::vector<int> replacements;  // per connection
};

// Samples once a second for `seconds` seconds at the rate given per connection.
std::vector<Step> EverySecond(const std::vector<std::vector<double>>& rates) {
    // The first samples fall at 1000 ms, not at 0. Connections in the same second share a time
    // stamp and are listed in index order: {{1000, 100}} becomes {0, 1000, 1000} and {1, 100,
    // 1000}.
    std::vector<Step> steps;
    for (size_t second = 0; second < rates.size(); ++second) {
        for (size_t who = 0; who < rates[second].size(); ++who) {
            steps.push_back(
                {static_cast<int>(who), rates[second][who], static_cast<int>(second + 1) * 1000});
        }
    }
    return steps;
}

std::vector<std::vector<double>> Repeat(std::vector<double> rates, int times) {
    return std::vector<std::vector<double>>(static_cast<size_t>(times), rates);
}

// `steps`, then looks every half second until `ms`.
std::vector<Step> LookingUntil(std::vector<Step> steps, int ms) {
    // Needs at least one step to start from. With the last step at 1200 and `ms` 4000 it adds
    // looks at 1700, 2200, 2700, 3200 and 3700.
    for (int at = steps.back().ms + 500; at <= ms; at += 500) steps.push_back({kNobody, 0, at});
    return steps;
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.name; }

class SlowConnectionWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(SlowConnectionWatchTest, ReplacesOnlyWhatLagsBehindAFastPeer) {
    const WatchCase& c = GetParam();
    testing::LogCapture log;
    CSlowConnectionWatch watch;
    // Sized once and never grown: the watch is given references to the elements, and a
    // reallocation would leave them dangling.
    std::vector<FakeConnection> connections(static_cast<size_t>(c.connections));
    const auto began = CSlowConnectionWatch::Clock::now();
    for (size_t who = 0; who < connections.size(); ++who)
        watch.Begin(connections[who], 1, static_cast<int32_t>(who), began);
    for (const Step& step : c.steps) {
        const auto now = began + std::chrono::milliseconds(step.ms);
        // A silent step skips the sampling but still reaches the look below, which is how a stall
        // can be noticed.
        if (step.who != kNobody && step.kib != kSilent) {
            FakeConnection& connection = connections[static_cast<size_t>(step.who)];
            if (step.kib == kEnds) {
                watch.End(connection);
            } else {
                // A replaced pass ends; the worker's next pass begins afresh.
                if (!connection.replaced.empty() && connection.replaced.back() == connection.pass)
                    watch.Begin(connection, ++connection.pass, step.who, now);
                // Set before Sample, so the watch sees a receive time that agrees with the sample
                // it is given.
                connection.lastReceived = now;
                watch.Sample(connection, step.kib * 1024, now);
            }
        }
        watch.Look(now);
    }
    for (size_t who = 0; who < connections.size(); ++who) {
        SCOPED_TRACE(who);
        const int expected = c.replacements[who];
        EXPECT_EQ(connections[who].replaced.size(), static_cast<size_t>(expected));
        const std::string line = "replacing slow connection of segment " + std::to_string(who);
        EXPECT_EQ(log.LinesWith(line).size(), static_cast<size_t>(expected));
    }
}

// The rows bracket the watch's limits. Two slow samples in a row change nothing, three cause a
// replacement; 2.9 s of silence is tolerated, 3 s is not. A rate of 5 against 50 has the same
// ratio as 100 against 1000, yet is left alone because the best is slow too. In the last row
// twenty slow samples would leave room for six replacements at three samples each, but the count
// stops at three.
INSTANTIATE_TEST_SUITE_P(
    Table, SlowConnectionWatchTest,
    ::testing::Values(
        WatchCase{"LaggingAfterThreeSlowSamples", 2, EverySecond(Repeat({1000, 100}, 3)), {0, 1}},
        WatchCase{"SlowSpellsOfTwoSamples",
                  2,
                  EverySecond({{1000, 100}, {1000, 100}, {1000, 900}, {1000, 100}, {1000, 100}}),
                  {0, 0}},
        WatchCase{"BestIsSlowItself", 2, EverySecond(Repeat({50, 5}, 5)), {0, 0}},
        WatchCase{"AlikeConnections", 3, EverySecond(Repeat({500, 450, 520}, 5)), {0, 0, 0}},
        WatchCase{"AloneIsNeverReplaced", 1, EverySecond(Repeat({10}, 5)), {0}},
        WatchCase{"StalledWhileAnotherDelivers", 2, EverySecond(Repeat({500, kSilent}, 3)), {0, 1}},
        WatchCase{"SilenceUnderThreeSeconds",
                  2,
                  {{0, 500, 1000}, {0, 500, 2000}, {0, 500, 2900}},
                  {0, 0}},
        // Nobody samples any more, yet the others delivered after its last byte.
        WatchCase{
            "StalledAfterTheOthersEnded",
            2,
            LookingUntil({{1, 800, 300}, {0, 800, 500}, {0, 800, 1000}, {0, kEnds, 1200}}, 4000),
            {0, 1}},
        // Every connection falls silent within moments: the server paused.
        WatchCase{
            "WholeServerPauses",
            2,
            LookingUntil({{0, 800, 1000}, {1, 800, 1000}, {0, 800, 2000}, {1, 800, 2100}}, 8000),
            {0, 0}},
        WatchCase{"SilentAloneIsNeverReplaced", 1, LookingUntil({{0, 800, 1000}}, 8000), {0}},
        WatchCase{"AtMostThreeReplacements", 2, EverySecond(Repeat({1000, 100}, 20)), {0, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pass 7 and segment 4 differ on purpose of the check: Replace must get the pass, while the log
// must name the segment.
TEST(SlowConnectionWatchLogTest, SaysWhichSegmentAndBothRates) {
    testing::LogCapture log;
    CSlowConnectionWatch watch;
    FakeConnection fast;
    FakeConnection slow;
    const auto began = CSlowConnectionWatch::Clock::now();
    watch.Begin(fast, 1, 0, began);
    watch.Begin(slow, 7, 4, began);
    for (int second = 1; second <= 3; ++second) {
        const auto now = began + std::chrono::seconds(second);
        watch.Sample(fast, 800 * 1024, now);
        watch.Sample(slow, 20 * 1024, now);
    }
    EXPECT_EQ(slow.replaced, std::vector<uint64_t>{7});
    EXPECT_EQ(
        log.LinesWith("replacing slow connection of segment 4: 20 KiB/s against 800 KiB/s").size(),
        1u);
}

}  // namespace
}  // namespace downloader

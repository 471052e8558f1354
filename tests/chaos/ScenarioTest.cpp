// The scenario generator: a seed always draws the same scenario, every
// network dimension is drawn somewhere, and no draw gives a scenario that
// costs far more than its share of time or that no client could survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/chaos/Scenario.h"

namespace chaostest {
namespace {

int Halting(const Scenario& scenario) {
    return static_cast<int>(
        std::count_if(scenario.paces.begin(), scenario.paces.end(), [](const ConnectionPace& p) {
            return p.change == PaceChange::kPause || p.change == PaceChange::kStall;
        }));
}

TEST(ScenarioTest, NetworkDrawsAppearAndStayWithinWhatTheRunAffords) {
    std::map<std::string, int> drawn;
    for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
        const Scenario scenario = DrawScenario(seed);
        SCOPED_TRACE(scenario.Describe());
        ASSERT_EQ(scenario.Describe(), DrawScenario(seed).Describe());
        // A retry or a replacement always meets a connection that delivers.
        EXPECT_LE(Halting(scenario), 1);
        if (scenario.timeoutMs != Scenario{}.timeoutMs) {
            EXPECT_EQ(Halting(scenario), 1);
            EXPECT_FALSE(scenario.ftp);
        }
        if (scenario.resetAtRequest > 0) {
            EXPECT_GE(scenario.resetAtRequest, 2);  // only reused connections
            if (scenario.closeAfterAnswers > 0) {
                EXPECT_LE(scenario.resetAtRequest, scenario.closeAfterAnswers);
            }
        }
        for (const ConnectionPace& pace : scenario.paces) {
            drawn["rate " + std::to_string(pace.rate)]++;
            drawn["change " + std::to_string(static_cast<int>(pace.change))]++;
            // An FTP data connection waits 30 s, whatever the time-out.
            if (scenario.ftp) {
                EXPECT_NE(pace.change, PaceChange::kStall);
                EXPECT_LE(pace.pauseMs, 1000);
            }
        }
        if (scenario.ftp) {
            EXPECT_EQ(scenario.closeAfterAnswers + scenario.resetAtRequest, 0);
            EXPECT_FALSE(scenario.secondOnSameServer);
        }
        drawn["large"] += scenario.size >= 1024 * 1024 && scenario.runner == Runner::kTask;
        drawn["long time-out"] += scenario.timeoutMs != Scenario{}.timeoutMs;
        drawn["closed after answers"] += scenario.closeAfterAnswers > 0;
        drawn["reset"] += scenario.resetAtRequest > 0;
        drawn["adapting task"] += scenario.adaptive;
        drawn["second on the same server"] += scenario.secondOnSameServer;
    }
    for (const char* dimension :
         {"rate 0", "rate 8388608", "rate 2097152", "rate 524288", "change 1", "change 2",
          "change 3", "large", "long time-out", "closed after answers", "reset", "adapting task",
          "second on the same server"}) {
        EXPECT_GT(drawn[dimension], 0) << dimension;
    }
}

}  // namespace
}  // namespace chaostest

// The randomised integrity test: downloads of random files from servers that
// fail in random ways. Every download must end with the server's exact bytes
// under the final name, or with a clean failure and no file there. A success
// with other bytes is the worst fault a download engine can have.
//
// TESSARY_CHAOS_SCENARIOS sets how many scenarios run (default 150) and
// TESSARY_CHAOS_SEED the first scenario's seed (default random); scenario i
// has seed SEED + i, so any failure is repeated alone with its own seed and a
// count of 1 (scripts/chaos 1 SEED).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "tests/chaos/Scenario.h"
#include "tests/chaos/ScenarioRun.h"

namespace {

constexpr unsigned long kDefaultScenarios = 150;

unsigned long FromEnvironment(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

}  // namespace

TEST(ChaosTest, EveryScenarioEndsWithTheExactFileOrACleanFailure) {
    const auto scenarios = FromEnvironment("TESSARY_CHAOS_SCENARIOS", kDefaultScenarios);
    const auto seed =
        static_cast<std::uint32_t>(FromEnvironment("TESSARY_CHAOS_SEED", std::random_device{}()));
    const bool verbose = FromEnvironment("TESSARY_CHAOS_VERBOSE", 0) != 0;
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    std::cout << "chaos: " << scenarios << " scenarios from seed " << seed << std::endl;

    unsigned long exact = 0;
    unsigned long cleanFailures = 0;
    unsigned long unsound = 0;
    for (unsigned long i = 0; i < scenarios; ++i) {
        const chaostest::Scenario scenario =
            chaostest::DrawScenario(seed + static_cast<std::uint32_t>(i));
        const auto start = std::chrono::steady_clock::now();
        const chaostest::Outcome outcome = chaostest::RunScenario(scenario, TESSARY_GET_PATH);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (!outcome.sound) {
            ++unsound;
            ADD_FAILURE() << "CHAOS FAILURE " << scenario.Describe() << "\n  -> " << outcome.what;
        } else if (outcome.completed) {
            ++exact;
        } else {
            ++cleanFailures;
        }
        if (verbose) {
            std::cout << scenario.Describe() << "\n  -> " << outcome.what << " (" << took.count()
                      << " ms)" << std::endl;
        }
    }
    std::cout << "chaos: " << scenarios << " scenarios from seed " << seed << ": " << exact
              << " exact files, " << cleanFailures << " clean failures, " << unsound << " unsound"
              << std::endl;
    // Most scenarios meet few enough faults for their retries: a run in which
    // hardly any completes tests nothing but the failure paths.
    if (scenarios >= 40) {
        EXPECT_GE(exact, scenarios / 4);
    }
}

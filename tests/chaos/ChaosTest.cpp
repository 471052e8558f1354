// The randomised integrity test: downloads of random files from servers that
// fail, change and lie in random ways, into folders that already hold
// files. Every download must end with the server's current bytes under the
// final name, or with a clean failure and no file there. A success with
// other bytes is the worst fault a download engine can have.
//
// In CI a fixed handful of seeds runs. scripts/chaos runs many: it sets
// TESSARY_CHAOS_SCENARIOS (how many) and TESSARY_CHAOS_SEED (the first
// scenario's seed; scenario i has seed SEED + i), so any failure is repeated
// alone with its own seed and a count of 1 (scripts/chaos 1 SEED);
// TESSARY_CHAOS_DESCRIBE=1 lists the scenarios without running them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "tests/chaos/Scenario.h"
#include "tests/chaos/ScenarioRun.h"

namespace {

unsigned long FromEnvironment(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

/// Counts how the scenarios ended and reports each unsound one.
class Tally {
public:
    explicit Tally(bool verbose) : verbose_(verbose) {}

    void Run(std::uint32_t seed) {
        const chaostest::Scenario scenario = chaostest::DrawScenario(seed);
        const auto start = std::chrono::steady_clock::now();
        const chaostest::Outcome outcome = chaostest::RunScenario(scenario, TESSARY_GET_PATH);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (!outcome.sound) {
            ++unsound_;
            ADD_FAILURE() << "CHAOS FAILURE " << scenario.Describe() << "\n  -> " << outcome.what;
        } else if (outcome.completed) {
            ++exact_;
        } else {
            ++cleanFailures_;
        }
        if (verbose_) {
            std::cout << scenario.Describe() << "\n  -> " << outcome.what << " (" << took.count()
                      << " ms)" << std::endl;
        }
    }

    unsigned long Exact() const { return exact_; }
    std::string Summary() const {
        return std::to_string(exact_) + " exact files, " + std::to_string(cleanFailures_) +
               " clean failures, " + std::to_string(unsound_) + " unsound";
    }

private:
    const bool verbose_;
    unsigned long exact_ = 0;
    unsigned long cleanFailures_ = 0;
    unsigned long unsound_ = 0;
};

}  // namespace

// Seeds whose scenarios reach the new paths without depending on when a
// kill lands: a content edited under an ETag within a run (110175), ranges
// that go while the size grows (100760), an FTP SIZE larger than the file
// (101298), REST refused after a success (100768), --overwrite of an
// unrelated file with a kill at the naming (116136), Content-Length beside
// chunked (104419), --continue of an earlier partial file (123806) with
// --checksum and validators (126152); a large file on six connections two
// of which slow down (124315), kept-alive connections closed unannounced
// after two answers or reset when reused (100728), two addresses of one
// server one after the other (106352), a large FTP file whose first data
// connection pauses (107631). A change to the drawing gives these seeds
// other scenarios: pick new ones then (TESSARY_CHAOS_DESCRIBE=1 lists what
// each seed draws).
TEST(ChaosTest, FixedSeedsEndSoundly) {
    static const std::uint32_t kSeeds[] = {110175, 100760, 101298, 100768, 116136, 104419,
                                           123806, 126152, 124315, 100728, 106352, 107631};
    Tally tally(FromEnvironment("TESSARY_CHAOS_VERBOSE", 0) != 0);
    for (const std::uint32_t seed : kSeeds) tally.Run(seed);
    std::cout << "chaos: fixed seeds: " << tally.Summary() << std::endl;
}

TEST(ChaosTest, EveryScenarioEndsWithTheExactFileOrACleanFailure) {
    const auto scenarios = FromEnvironment("TESSARY_CHAOS_SCENARIOS", 0);
    if (scenarios == 0) GTEST_SKIP() << "scripts/chaos runs the random scenarios";
    const auto seed =
        static_cast<std::uint32_t>(FromEnvironment("TESSARY_CHAOS_SEED", std::random_device{}()));
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    std::cout << "chaos: " << scenarios << " scenarios from seed " << seed << std::endl;
    // TESSARY_CHAOS_DESCRIBE=1 only lists the scenarios, to pick seeds by what they draw.
    if (FromEnvironment("TESSARY_CHAOS_DESCRIBE", 0) != 0) {
        for (unsigned long i = 0; i < scenarios; ++i)
            std::cout << chaostest::DrawScenario(seed + static_cast<std::uint32_t>(i)).Describe()
                      << std::endl;
        return;
    }
    Tally tally(FromEnvironment("TESSARY_CHAOS_VERBOSE", 0) != 0);
    for (unsigned long i = 0; i < scenarios; ++i) tally.Run(seed + static_cast<std::uint32_t>(i));
    std::cout << "chaos: " << scenarios << " scenarios from seed " << seed << ": "
              << tally.Summary() << std::endl;
    // Most scenarios meet few enough faults for their retries: a run in which
    // hardly any completes tests nothing but the failure paths.
    if (scenarios >= 40) {
        EXPECT_GE(tally.Exact(), scenarios / 4);
    }
}

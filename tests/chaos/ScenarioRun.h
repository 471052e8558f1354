// Runs one scenario to its end and judges how it ended.
#pragma once

#include <string>

#include "tests/chaos/Scenario.h"

namespace chaostest {

/// How a scenario ended.
struct Outcome {
    bool sound = false;      ///< the exact file, or a clean failure with no file
    bool completed = false;  ///< the download reported success
    std::string what;        ///< what happened, for the report
};

/// Runs `scenario` against a fresh server into a fresh folder;
/// `tessaryGet` is the executable the tessary-get scenarios start.
Outcome RunScenario(const Scenario& scenario, const std::string& tessaryGet);

/// Where two byte strings first differ, for the report.
std::string FirstDifference(const std::string& got, const std::string& want);

}  // namespace chaostest

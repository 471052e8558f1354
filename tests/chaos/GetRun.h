// Runs a scenario through tessary-get: plants the destination's earlier
// files, starts the program with the scenario's options, kills it as drawn,
// runs it again and judges the folder it leaves.
#pragma once

#include <string>

#include "tests/chaos/ChaosServer.h"
#include "tests/chaos/Scenario.h"
#include "tests/chaos/ScenarioRun.h"

namespace chaostest {

class GetRun {
public:
    /// `folder` ends with "/" and holds nothing yet.
    GetRun(const Scenario& scenario, ChaosServer& server, std::string tessaryGet,
           std::string folder);
    ~GetRun();
    GetRun(const GetRun&) = delete;
    GetRun& operator=(const GetRun&) = delete;

    /// The scenario's kills and a last run; `withKills` false: the last run alone.
    Outcome Run(bool withKills);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace chaostest

// The destination folder of a tessary-get scenario: the files planted there
// before the first run, and the files under a final name ("f.bin",
// "f (N).bin") found there afterwards.
#pragma once

#include <map>
#include <string>

#include "tests/chaos/RemoteFile.h"
#include "tests/chaos/Scenario.h"

namespace chaostest {

/// Final names in a folder with their bytes.
using FinalFiles = std::map<std::string, std::string>;

/// The files of `folder` ("/"-terminated) under a final name: "f.bin" or a
/// numbered one, "f (2).bin", or "f (1) (1).bin" for a download that was
/// given "f (1).bin" as its own name and found it taken at the naming.
FinalFiles ListFinalFiles(const std::string& folder);

/// Puts the scenario's earlier files into `folder`: a file under the final
/// name, a part file with a valid header, or the segment files of an
/// earlier plan. None of them holds the current content beyond its prefix.
void PlantFiles(const Scenario& scenario, const RemoteFile& remote, const std::string& folder);

/// Removes or empties the validators file of the download's plan in
/// `folder`, as the scenario draws it; nothing when there is none.
void LoseValidators(const Scenario& scenario, const std::string& folder);

}  // namespace chaostest

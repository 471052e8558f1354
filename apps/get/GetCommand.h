// One run of tessary-get: starts a download task per address, shows
// progress until the tasks end or an interruption arrives, reports each
// download and gives the exit code.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "apps/get/GetOptions.h"
#include "apps/get/ProxySettings.h"

namespace tessaryget {

/// Exit codes of tessary-get.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitInterrupted = 130,
    kExitTerminated = 143,
};

/// Where a run writes and what stops it.
struct RunContext {
    std::ostream& out;              ///< the final paths (or --json objects)
    std::ostream& err;              ///< progress line, notes, summaries and error reports
    int interruptDescriptor;        ///< readable once the user asks to stop (a signalfd
                                    ///< tells SIGTERM from SIGINT; anything else reads as SIGINT)
    bool showProgress;              ///< draw the progress line (a terminal, not quiet)
    std::istream* input = nullptr;  ///< what "-i -" reads
    Environment environment = ProcessEnvironment;  ///< proxy variables and HOME
};

/// Downloads what `options` asks for; returns the exit code. Never throws.
int RunGet(const GetOptions& options, const RunContext& context);

/// The whole program after the signal set-up: parses `arguments` (without
/// the program name) and runs. Never throws.
int GetMain(const std::vector<std::string>& arguments, const RunContext& context);

}  // namespace tessaryget

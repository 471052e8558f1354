// One run of tessary-get: starts the download task, shows progress until the
// task ends or an interruption arrives, and gives the exit code.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "apps/get/GetOptions.h"

namespace tessaryget {

/// Exit codes of tessary-get.
enum ExitCode : int { kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2, kExitInterrupted = 130 };

/// Where a run writes and what stops it.
struct RunContext {
    std::ostream& out;        ///< the final path, last line on success
    std::ostream& err;        ///< progress line and error reports
    int interruptDescriptor;  ///< readable once the user asks to stop
    bool showProgress;        ///< draw the progress line (a terminal, not quiet)
};

/// Downloads what `options` asks for; returns the exit code. Never throws.
int RunGet(const GetOptions& options, const RunContext& context);

/// The whole program after the signal set-up: parses `arguments` (without
/// the program name) and runs. Never throws.
int GetMain(const std::vector<std::string>& arguments, const RunContext& context);

/// Text for a code the start of a task can return.
std::string StartFailureText(int32_t code);

}  // namespace tessaryget

// The one logging function of the program: every line goes through the root
// logger, whose channel and level the installer sets up at start.
#pragma once

#include <string>

namespace common {

/// Priorities of the logging library used by the engine.
enum LogPriority { kLogError = 3, kLogWarning = 4, kLogInfo = 6, kLogDebug = 7 };

/// Writes text at the priority through the root logger; never throws.
void Log(int priority, const std::string& text);

/// True when a line of this priority would be written; lets callers skip
/// building debug text nobody reads.
bool LogEnabled(int priority);

/// The address with any user-info ("user:password@") replaced by "***", for
/// log lines.
std::string RedactAddress(const std::string& address);

}  // namespace common

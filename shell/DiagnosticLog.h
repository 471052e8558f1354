// The program's diagnostic log: one daily-rotated file in the data folder,
// fed by the root logger: warnings and errors, and what a run did when the
// TESSARY_LOG_LEVEL setting asks for more.
#pragma once

#include <string>

namespace tessary {

/// Points the root logger at "Tessary.log" in `dataFolder` (ending in "/")
/// with the line pattern, rotation and purge age of the program, and sets
/// the level to "warning", or to the more talkative level that the
/// TESSARY_LOG_LEVEL setting names ("notice", "information", "debug",
/// "trace"). Replaces any earlier channel. Never throws.
void SetUpLog(const std::wstring& dataFolder);

/// Opens the root logger's channel; false (and the program goes on) when
/// the file cannot be opened.
bool OpenLog();

/// Closes the root logger's channel.
void CloseLog();

}  // namespace tessary

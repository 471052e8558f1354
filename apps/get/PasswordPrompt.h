// "-u alice" without a password: the password is asked for on the terminal,
// as curl asks, never echoed and never on the command line.
#pragma once

#include <optional>
#include <string>

namespace tessaryget {

/// What came of asking.
struct PromptAnswer {
    enum class Kind { kAnswered, kNoTerminal, kInterrupted };
    Kind kind;
    std::string text;  ///< the line typed, without its end (kAnswered)
};

/// Writes `prompt` to the process's controlling terminal (/dev/tty, so it
/// works with standard input and output redirected) and reads one line with
/// echo off. kNoTerminal when there is none to ask on; kInterrupted when
/// `interruptDescriptor` becomes readable first (Ctrl+C arrives there).
PromptAnswer AskOnTerminal(const std::string& prompt, int interruptDescriptor);

}  // namespace tessaryget

/*
 * Prints the dialog's texts to a stream and its errors to standard error. SetProgressDetails only
 * stores its text, and the next SetPercentText joins it to the percentage and writes the line.
 * While a line drawn in place is open, the message, error and hide calls finish it first through
 * EndProgressLine, which expects the mutex to be held already.
 */
#include "platform/dialog/TerminalDialogHost.h"

#include <unistd.h>

#include <iostream>

namespace platform {

TerminalDialogHost::TerminalDialogHost(std::ostream& out, bool interactive)
    : out_(out), interactive_(interactive) {}

TerminalDialogHost::TerminalDialogHost() : TerminalDialogHost(std::cout, ::isatty(1) == 1) {}

void TerminalDialogHost::SetTitle(const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << title << std::endl;
}

void TerminalDialogHost::SetMessageText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndProgressLine();
    out_ << text << std::endl;
}

void TerminalDialogHost::SetProgressDetails(const std::string& details) {
    std::lock_guard<std::mutex> lock(mutex_);
    details_ = details;
}

void TerminalDialogHost::SetPercentText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With "37%" and details "5 MB" this gives "Progress: 37%  5 MB"; an unchanged line is not
    // written again.
    const std::string line = "Progress: " + text + (details_.empty() ? "" : "  " + details_);
    if (hidden_ || line == line_) return;
    line_ = line;
    if (interactive_) {
        // "\033[K" clears what a longer earlier text left behind.
        out_ << "\r" << line << "\033[K" << std::flush;
        lineOpen_ = true;
    } else {
        out_ << line << std::endl;
    }
}

void TerminalDialogHost::Hide() {
    std::lock_guard<std::mutex> lock(mutex_);
    EndProgressLine();
    // Only progress lines are suppressed from here on; messages and errors are still written.
    hidden_ = true;
}

void TerminalDialogHost::ShowError(const std::string& text, const std::string& caption) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndProgressLine();
    std::cerr << caption << ": " << text << std::endl;
}

void TerminalDialogHost::ShowFailure(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndProgressLine();
    std::cerr << text << std::endl;
}

void TerminalDialogHost::EndProgressLine() {
    if (!lineOpen_) return;
    out_ << std::endl;
    lineOpen_ = false;
}

}  // namespace platform

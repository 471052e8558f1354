// The dialog as text: used when there is no display. On a terminal the
// progress line (percentage, size, rate, time left) is redrawn in place;
// into a pipe or a file every change of it is one line.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>

#include "platform/dialog/QueuedDialogHost.h"

namespace platform {

class TerminalDialogHost : public QueuedDialogHost {
public:
    /// Writes to `out`; `interactive` redraws the progress line in place.
    TerminalDialogHost(std::ostream& out, bool interactive);
    /// Writes to standard output, redrawing when it is a terminal.
    TerminalDialogHost();

    void SetTitle(const std::string& title) override;
    void SetMessageText(const std::string& text) override;
    void SetPercentText(const std::string& text) override;
    void SetProgressDetails(const std::string& details) override;
    void Hide() override;
    void ShowError(const std::string& text, const std::string& caption) override;
    /// One line on standard error.
    void ShowFailure(const std::string& text) override;

private:
    /// Ends a progress line drawn in place, so the next output starts on
    /// a line of its own.
    void EndProgressLine();

    std::mutex mutex_;
    std::ostream& out_;
    const bool interactive_;
    std::string details_;
    std::string line_;  // the progress line last written
    bool hidden_ = false;
    bool lineOpen_ = false;
};

}  // namespace platform

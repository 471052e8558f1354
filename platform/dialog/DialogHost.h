// The window services a small modal progress dialog needs: timers, posted
// messages, a title, two texts, a progress bar and a message box. The
// dialog's own logic talks only to this interface, so the same logic runs in
// a GTK window, in a terminal and under a test script.
#pragma once

#include <string>

namespace platform {

/// Posted message that ends the modal loop (the default handling of a close).
constexpr unsigned kCloseMessage = 0x0010;
/// First message number free for the dialog's own use.
constexpr unsigned kUserMessage = 0x0400;

/// What the host calls on the dialog, always on the host's own thread.
class DialogClient {
public:
    virtual ~DialogClient() = default;
    /// The window exists and is about to be shown.
    virtual void OnInitDialog() = 0;
    /// Timer `id` fired.
    virtual void OnTimer(int id) = 0;
    /// A posted message other than kCloseMessage arrived.
    virtual void OnMessage(unsigned message) = 0;
};

class DialogHost {
public:
    virtual ~DialogHost() = default;

    /// Runs the dialog modally: calls OnInitDialog, then delivers timers and
    /// posted messages until kCloseMessage arrives or Quit is called.
    /// Returns the exit status given to Quit, 0 after a close message.
    virtual int RunModal(DialogClient& client) = 0;
    /// Ends the modal loop with `status`; callable from any thread.
    virtual void Quit(int status) = 0;
    /// Queues a message for the host's thread; callable from any thread.
    virtual void PostMessage(unsigned message) = 0;

    /// Starts (or restarts) timer `id`, firing every `intervalMs`.
    virtual void SetTimer(int id, int intervalMs) = 0;
    /// Stops timer `id`; stopping a timer that does not run changes nothing.
    virtual void KillTimer(int id) = 0;

    virtual void SetTitle(const std::string& title) = 0;
    /// The dialog's explanation text; "\n" breaks the line.
    virtual void SetMessageText(const std::string& text) = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgressPosition(int position) = 0;
    /// The text beside the "Progress: " label.
    virtual void SetPercentText(const std::string& text) = 0;
    /// Size, rate and time left, shown next to the percentage where there
    /// is room for them; call before SetPercentText.
    virtual void SetProgressDetails(const std::string& details) = 0;
    /// Hides the window; the loop keeps running.
    virtual void Hide() = 0;
    /// Shows an error message and returns once the person has seen it.
    virtual void ShowError(const std::string& text, const std::string& caption) = 0;
    /// Says why the dialog is about to close without success (one line):
    /// where the person looks (the window, the terminal's error stream), and
    /// long enough to be read before the window goes.
    virtual void ShowFailure(const std::string& text) = 0;
};

}  // namespace platform

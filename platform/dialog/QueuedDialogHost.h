// The message loop shared by the hosts without a window system: timers and
// posted messages are served in due order on the thread that runs the dialog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/dialog/DialogHost.h"

namespace platform {

/// Shows nothing; derived hosts override the display operations.
class QueuedDialogHost : public DialogHost {
public:
    int RunModal(DialogClient& client) override;
    void Quit(int status) override;
    void PostMessage(unsigned message) override;
    void SetTimer(int id, int intervalMs) override;
    void KillTimer(int id) override;

    void SetTitle(const std::string&) override {}
    void SetMessageText(const std::string&) override {}
    void SetProgressRange(int, int) override {}
    void SetProgressPosition(int) override {}
    void SetPercentText(const std::string&) override {}
    void SetProgressDetails(const std::string&) override {}
    void Hide() override {}
    void ShowError(const std::string&, const std::string&) override {}
    /// Even without a display the reason reaches standard error.
    void ShowFailure(const std::string& text) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        std::chrono::milliseconds interval;
        Clock::time_point due;
    };

    /// Waits for the next thing to do; returns a message, a timer id in
    /// `timer`, or nothing once the loop should end.
    std::optional<unsigned> NextMessage(std::unique_lock<std::mutex>& lock,
                                        std::optional<int>& timer);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<unsigned> messages_;
    std::map<int, Timer> timers_;
    std::optional<int> quitStatus_;
};

}  // namespace platform

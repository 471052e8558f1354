// A host a test drives by hand: it fires timers and delivers posted messages
// when told, and records every call the dialog makes, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog/DialogHost.h"

namespace platform {

class ScriptedDialogHost : public DialogHost {
public:
    /// Opens the dialog (OnInitDialog), then delivers posted messages as they
    /// come until the dialog closes; timers fire only through FireTimer.
    int RunModal(DialogClient& client) override;
    void Quit(int status) override;
    void PostMessage(unsigned message) override;
    void SetTimer(int id, int intervalMs) override;
    void KillTimer(int id) override;
    void SetTitle(const std::string& title) override;
    void SetMessageText(const std::string& text) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPosition(int position) override;
    void SetPercentText(const std::string& text) override;
    void SetProgressDetails(const std::string& details) override;
    void Hide() override;
    void ShowError(const std::string& text, const std::string& caption) override;
    void ShowFailure(const std::string& text) override;

    /// Calls OnInitDialog of `client`, which the later steps then drive.
    void Open(DialogClient& client);
    /// Fires timer `id` once; false (and nothing happens) when it does not run.
    bool FireTimer(int id);
    /// Waits until a message is queued; false after `timeout`.
    bool WaitForPosted(std::chrono::milliseconds timeout);
    /// Delivers the queued messages in order; kCloseMessage closes the dialog.
    void DeliverPosted();

    /// Every call so far, one line each: "SetTimer 3 1000", "Percent 37%",
    /// "Failure TEXT", ...
    std::vector<std::string> Calls() const;
    /// Forgets the recorded calls.
    void ClearCalls();
    /// Whether timer `id` runs, and with which interval.
    std::optional<int> TimerInterval(int id) const;
    /// True once kCloseMessage was delivered or Quit called.
    bool IsClosed() const;
    /// The status given to Quit (0 after a close message).
    int ExitStatus() const;

private:
    void Record(const std::string& call);

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    DialogClient* client_ = nullptr;
    std::vector<std::string> calls_;
    std::deque<unsigned> messages_;
    std::map<int, int> timers_;
    std::optional<int> exitStatus_;
};

}  // namespace platform

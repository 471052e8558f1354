/*
 * Records the dialog's calls as text and lets the caller decide when timers fire and posted
 * messages arrive. Open stores the client; after that FireTimer and DeliverPosted call it, while
 * RunModal does the opening and delivering in a loop. The call log, message queue, timer table and
 * exit status share one mutex, so other threads may post, quit or read the log meanwhile. The exit
 * status is never cleared, so a host serves a single dialog.
 */
#include "platform/dialog/ScriptedDialogHost.h"

namespace platform {

int ScriptedDialogHost::RunModal(DialogClient& client) {
    Open(client);
    while (!IsClosed()) {
        // Quit does not signal posted_, so the bounded wait lets a Quit from another thread end
        // the loop within about 100 ms.
        WaitForPosted(std::chrono::milliseconds(100));
        DeliverPosted();
    }
    return ExitStatus();
}

void ScriptedDialogHost::Open(DialogClient& client) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = &client;
    }
    client.OnInitDialog();
}

bool ScriptedDialogHost::FireTimer(int id) {
    DialogClient* client;
    {
        // The client is called after the lock is released, because its calls back into the host
        // take the same non-recursive mutex. The timer stays in the table, so it can fire again
        // until KillTimer.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!timers_.count(id) || !client_) return false;
        client = client_;
    }
    client->OnTimer(id);
    return true;
}

bool ScriptedDialogHost::WaitForPosted(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, timeout, [this] { return !messages_.empty(); });
}

void ScriptedDialogHost::DeliverPosted() {
    for (;;) {
        unsigned message;
        DialogClient* client;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Messages behind a close stay in the queue undelivered, as the status is tested
            // before each one.
            if (messages_.empty() || exitStatus_) return;
            message = messages_.front();
            messages_.pop_front();
            client = client_;
        }
        if (message == kCloseMessage) {
            Quit(0);
        } else if (client) {
            client->OnMessage(message);
        }
    }
}

void ScriptedDialogHost::Quit(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged even when the status is ignored: Quit(2) then Quit(0) adds two lines, and ExitStatus
    // stays 2.
    calls_.push_back("Quit " + std::to_string(status));
    if (!exitStatus_) exitStatus_ = status;
}

void ScriptedDialogHost::PostMessage(unsigned message) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Post " + std::to_string(message));
    messages_.push_back(message);
    posted_.notify_all();
}

void ScriptedDialogHost::SetTimer(int id, int intervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("SetTimer " + std::to_string(id) + " " + std::to_string(intervalMs));
    // No clock runs here; the interval is kept only for TimerInterval to report.
    timers_[id] = intervalMs;
}

void ScriptedDialogHost::KillTimer(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("KillTimer " + std::to_string(id));
    timers_.erase(id);
}

void ScriptedDialogHost::SetTitle(const std::string& title) { Record("Title " + title); }

void ScriptedDialogHost::SetMessageText(const std::string& text) { Record("Message " + text); }

void ScriptedDialogHost::SetProgressRange(int low, int high) {
    Record("Range " + std::to_string(low) + " " + std::to_string(high));
}

void ScriptedDialogHost::SetProgressPosition(int position) {
    Record("Position " + std::to_string(position));
}

void ScriptedDialogHost::SetPercentText(const std::string& text) { Record("Percent " + text); }

void ScriptedDialogHost::SetProgressDetails(const std::string& details) {
    Record("Details " + details);
}

void ScriptedDialogHost::Hide() { Record("Hide"); }

void ScriptedDialogHost::ShowError(const std::string& text, const std::string& caption) {
    Record("Error " + caption + ": " + text);
}

void ScriptedDialogHost::ShowFailure(const std::string& text) { Record("Failure " + text); }

std::vector<std::string> ScriptedDialogHost::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void ScriptedDialogHost::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

std::optional<int> ScriptedDialogHost::TimerInterval(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = timers_.find(id);
    if (found == timers_.end()) return std::nullopt;
    return found->second;
}

bool ScriptedDialogHost::IsClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exitStatus_.has_value();
}

int ScriptedDialogHost::ExitStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also 0 while the dialog is open; IsClosed tells the two cases apart.
    return exitStatus_.value_or(0);
}

void ScriptedDialogHost::Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

}  // namespace platform

/*
 * Runs a modal dialog on the calling thread from a message queue and a timer table guarded by one
 * mutex. Other threads change them through the posting, timer and quit calls, which signal the
 * condition variable the loop sleeps on. The loop takes one item at a time from NextMessage until
 * a quit status is set, which a close message also does.
 */
#include "platform/dialog/QueuedDialogHost.h"

#include <iostream>

namespace platform {

void QueuedDialogHost::ShowFailure(const std::string& text) { std::cerr << text << std::endl; }

int QueuedDialogHost::RunModal(DialogClient& client) {
    client.OnInitDialog();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quitStatus_) {
        std::optional<int> timer;
        const std::optional<unsigned> message = NextMessage(lock, timer);
        if (!message && !timer) continue;
        // The client may call back into the host (timers, texts): never
        // while the queue's lock is held.
        lock.unlock();
        if (timer) {
            client.OnTimer(*timer);
        } else if (*message == kCloseMessage) {
            Quit(0);
        } else {
            client.OnMessage(*message);
        }
        lock.lock();
    }
    // Resetting the state lets the same host run another dialog; messages still queued at the quit
    // are dropped.
    const int status = *quitStatus_;
    quitStatus_.reset();
    messages_.clear();
    timers_.clear();
    return status;
}

std::optional<unsigned> QueuedDialogHost::NextMessage(std::unique_lock<std::mutex>& lock,
                                                      std::optional<int>& timer) {
    // Queued messages go ahead of timers, even overdue ones.
    if (!messages_.empty()) {
        const unsigned message = messages_.front();
        messages_.pop_front();
        return message;
    }
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (next == timers_.end() || it->second.due < next->second.due) next = it;
    }
    if (next == timers_.end()) {
        // Returning nothing after any wakeup makes RunModal test quitStatus_ again before the next
        // wait.
        changed_.wait(lock);
        return std::nullopt;
    }
    // A 1000 ms timer due at 5000 but reached at 7300 fires once and is next due at 8300.
    const Clock::time_point now = Clock::now();
    if (next->second.due > now) {
        changed_.wait_until(lock, next->second.due);
        return std::nullopt;
    }
    // A late loop fires once and then keeps the period, as window timers do.
    next->second.due = now + next->second.interval;
    timer = next->first;
    return std::nullopt;
}

void QueuedDialogHost::Quit(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first status wins: after Quit(3) and then Quit(0), RunModal returns 3.
    if (!quitStatus_) quitStatus_ = status;
    changed_.notify_all();
}

void QueuedDialogHost::PostMessage(unsigned message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
}

void QueuedDialogHost::SetTimer(int id, int intervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::chrono::milliseconds interval(intervalMs);
    timers_[id] = Timer{interval, Clock::now() + interval};
    changed_.notify_all();
}

void QueuedDialogHost::KillTimer(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(id);
    changed_.notify_all();
}

}  // namespace platform

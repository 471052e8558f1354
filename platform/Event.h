// A waitable event, auto- or manual-reset, on an eventfd so that it can be
// polled together with other descriptors (the writer waits on its events and
// on write completions at once).
#pragma once

#include <atomic>
#include <mutex>

namespace platform {

class Event {
public:
    enum class Reset { kAuto, kManual };

    /// Throws std::system_error when no eventfd can be made.
    explicit Event(Reset reset = Reset::kAuto, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// Signals the event; setting a signalled event changes nothing.
    void Set();
    /// Clears the event.
    void ResetEvent();
    /// Waits until signalled or timeoutMs passes (-1 waits forever). An
    /// auto-reset event is cleared by the wait that sees it. A time-out of 0
    /// only peeks and makes no system call while the event is clear.
    bool Wait(long timeoutMs = -1);
    /// Whether the event is signalled, without waiting or clearing it.
    bool IsSet() const { return signalled_.load(std::memory_order_acquire); }
    /// The descriptor that is readable while the event is signalled.
    int Descriptor() const { return fd_; }
    /// Clears an auto-reset event after its descriptor was seen readable;
    /// false when another waiter took the signal first. A manual-reset
    /// event stays signalled and gives true while it is set.
    bool TryConsume();

private:
    const bool manual_;
    const int fd_;
    std::mutex stateLock_;  // orders Set against consuming waits
    std::atomic<bool> signalled_{false};
};

/// Waits for `fd` to become readable for at most timeoutMs (-1: forever),
/// retrying after signals. Returns true when readable.
bool WaitReadable(int fd, long timeoutMs);

}  // namespace platform

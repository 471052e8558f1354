// The stop flag the servers' threads wait on, so Stop() ends every sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/HttpRoute.h"

namespace testsupport {

/// A one-way flag: once raised it stays raised and wakes every waiter.
class StopSignal {
public:
    /// Raises the flag and wakes all waiters.
    void Raise() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }

    /// True once Raise() was called.
    bool Raised() const { return raised_.load(); }

    /// Sleeps for `duration` (kForever: until raised); false when the flag
    /// was raised before the time was up.
    bool WaitFor(std::chrono::milliseconds duration) const {
        std::unique_lock<std::mutex> lock(mutex_);
        if (duration < std::chrono::milliseconds::zero()) {
            changed_.wait(lock, [this] { return raised_.load(); });
            return false;
        }
        return !changed_.wait_for(lock, duration, [this] { return raised_.load(); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<bool> raised_{false};
};

}  // namespace testsupport

// A lock the owning thread may take again, as the engine's event paths do
// (a worker's event re-enters its task while the task holds its own lock).
#pragma once

#include <mutex>

namespace platform {

class RecursiveLock {
public:
    /// The spin count of the original design is accepted and ignored: the
    /// mutex already spins briefly before it sleeps.
    explicit RecursiveLock(unsigned spinCount = 4000) { (void)spinCount; }
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace platform

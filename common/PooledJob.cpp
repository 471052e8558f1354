/*
 * Runs one callable on a pool thread and tracks it with a flag, a mutex and a condition variable:
 * Start raises the flag, the pool thread lowers it and wakes Join.
 */
#include "common/PooledJob.h"

#include "common/ThreadPool.h"

namespace common {

CPooledJob::~CPooledJob() { Join(); }

void CPooledJob::Start(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = true;
    }
    try {
        ThreadPool::ForLongJobs().Submit([this, job = std::move(job)] {
            job();
            std::lock_guard<std::mutex> guard(lock_);
            running_ = false;
            // Under the lock: once it is released, the joiner may destroy this.
            ended_.notify_all();
        });
    } catch (...) {
        // Without this a failed Submit would leave the flag raised, and the destructor's Join
        // could wait forever.
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        throw;
    }
}

void CPooledJob::Join() {
    std::unique_lock<std::mutex> lock(lock_);
    ended_.wait(lock, [this] { return !running_; });
}

bool CPooledJob::IsRunning() {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

}  // namespace common

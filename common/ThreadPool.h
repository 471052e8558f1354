// Threads that outlive the jobs they run: a job goes to an idle thread, a new
// thread starts only when none is idle and fewer than the most run, and any
// further job waits for a thread to come free. A run of many short downloads
// thus starts its threads once instead of per file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

class ThreadPool {
public:
    /// A pool of at most `most` threads (at least one); starts none yet.
    explicit ThreadPool(std::size_t most);
    /// Runs the jobs still queued, then ends and joins every thread.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Hands `job` to an idle thread, to a new one while fewer than the most
    /// run, else queues it for the next thread that comes free. A job must
    /// not throw; one that does ends the program (std::terminate).
    void Submit(std::function<void()> job);

    /// Threads started so far.
    std::size_t GetStartedCount() const;

    /// The process's pool for short jobs of the engine (flushes), sized for
    /// several at once. Never destroyed: jobs may be handed in during static
    /// destruction.
    static ThreadPool& ForShortJobs();
    /// The process's pool for jobs that last as long as a download (its loop,
    /// its workers; see CPooledJob):
    /// it grows to the most that run at once (-j downloads x connections)
    /// and never queues, since such a job may wait for another. Never
    /// destroyed.
    static ThreadPool& ForLongJobs();

private:
    void Serve();

    const std::size_t most_;
    mutable std::mutex lock_;
    std::condition_variable work_;
    std::deque<std::function<void()>> jobs_;  // guarded by lock_
    std::size_t idle_ = 0;                    // guarded by lock_
    bool ending_ = false;                     // guarded by lock_
    std::vector<std::thread> threads_;        // guarded by lock_
};

}  // namespace common

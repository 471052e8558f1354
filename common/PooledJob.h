// A job that lasts as long as a thread of its own would (a download's loop, a
// worker), run on the process's pool for long jobs so that its thread serves
// the next download once it has returned. Its owner joins it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace common {

class CPooledJob {
public:
    CPooledJob() = default;
    /// Joins the job: it may use its owner until it returns.
    ~CPooledJob();
    CPooledJob(const CPooledJob&) = delete;
    CPooledJob& operator=(const CPooledJob&) = delete;

    /// Runs `job` on a thread of ThreadPool::ForLongJobs; call once. Throws
    /// std::system_error when no thread can be had (the job then never runs).
    void Start(std::function<void()> job);
    /// Waits until the job has returned; returns at once when none runs.
    void Join();
    /// True from Start until the job has returned.
    bool IsRunning();

private:
    std::mutex lock_;
    std::condition_variable ended_;
    bool running_ = false;  // guarded by lock_
};

}  // namespace common

// The task's calls to its owner, delivered one at a time, in the order they
// were made, by a thread that holds none of the task's locks.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace downloader {

class CReportQueue {
public:
    using Report = std::function<void()>;

    /// Queues `report`. Callers add under the task's lock, so the queue
    /// keeps the order in which the task decided its reports.
    void Add(Report report);
    /// Delivers every queued report on this thread, unless another thread is
    /// delivering: that one takes the new reports too, so two reports never
    /// run at once nor overtake each other. Call with no task lock held.
    void Deliver();

private:
    std::mutex lock_;
    std::deque<Report> reports_;  // guarded by lock_
    bool delivering_ = false;     // guarded by lock_
};

}  // namespace downloader

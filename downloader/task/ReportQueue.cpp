/*
 * Runs queued callbacks in order, with the lock free during each so that one may add more.
 */
#include "downloader/task/ReportQueue.h"

#include <utility>

namespace downloader {

void CReportQueue::Add(Report report) {
    std::lock_guard<std::mutex> guard(lock_);
    reports_.push_back(std::move(report));
}

void CReportQueue::Deliver() {
    std::unique_lock<std::mutex> lock(lock_);
    // A nested call from a report ends here; the outer loop goes on.
    if (delivering_) return;
    delivering_ = true;
    while (!reports_.empty()) {
        const Report report = std::move(reports_.front());
        reports_.pop_front();
        lock.unlock();
        report();
        lock.lock();
    }
    delivering_ = false;
}

}  // namespace downloader

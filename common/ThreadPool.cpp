#include "common/ThreadPool.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace common {
namespace {

// Flushes of the files that end together (-j downloads) overlap up to this.
constexpr std::size_t kShortJobThreads = 8;

}  // namespace

ThreadPool::ThreadPool(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {}

ThreadPool::~ThreadPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
        threads.swap(threads_);
    }
    work_.notify_all();
    for (std::thread& thread : threads) thread.join();
}

void ThreadPool::Submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back(std::move(job));
        // Idle threads take queued jobs first: start one only for a job none takes.
        if (jobs_.size() > idle_ && threads_.size() < most_) {
            threads_.emplace_back([this] { Serve(); });
        }
    }
    work_.notify_one();
}

std::size_t ThreadPool::GetStartedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_.size();
}

ThreadPool& ThreadPool::ForShortJobs() {
    static ThreadPool* const pool = new ThreadPool(kShortJobThreads);
    return *pool;
}

ThreadPool& ThreadPool::ForLongJobs() {
    static ThreadPool* const pool = new ThreadPool(std::numeric_limits<std::size_t>::max());
    return *pool;
}

void ThreadPool::Serve() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        ++idle_;
        work_.wait(lock, [this] { return !jobs_.empty() || ending_; });
        --idle_;
        if (jobs_.empty()) return;  // ending, and every job has run
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the thread waits again
        lock.lock();
    }
}

}  // namespace common

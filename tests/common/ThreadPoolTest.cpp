#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/ThreadPool.h"

namespace {

/// A gate jobs wait at until the test opens it; counts who arrived.
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> lock(lock_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void WaitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return arrived_ >= count; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

TEST(ThreadPoolTest, GrowsToItsMostThenReusesItsThreads) {
    common::ThreadPool pool(2);
    Gate gate;
    std::mutex lock;
    std::set<std::thread::id> ran;
    std::atomic<int> done{0};
    const auto job = [&] {
        gate.Pass();
        {
            std::lock_guard<std::mutex> guard(lock);
            ran.insert(std::this_thread::get_id());
        }
        ++done;
    };
    pool.Submit(job);
    pool.Submit(job);
    gate.WaitForArrivals(2);  // both threads busy: the next jobs wait in the queue
    for (int i = 0; i < 20; ++i) pool.Submit(job);
    EXPECT_EQ(pool.GetStartedCount(), 2u);
    gate.Open();
    gate.WaitForArrivals(22);
    EXPECT_EQ(pool.GetStartedCount(), 2u);
    while (done < 22) std::this_thread::yield();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(ran.size(), 2u);
}

TEST(ThreadPoolTest, DestructionRunsTheQueuedJobsAndJoinsItsThreads) {
    std::atomic<int> done{0};
    Gate gate;
    {
        common::ThreadPool pool(1);
        pool.Submit([&] { gate.Pass(); });
        gate.WaitForArrivals(1);
        for (int i = 0; i < 10; ++i) pool.Submit([&] { ++done; });
        gate.Open();
    }
    EXPECT_EQ(done.load(), 10);
}

}  // namespace

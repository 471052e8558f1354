/*
 * Checks that a ticker calls back repeatedly until its destruction, is silent afterwards, and can
 * be destroyed in the middle of a long interval.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Ticker.h"

namespace {

using namespace std::chrono_literals;

TEST(TickerTest, TicksUntilDestroyedAndNeverAfter) {
    std::mutex lock;
    std::condition_variable ticked;
    int ticks = 0;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> tickAfterDestruction{false};
    {
        platform::CTicker ticker(10ms, [&] {
            if (destroyed.load()) tickAfterDestruction = true;
            std::lock_guard<std::mutex> guard(lock);
            ++ticks;
            ticked.notify_all();
        });
        // Declared after the ticker, so it releases the mutex before the ticker is destroyed. A
        // tick blocked on the mutex could otherwise hold up the ticker's destruction.
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(ticked.wait_for(guard, 10s, [&] { return ticks >= 3; }));
    }
    destroyed = true;
    // Five intervals of 10 ms, time enough for a stray tick to find the flag set.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(tickAfterDestruction.load());
}

TEST(TickerTest, DestructionDoesNotWaitOutTheInterval) {
    const auto before = std::chrono::steady_clock::now();
    {
        platform::CTicker ticker(std::chrono::hours(1), [] {});
    }
    // An hour's wait would hang the suite; a stop request wakes it at once.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(1));
}

}  // namespace

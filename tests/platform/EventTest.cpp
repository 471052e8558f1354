/*
 * Checks the event's two reset modes, its hand-over between threads and its destruction straight
 * after a wait, then the owner's re-entry into the recursive lock. A wait of 0 is a poll and -1
 * has no time limit. Results from helper threads are read after join, which orders those writes
 * before the checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/RecursiveLock.h"

using platform::Event;

TEST(EventTest, AutoResetIsConsumedByOneWait) {
    Event event(Event::Reset::kAuto);
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Set();  // setting a set event changes nothing
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(20));
}

TEST(EventTest, ManualResetStaysUntilReset) {
    Event event(Event::Reset::kManual, true);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(10));
    event.ResetEvent();
    EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, WakesWaiterOnOtherThread) {
    Event event;
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = event.Wait(-1); });
    // Set may run before the waiter reaches Wait. The signal then stays until that wait takes it,
    // so no start handshake is needed.
    event.Set();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(event.IsSet());
}

TEST(EventTest, EachSetWakesExactlyOneAutoWaiter) {
    Event event;
    std::atomic<int> wakes{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait(2000)) ++wakes;
        });
    }
    // A second Set before the first is taken would be lost, so each round waits until a waiter has
    // consumed the signal. Four Sets in a row could wake fewer than four threads.
    for (int i = 0; i < 4; ++i) {
        event.Set();
        while (event.IsSet()) std::this_thread::yield();
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(wakes, 4);
}

TEST(RecursiveLockTest, OwnerMayLockAgain) {
    platform::RecursiveLock lock(4000);
    std::lock_guard<platform::RecursiveLock> outer(lock);
    std::lock_guard<platform::RecursiveLock> inner(lock);
    // Starts true so that the check passes only if the other thread really was refused.
    bool otherGotIt = true;
    std::thread other([&] { otherGotIt = lock.try_lock(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
}

TEST(EventTest, WaiterMayDestroyTheEventOnceWoken) {
    // The pattern of every "done" event: the waiter owns it and drops it as
    // soon as its wait returns, while the setter may still be inside Set.
    for (int round = 0; round < 200; ++round) {
        for (const auto reset : {Event::Reset::kManual, Event::Reset::kAuto}) {
            auto event = std::make_unique<Event>(reset);
            // The raw pointer is copied because the unique_ptr is emptied while this thread may
            // still run.
            std::thread setter([raw = event.get()] { raw->Set(); });
            EXPECT_TRUE(event->Wait(-1));
            event.reset();
            setter.join();
        }
    }
}

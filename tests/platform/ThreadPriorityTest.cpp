/*
 * Checks that a priority raise changes the nice value of the calling thread alone, and that the
 * scoped form puts the old value back. Both tests raise in a short-lived thread, so the test
 * runner keeps its own priority, and both allow for a system that refuses the raise.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "platform/ThreadPriority.h"

namespace platform {
namespace {

int NiceOf(pid_t thread) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread)); }

TEST(ThreadPriorityTest, RaisesOnlyTheCallingThread) {
    const pid_t main = ::gettid();
    const int before = NiceOf(main);
    bool raised = false;
    int own = 0;
    std::thread([&] {
        raised = RaiseThisThreadPriority();
        own = NiceOf(::gettid());
    }).join();
    // Where the system refuses (no privilege), nothing may have changed.
    EXPECT_EQ(own, raised ? std::max(before - 10, -20) : before);
    EXPECT_EQ(NiceOf(main), before);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
}

TEST(ThreadPriorityTest, ARaiseEndsWithItsScope) {
    int before = 0, during = 0, after = 0;
    std::thread([&] {
        before = NiceOf(::gettid());
        {
            const CThreadPriorityRaise raise;
            during = NiceOf(::gettid());
        }
        after = NiceOf(::gettid());
    }).join();
    if (during == before) GTEST_SKIP() << "the system allows no raise here";
    // Lower nice values mean higher priority and -20 is the limit: 0 becomes -10, while -15
    // becomes -20 and not -25.
    EXPECT_EQ(during, std::max(before - 10, -20));
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace platform

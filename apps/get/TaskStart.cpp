#include "apps/get/TaskStart.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace tessaryget {
namespace {

std::atomic<bool> startLeftRunning{false};

// Keeps a task whose start was left running alive until the process leaves.
void LeaveRunning(const std::shared_ptr<StartingTask>& starting) {
    static std::mutex lock;
    static auto* const leftRunning = new std::vector<std::shared_ptr<StartingTask>>();
    std::lock_guard<std::mutex> guard(lock);
    leftRunning->push_back(starting);
    startLeftRunning.store(true);
}

}  // namespace

bool StartLeftRunning() { return startLeftRunning.load(); }

StartWait StartUnlessInterrupted(const std::shared_ptr<StartingTask>& starting,
                                 int interruptDescriptor,
                                 std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    starting->task.Start();
    for (;;) {
        pollfd descriptors[2] = {{interruptDescriptor, POLLIN, 0},
                                 {starting->listener.StartedDescriptor(), POLLIN, 0}};
        int waitMs = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
        }
        const int ready = poll(descriptors, 2, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (descriptors[1].revents != 0)
            return {StartWait::End::kStarted, starting->listener.StartCode()};
        if (descriptors[0].revents != 0) {
            LeaveRunning(starting);
            return {StartWait::End::kInterrupted};
        }
        if (Clock::now() >= deadline) {
            LeaveRunning(starting);
            return {StartWait::End::kOutOfTime};
        }
    }
}

}  // namespace tessaryget

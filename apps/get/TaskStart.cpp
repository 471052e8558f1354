#include "apps/get/TaskStart.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tessaryget {
namespace {

std::atomic<bool> startLeftRunning{false};

}  // namespace

bool StartLeftRunning() { return startLeftRunning.load(); }

StartWait StartUnlessInterrupted(const std::shared_ptr<StartingTask>& starting,
                                 int interruptDescriptor,
                                 std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    std::thread thread([starting] {
        starting->startCode.store(starting->task.Start());
        starting->plannedPath = starting->task.GetTargetPath();
        starting->started.Set();
    });
    for (;;) {
        pollfd descriptors[2] = {{interruptDescriptor, POLLIN, 0},
                                 {starting->started.Descriptor(), POLLIN, 0}};
        int waitMs = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
        }
        const int ready = poll(descriptors, 2, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (descriptors[1].revents != 0) {
            thread.join();
            return {StartWait::End::kStarted, starting->startCode.load()};
        }
        if (descriptors[0].revents != 0) {
            startLeftRunning.store(true);
            thread.detach();
            return {StartWait::End::kInterrupted};
        }
        if (Clock::now() >= deadline) {
            startLeftRunning.store(true);
            thread.detach();
            return {StartWait::End::kOutOfTime};
        }
    }
}

}  // namespace tessaryget

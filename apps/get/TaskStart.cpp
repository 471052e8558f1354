#include "apps/get/TaskStart.h"

#include <poll.h>

#include <cerrno>
#include <thread>

namespace tessaryget {

std::optional<int32_t> StartUnlessInterrupted(const std::shared_ptr<StartingTask>& starting,
                                              int interruptDescriptor) {
    std::thread thread([starting] {
        starting->startCode.store(starting->task.Start());
        starting->plannedPath = starting->task.GetTargetPath();
        starting->started.Set();
    });
    for (;;) {
        pollfd descriptors[2] = {{interruptDescriptor, POLLIN, 0},
                                 {starting->started.Descriptor(), POLLIN, 0}};
        if (poll(descriptors, 2, -1) < 0 && errno == EINTR) continue;
        if (descriptors[1].revents != 0) {
            thread.join();
            return starting->startCode.load();
        }
        if (descriptors[0].revents != 0) {
            thread.detach();
            return std::nullopt;
        }
    }
}

}  // namespace tessaryget

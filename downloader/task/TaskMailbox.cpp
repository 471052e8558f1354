/*
 * Passes messages from posting threads to the loop through one locked queue. The public takes
 * differ only in the test and the wait they give TakeFirst, which removes the oldest match and
 * keeps the others in order.
 */
#include "downloader/task/TaskMailbox.h"

#include <algorithm>
#include <utility>

namespace downloader {

void CTaskMailbox::Post(CTaskMessage message) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(message));
    }
    arrived_.notify_one();
}

std::optional<CTaskMessage> CTaskMailbox::Take(std::chrono::milliseconds wait) {
    return TakeFirst(wait, [](const CTaskMessage&) { return true; });
}

std::optional<CTaskMessage> CTaskMailbox::TakeFromWorker() {
    return TakeFirst(std::chrono::milliseconds(0),
                     [](const CTaskMessage& message) { return message.FromWorker(); });
}

std::optional<CTaskMessage> CTaskMailbox::TakeOf(CTaskMessage::Kind kind,
                                                 std::chrono::milliseconds wait) {
    return TakeFirst(wait, [kind](const CTaskMessage& message) { return message.kind == kind; });
}

std::optional<CTaskMessage> CTaskMailbox::TakeFirst(
    std::chrono::milliseconds wait, const std::function<bool(const CTaskMessage&)>& wanted) {
    std::unique_lock<std::mutex> lock(lock_);
    auto found = queue_.end();
    // The test runs before the first wait, so a wait of 0 still finds a queued message. Each
    // wake-up searches afresh, because a push invalidates the deque's iterators.
    const bool arrived = arrived_.wait_for(lock, wait, [&] {
        found = std::find_if(queue_.begin(), queue_.end(), wanted);
        return found != queue_.end();
    });
    if (!arrived) return std::nullopt;
    CTaskMessage message = std::move(*found);
    queue_.erase(found);
    return message;
}

}  // namespace downloader

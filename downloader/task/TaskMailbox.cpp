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
    std::unique_lock<std::mutex> lock(lock_);
    if (!arrived_.wait_for(lock, wait, [this] { return !queue_.empty(); })) return std::nullopt;
    CTaskMessage message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

std::optional<CTaskMessage> CTaskMailbox::TakeFromWorker() {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = std::find_if(queue_.begin(), queue_.end(), [](const CTaskMessage& message) {
        return message.FromWorker();
    });
    if (found == queue_.end()) return std::nullopt;
    CTaskMessage message = std::move(*found);
    queue_.erase(found);
    return message;
}

}  // namespace downloader

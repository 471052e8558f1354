/*
 * Carries the outcome of one merge from the thread that ends it to the thread that waits for it.
 * Complete, Pause and Stop all go through Finish, which stores the first result under stateLock_
 * and then sets the event that Wait blocks on. Cancellation is a separate atomic flag, so it can
 * be polled without the lock.
 */
#include "downloader/writer/MergeRequest.h"

#include <algorithm>

#include "common/ResultCodes.h"
#include "downloader/layout/FilePart.h"

namespace downloader {

CMergeRequest::CMergeRequest(int64_t taskId, const PartList& parts, const std::wstring& targetPath,
                             int32_t renameIfExists, int32_t partCount)
    : parts_(parts),
      renameIfExists_(renameIfExists),
      targetPath_(targetPath),
      outputPath_(targetPath),
      taskId_(taskId),
      partCount_(partCount) {}

void CMergeRequest::Complete(int32_t result) { Finish(result, false); }

void CMergeRequest::Pause() { Finish(common::code::kExit, true); }

void CMergeRequest::Stop() { Finish(common::code::kFileStop, true); }

void CMergeRequest::Finish(int32_t result, bool cancel) {
    // Set before the finished_ check, so a late call still counts as a cancel: after Complete(0)
    // and then Stop(), IsCancelled is true while Wait still returns 0.
    if (cancel) cancelled_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (finished_) return;
        finished_ = true;
        result_ = result;
    }
    // The result must be stored before the event is set, because a woken Wait reads it straight
    // away.
    done_.Set();
}

int32_t CMergeRequest::Wait() {
    done_.Wait(-1);
    return GetResult();
}

bool CMergeRequest::IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

void CMergeRequest::SortPartsByOffset() {
    std::stable_sort(parts_.begin(), parts_.end(),
                     [](const PartPtr& a, const PartPtr& b) { return a->IsBefore(*b); });
}

void CMergeRequest::SetOutputPath(const std::wstring& path) {
    std::lock_guard<std::mutex> guard(stateLock_);
    outputPath_ = path;
}

std::wstring CMergeRequest::GetOutputPath() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return outputPath_;
}

std::wstring CMergeRequest::GetOutputPath() {
    // The cast selects the const overload; without it this method would call itself.
    return static_cast<const CMergeRequest*>(this)->GetOutputPath();
}

int32_t CMergeRequest::GetResult() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return result_;
}

int32_t CMergeRequest::GetResult() { return static_cast<const CMergeRequest*>(this)->GetResult(); }

}  // namespace downloader

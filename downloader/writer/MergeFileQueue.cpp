/*
 * Passes merge requests from the threads that add them to the threads that take them. Add files
 * each request into one of two vectors by size, and Take blocks until a vector it may use yields
 * one. A single mutex guards both vectors and the stop flag, which is never cleared once set.
 * Wake-ups go to one waiter at a time, and Take passes them on.
 */
#include "downloader/writer/MergeFileQueue.h"

#include <algorithm>

#include "downloader/layout/FilePart.h"
#include "downloader/writer/MergeRequest.h"

namespace downloader {
namespace {

// A request without parts has nothing to copy and counts as small.
int64_t FileSizeOf(const CMergeRequest& request) {
    const auto& parts = request.GetParts();
    return parts.empty() ? 0 : parts.front()->GetTotalSize();
}

}  // namespace

CMergeFileQueue::CMergeFileQueue(int64_t sizeThreshold) : sizeThreshold_(sizeThreshold) {}

bool CMergeFileQueue::Take(RequestPtr& request, int32_t kind, const TakenHandler& onTaken) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (stopped_) {
            // Pass the stop on, so every waiter in turn sees it.
            wake_.notify_one();
            return false;
        }
        bool taken = false;
        switch (kind) {
            case kTakeAny:
                taken = TakeOldest(small_, request) || TakeOldest(large_, request);
                break;
            case kTakeLarge:
                taken = TakeOldest(large_, request);
                break;
            case kTakeSmall:
                taken = TakeOldest(small_, request);
                break;
            default:
                return false;
        }
        if (taken) {
            // lock_ is still held and is not recursive, so the handler must not call back into
            // this queue.
            if (onTaken) onTaken(request);
            if (!small_.empty() || !large_.empty()) wake_.notify_one();
            return true;
        }
        // Waiting releases lock_; after a wake-up, even a spurious one, the loop checks the flag
        // and the lists again.
        wake_.wait(guard);
    }
}

bool CMergeFileQueue::TakeOldest(RequestList& from, RequestPtr& request) {
    if (from.empty()) return false;
    request = std::move(from.back());
    from.pop_back();
    return true;
}

void CMergeFileQueue::Add(const RequestPtr& request) {
    // The limit itself counts as large: with a threshold of 100, a total of 100 goes to large_ and
    // 99 to small_.
    const bool large = FileSizeOf(*request) >= sizeThreshold_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) {
            request->Stop();
            return;
        }
        RequestList& into = large ? large_ : small_;
        into.insert(into.begin(), request);
    }
    wake_.notify_one();
}

void CMergeFileQueue::StopAll() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& request : large_) request->Stop();
        for (const auto& request : small_) request->Stop();
        // Set under the same lock as the stops above, so a concurrent Add either queued its
        // request in time to be stopped here or sees the flag and stops it itself. The lists keep
        // their entries, but Take checks the flag first.
        stopped_ = true;
    }
    wake_.notify_one();
}

bool CMergeFileQueue::RemoveTask(int64_t taskId) {
    std::lock_guard<std::mutex> guard(lock_);
    // One call removes at most one request; small_ is searched only when large_ holds none of the
    // task.
    return StopFirstOfTask(large_, taskId) || StopFirstOfTask(small_, taskId);
}

bool CMergeFileQueue::StopFirstOfTask(RequestList& from, int64_t taskId) {
    const auto found = std::find_if(from.begin(), from.end(), [taskId](const RequestPtr& request) {
        return request->GetTaskId() == taskId;
    });
    if (found == from.end()) return false;
    (*found)->Stop();
    from.erase(found);
    return true;
}

CMergeFileQueue::RequestList CMergeFileQueue::GetLargeRequests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return large_;
}

CMergeFileQueue::RequestList CMergeFileQueue::GetSmallRequests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return small_;
}

bool CMergeFileQueue::IsStopped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stopped_;
}

}  // namespace downloader

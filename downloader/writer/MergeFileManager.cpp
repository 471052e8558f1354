/*
 * Passes merge requests to one queue that both workers share, and sends cancel and stop orders to
 * queue and workers alike. Instance builds the shared manager under a lock, so concurrent first
 * callers get the same one. Destruction stops everything before letting go of the workers and then
 * the queue.
 */
#include "downloader/writer/MergeFileManager.h"

#include <mutex>

#include "downloader/writer/FileMerger.h"
#include "downloader/writer/MergeFileQueue.h"
#include "downloader/writer/MergeRequest.h"

namespace downloader {

std::shared_ptr<CMergeFileManager> CMergeFileManager::Instance() {
    static std::mutex creationLock;
    static std::shared_ptr<CMergeFileManager> instance;
    std::lock_guard<std::mutex> guard(creationLock);
    if (!instance) instance = std::make_shared<CMergeFileManager>();
    return instance;
}

CMergeFileManager::CMergeFileManager(std::chrono::milliseconds openRetryInterval)
    : queue_(std::make_shared<CMergeFileQueue>(kSizeThreshold)) {
    for (int i = 0; i < kWorkerCount; ++i) {
        workers_.push_back(std::make_shared<CFileMerger>(queue_, openRetryInterval));
    }
}

CMergeFileManager::~CMergeFileManager() {
    StopAll();
    workers_.clear();
    queue_.reset();
}

void CMergeFileManager::Submit(const RequestPtr& request) { queue_->Add(request); }

bool CMergeFileManager::CancelTask(int64_t taskId) {
    // The queue is asked first: a request that a worker takes meanwhile can still be found there,
    // while the reverse order could miss it.
    if (queue_->RemoveTask(taskId)) return true;
    for (const auto& worker : workers_) {
        if (worker->CancelTask(taskId)) return true;
    }
    return false;
}

void CMergeFileManager::StopAll() {
    for (const auto& worker : workers_) worker->Stop();
    queue_->StopAll();
}

}  // namespace downloader

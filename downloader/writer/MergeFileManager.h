// The process-wide merge service: one queue and two merge workers, shared by
// every download task that joins part files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace downloader {

class CFileMerger;
class CMergeFileQueue;
class CMergeRequest;

class CMergeFileManager {
public:
    using RequestPtr = std::shared_ptr<CMergeRequest>;

    static constexpr int64_t kSizeThreshold = 16777216;
    static constexpr int kWorkerCount = 2;

    /// The process-wide manager, created on first use.
    static std::shared_ptr<CMergeFileManager> Instance();

    /// Starts the queue and the two workers. openRetryInterval is the pause
    /// between attempts to open a part file; tests shorten it.
    explicit CMergeFileManager(
        std::chrono::milliseconds openRetryInterval = std::chrono::seconds(1));
    /// Stops everything and waits for both workers.
    virtual ~CMergeFileManager();
    CMergeFileManager(const CMergeFileManager&) = delete;
    CMergeFileManager& operator=(const CMergeFileManager&) = delete;

    /// Queues the request; the caller then waits on it. After StopAll the
    /// request is finished at once with 10602.
    virtual void Submit(const RequestPtr& request);
    /// Stops the task's request, queued or being merged; false if none.
    virtual bool CancelTask(int64_t taskId);
    /// Stops both workers and every queued request; nothing is taken after.
    virtual void StopAll();

private:
    std::shared_ptr<CMergeFileQueue> queue_;
    std::vector<std::shared_ptr<CFileMerger>> workers_;
};

}  // namespace downloader

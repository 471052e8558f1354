// A merge worker: a thread (of the process's pool for long jobs) that takes
// requests from the merge queue and joins each request's part files into its
// output file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/PooledJob.h"
#include "downloader/writer/MappedFile.h"

namespace downloader {

class CMergeFileQueue;
class CMergeRequest;

class CFileMerger {
public:
    using QueuePtr = std::shared_ptr<CMergeFileQueue>;
    using RequestPtr = std::shared_ptr<CMergeRequest>;

    /// Starts the worker's thread on the queue at once. openRetryInterval is
    /// the pause between attempts to open a part file.
    explicit CFileMerger(const QueuePtr& queue,
                         std::chrono::milliseconds openRetryInterval = std::chrono::seconds(1));
    /// Stops the current request and waits for the thread, which ends once
    /// the queue is stopped.
    virtual ~CFileMerger();
    CFileMerger(const CFileMerger&) = delete;
    CFileMerger& operator=(const CFileMerger&) = delete;

    /// The thread's loop: take, merge, complete, until the queue stops.
    void run();
    /// Makes the thread end and stops the request it is merging (its waiter
    /// wakes with 10602 at once; the merge ends at its next check).
    virtual void Stop();
    /// Stops the request being merged if it belongs to the task.
    virtual bool CancelTask(int64_t taskId);
    /// Joins the request's parts, in ascending offset order, into its output.
    /// 0, 10602 (stopped), -10601 (a part is missing), -1002, -1003 or -1004.
    /// An output file this merge created is removed again unless the result is 0.
    virtual int32_t Merge(const RequestPtr& request);
    /// Decides and creates the request's output file (empty, new) under the
    /// process-wide merge lock and puts the parts in offset order. 0, -1003
    /// (the output cannot be created) or -1004 (part count differs).
    virtual int32_t PrepareOutput(const RequestPtr& request);

private:
    int32_t PrepareOutput(const RequestPtr& request, COwnFile& created);
    void SetCurrent(const RequestPtr& request);

    QueuePtr queue_;
    std::mutex currentLock_;  // the current request is read by stopping threads
    RequestPtr current_;
    std::atomic<bool> stop_{false};
    const std::chrono::milliseconds openRetryInterval_;
    common::CPooledJob thread_;  // last: started once the members it uses exist
};

}  // namespace downloader

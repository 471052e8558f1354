// The waiting line of the merge service: requests for small files are handed
// out before requests for large ones, each kind first-in, first-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace downloader {

class CMergeRequest;

class CMergeFileQueue {
public:
    using RequestPtr = std::shared_ptr<CMergeRequest>;
    using RequestList = std::vector<RequestPtr>;
    /// Runs under the queue's lock with the request just taken, so that the
    /// taker can publish it before anyone can look for it again.
    using TakenHandler = std::function<void(const RequestPtr&)>;

    /// What Take may hand out.
    enum TakeKind : int32_t { kTakeSmall = 1, kTakeLarge = 2, kTakeAny = 3 };

    /// Requests of files of at least sizeThreshold bytes count as large.
    explicit CMergeFileQueue(int64_t sizeThreshold);
    virtual ~CMergeFileQueue() = default;
    CMergeFileQueue(const CMergeFileQueue&) = delete;
    CMergeFileQueue& operator=(const CMergeFileQueue&) = delete;

    /// Blocks until a request of the kind is there and removes it (kTakeAny:
    /// the oldest small one, else the oldest large one). Returns false once
    /// the queue is stopped, or at once for an unknown kind.
    virtual bool Take(RequestPtr& request, int32_t kind, const TakenHandler& onTaken = {});
    /// Queues the request by the total size recorded in its first part. A
    /// stopped queue finishes it at once with 10602 instead, so its Wait returns.
    virtual void Add(const RequestPtr& request);
    /// Stops every queued request (their waiters wake with 10602) and makes
    /// every Take return false from then on.
    virtual void StopAll();
    /// Stops and removes the first queued request of the task; false if none.
    virtual bool RemoveTask(int64_t taskId);

    /// Copies of the queued requests, newest first.
    RequestList GetLargeRequests() const;
    RequestList GetLargeRequests() { return std::as_const(*this).GetLargeRequests(); }
    RequestList GetSmallRequests() const;
    RequestList GetSmallRequests() { return std::as_const(*this).GetSmallRequests(); }
    bool IsStopped() const;
    bool IsStopped() { return std::as_const(*this).IsStopped(); }
    int64_t GetSizeThreshold() const { return sizeThreshold_; }
    int64_t GetSizeThreshold() { return sizeThreshold_; }

private:
    static bool TakeOldest(RequestList& from, RequestPtr& request);
    static bool StopFirstOfTask(RequestList& from, int64_t taskId);

    RequestList large_;  // newest at the front, so the oldest is at the back
    RequestList small_;
    mutable std::mutex lock_;
    bool stopped_ = false;
    std::condition_variable wake_;
    const int64_t sizeThreshold_;
};

}  // namespace downloader

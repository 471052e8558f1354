// A worker's state value and the queue through which the task asks its thread
// to start, stop, exit or abort.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

#include "downloader/transfer/ChangeStateRequest.h"
#include "platform/Event.h"
#include "platform/RecursiveLock.h"

namespace downloader {

class CInfo;

/// Worker states, also used for a task's overall state. The numbers are what
/// the task's listener and the log tell.
enum class WorkerState : int32_t {
    kIdle = 0,
    kDownloading = 1,
    kCompleted = 2,
    kConnecting = 3,
    kForbidden = 4,
    kFailed = 5,
};

/// "Idle", "Downloading", "Completed", "Connecting", "Forbidden", "Failed";
/// "state N" for a number that names none.
std::string WorkerStateName(WorkerState state);
/// Writes the state's name (test failures print names, not numbers).
std::ostream& operator<<(std::ostream& out, WorkerState state);

/// The task's side queues requests from any thread; the worker's thread takes
/// them where it can honour them (idle, between attempts, between reads).
class CState {
public:
    using RequestPtr = std::shared_ptr<CChangeStateRequest>;

    /// How long RequestExit waits for the worker thread by default.
    static constexpr long kExitWaitMs = 10000;

    CState();
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;
    /// Drops the queued requests, which wakes any thread waiting in RequestExit.
    virtual ~CState();

    // Worker thread.

    /// Signals that the thread is idle, then waits for a request and takes it.
    virtual RequestPtr WaitRequest();
    /// Waits up to timeoutMs for a request and takes it; 0 and -1 return at
    /// once, making no system call while the queue is empty. Empty when none came.
    virtual RequestPtr PeekRequest(long timeoutMs);
    /// Marks the state closed (the worker thread is ending) and drops what is
    /// queued; later exit requests return at once.
    void Close();

    // Task side, any thread.

    /// Queues a start request carrying a copy of `info`.
    void RequestStart(const CInfo& info);
    /// Queues a stop request.
    void RequestStop();
    /// Queues an abort request.
    void RequestAbort();
    /// Queues an exit request and waits up to timeoutMs for the worker thread
    /// to handle it. True when it did, or when the thread had already ended.
    bool RequestExit(long timeoutMs = kExitWaitMs);
    /// Waits until the worker thread waits for a request.
    void WaitIdle();
    /// Requests queued and not yet taken.
    int32_t GetQueuedCount() const { return queued_.load(std::memory_order_acquire); }

    /// The worker state (WorkerState); read and written by both sides without the lock.
    void SetValue(WorkerState state);
    WorkerState GetValue() const;

private:
    void Queue(RequestPtr request);
    RequestPtr TakeFirst();

    std::atomic<WorkerState> value_{WorkerState::kIdle};
    platform::RecursiveLock lock_;
    platform::Event idleEvent_{platform::Event::Reset::kAuto};
    platform::Event requestEvent_{platform::Event::Reset::kAuto};
    std::vector<RequestPtr> queue_;
    // Lets the receive loop see an empty queue without a lock or system call.
    std::atomic<int32_t> queued_{0};
    bool closed_ = false;
};

}  // namespace downloader

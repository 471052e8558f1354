/*
 * Carries requests from the task's threads to the worker thread, oldest first. Queue appends a
 * request and signals requestEvent_; WaitRequest and PeekRequest wait on that event and take one
 * request under the lock. The event holds a single signal however many requests are queued, so
 * both takers set it again while any remain. queued_ follows the queue's size and is changed only
 * under the lock, but read without it.
 */
#include "downloader/transfer/State.h"

#include <mutex>
#include <ostream>
#include <string>
#include <utility>

#include "downloader/model/Info.h"

namespace downloader {

std::string WorkerStateName(WorkerState state) {
    switch (state) {
        case WorkerState::kIdle:
            return "Idle";
        case WorkerState::kDownloading:
            return "Downloading";
        case WorkerState::kCompleted:
            return "Completed";
        case WorkerState::kConnecting:
            return "Connecting";
        case WorkerState::kForbidden:
            return "Forbidden";
        case WorkerState::kFailed:
            return "Failed";
    }
    return "state " + std::to_string(static_cast<int32_t>(state));
}

std::ostream& operator<<(std::ostream& out, WorkerState state) {
    return out << WorkerStateName(state);
}

CState::CState() = default;

CState::~CState() {
    // Destroying the requests signals their reply events.
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    queue_.clear();
}

CState::RequestPtr CState::WaitRequest() {
    idleEvent_.Set();
    requestEvent_.Wait(-1);
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    RequestPtr request = TakeFirst();
    // Two requests queued before the wait leave one signal, which the wait has used up; without
    // this the next wait would sleep although the second request is there.
    if (!queue_.empty()) requestEvent_.Set();
    return request;
}

CState::RequestPtr CState::PeekRequest(long timeoutMs) {
    if (timeoutMs > 0) {
        // The wait's result is not needed: after a timeout TakeFirst finds the queue empty and
        // returns null.
        requestEvent_.Wait(timeoutMs);
    } else if (queued_.load(std::memory_order_acquire) == 0) {
        // The receive loop peeks before every read: no lock, no system call.
        return nullptr;
    }
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    RequestPtr request = TakeFirst();
    if (queue_.empty()) {
        // A request taken without waiting leaves its signal behind, and the next WaitRequest would
        // return at once with nothing.
        requestEvent_.ResetEvent();
    } else {
        requestEvent_.Set();
    }
    return request;
}

void CState::Close() {
    // Declared outside the locked block, so the dropped requests are released, and threads waiting
    // for their replies woken, after the lock is free.
    std::vector<RequestPtr> dropped;
    {
        std::lock_guard<platform::RecursiveLock> guard(lock_);
        closed_ = true;
        // Everything still queued goes: nobody will take it any more, and an
        // exit requester among them would otherwise wait out its whole time.
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_release);
        requestEvent_.ResetEvent();
    }
}

void CState::RequestStart(const CInfo& info) {
    Queue(std::make_shared<CChangeStateRequest>(CChangeStateRequest::kStart,
                                                std::make_shared<CInfo>(info)));
}

void CState::RequestStop() {
    Queue(std::make_shared<CChangeStateRequest>(CChangeStateRequest::kStop));
}

void CState::RequestAbort() {
    Queue(std::make_shared<CChangeStateRequest>(CChangeStateRequest::kAbort));
}

bool CState::RequestExit(long timeoutMs) {
    auto reply = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
    {
        // Held over both the check and the queueing: were Close to run in between, the request
        // would land in a queue nobody reads and the caller would wait out its whole timeout.
        // Queue takes the lock again, which a recursive lock allows.
        std::lock_guard<platform::RecursiveLock> guard(lock_);
        if (closed_) return true;
        auto request = std::make_shared<CChangeStateRequest>(CChangeStateRequest::kExit);
        request->SetReplyEvent(reply);
        Queue(std::move(request));
    }
    // Waits with the lock released, since the worker needs it to take the request.
    return reply->Wait(timeoutMs);
}

void CState::WaitIdle() { idleEvent_.Wait(-1); }

// Pairs with the acquire in GetValue: whoever sees the new state also sees what was written before
// it was set.
void CState::SetValue(WorkerState state) { value_.store(state, std::memory_order_release); }

WorkerState CState::GetValue() const { return value_.load(std::memory_order_acquire); }

void CState::Queue(RequestPtr request) {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    queue_.push_back(std::move(request));
    queued_.store(static_cast<int32_t>(queue_.size()), std::memory_order_release);
    requestEvent_.Set();
}

CState::RequestPtr CState::TakeFirst() {
    if (queue_.empty()) return nullptr;
    RequestPtr request = std::move(queue_.front());
    queue_.erase(queue_.begin());
    queued_.store(static_cast<int32_t>(queue_.size()), std::memory_order_release);
    return request;
}

}  // namespace downloader

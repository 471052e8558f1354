// Asynchronous file writes whose completion routines run on the thread that
// started them, and only inside that thread's alertable waits. Each thread
// has its own service: synchronous writes whose completions are queued for
// the next alertable wait, or io_uring when TESSARY_IO is "uring" (falling
// back to the synchronous path when no ring can be set up).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/AsyncWrite.h"

namespace platform {

class Event;

/// What an alertable wait ended with.
enum class WaitResult { kSignalled, kTimedOut, kIoCompletion };

class IoService {
public:
    /// The calling thread's service, made on first use. Holders of the
    /// pointer may keep it after the thread has ended.
    static std::shared_ptr<IoService> ForThisThread();

    virtual ~IoService() = default;
    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

    /// Starts `write`. Started writes reach the kernel together when the
    /// thread next blocks in Wait, or earlier when the queue is full. Returns
    /// false, with errno set, when the write cannot be started; no routine
    /// runs for it then.
    bool Start(AsyncWrite& write);

    /// Alertable wait for `event` of at most timeoutMs (-1: no limit). Runs
    /// every due completion routine first and then returns kIoCompletion;
    /// otherwise kSignalled (an auto-reset event is consumed) or kTimedOut.
    /// A time-out of 0 only looks, without a system call when nothing is due.
    WaitResult Wait(Event& event, long timeoutMs);

    /// Drops every outstanding write on `fd`: their routines never run.
    /// Returns once the kernel no longer reads their buffers.
    void Cancel(int fd);

    /// Writes started whose routine has not run and that were not cancelled.
    std::size_t Outstanding() const { return outstanding_; }

    /// "uring" or "sync".
    virtual std::string Name() const = 0;

protected:
    IoService() = default;

    /// Hands `write` to the kernel's queue (or performs it) from its done_
    /// position on. False with errno set when it cannot.
    virtual bool Issue(AsyncWrite& write) = 0;
    /// Hands queued writes to the kernel in one submission.
    virtual void Submit() = 0;
    /// Collects finished writes without blocking (through Finished) and
    /// reports whether it found any; with `block`, waits for at least one.
    virtual bool Reap(bool block) = 0;
    /// A descriptor that becomes readable when Reap may find something, or -1.
    virtual int CompletionDescriptor() const = 0;
    /// Makes the completion descriptor unreadable again before the thread
    /// sleeps on it; whatever completes afterwards makes it readable.
    virtual void ClearNotification() = 0;
    /// Asks the kernel to cut short the writes in flight on `fd` (-1: all).
    virtual void RequestCancel(int fd) = 0;

    /// Called by the backends with the final result of a write in flight.
    void Finished(AsyncWrite& write, int64_t result);
    /// Cancels every outstanding write; the backends' destructors call it so
    /// that no buffer is still read by the kernel once the service is gone.
    void CancelAll() { CancelMatching(kAnyDescriptor); }

private:
    /// An intrusive list through the writes' own links: no allocation.
    class List {
    public:
        void PushBack(AsyncWrite& write);
        void Remove(AsyncWrite& write);
        AsyncWrite* Front() const { return head_; }

    private:
        AsyncWrite* head_ = nullptr;
        AsyncWrite* tail_ = nullptr;
    };

    static constexpr int kAnyDescriptor = -1;

    bool RunDue();
    void CancelMatching(int fd);

    List inFlight_;
    List due_;
    std::size_t outstanding_ = 0;
    std::size_t cancelledInFlight_ = 0;
};

}  // namespace platform

/*
 * Moves a write through two lists: Start puts it in inFlight_ and hands it to the backend's Issue,
 * Finished shifts it to due_ with its result, and RunDue, called from Wait, takes it off and runs
 * its routine. outstanding_ covers both lists except cancelled writes, which cancelledInFlight_
 * counts until the backend reports them. Nothing here locks, so a service and its writes belong to
 * one thread.
 */
#include "platform/IoService.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/Log.h"
#include "common/Settings.h"
#include "platform/Event.h"
#include "platform/SyncIoService.h"
#include "platform/UringIoService.h"

namespace platform {
namespace {

std::shared_ptr<IoService> MakeService() {
    // Synchronous unless asked: for buffered writes it measured faster.
    if (common::GetSetting("TESSARY_IO") == "uring") {
        try {
            return std::make_shared<UringIoService>();
        } catch (const std::system_error& error) {
            common::Log(
                common::kLogDebug,
                std::string("io_uring unavailable, writing synchronously: ") + error.what());
        }
    }
    return std::make_shared<SyncIoService>();
}

}  // namespace

std::shared_ptr<IoService> IoService::ForThisThread() {
    thread_local const std::shared_ptr<IoService> service = MakeService();
    return service;
}

bool IoService::Start(AsyncWrite& write) {
    // Listed and counted before Issue, because a backend may call Finished from inside it, as the
    // synchronous one does, and Finished unlinks the write from inFlight_.
    write.state_ = AsyncWrite::State::kInFlight;
    inFlight_.PushBack(write);
    ++outstanding_;
    if (Issue(write)) return true;
    const int error = errno;
    inFlight_.Remove(write);
    write.state_ = AsyncWrite::State::kIdle;
    --outstanding_;
    errno = error;
    return false;
}

void IoService::Finished(AsyncWrite& write, int64_t result) {
    inFlight_.Remove(write);
    // CancelMatching has already taken a cancelled write out of outstanding_, so only the
    // cancelled count drops and no routine becomes due.
    if (write.cancelled_) {
        write.state_ = AsyncWrite::State::kIdle;
        --cancelledInFlight_;
        return;
    }
    write.result_ = result;
    write.state_ = AsyncWrite::State::kDue;
    due_.PushBack(write);
}

bool IoService::RunDue() {
    bool ran = false;
    // The front is read afresh each round, since a routine may start or cancel writes; a write
    // that finishes synchronously inside a routine is run by this same loop.
    while (AsyncWrite* write = due_.Front()) {
        due_.Remove(*write);
        write->state_ = AsyncWrite::State::kIdle;
        --outstanding_;
        ran = true;
        write->OnCompleted(write->result_);  // may reuse or destroy *write
    }
    return ran;
}

WaitResult IoService::Wait(Event& event, long timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    bool cleared = false;
    for (;;) {
        // A zero time-out only looks: queued writes wait for the batch to end.
        if (timeoutMs != 0) Submit();
        Reap(false);
        // Completions come before the event: when both are ready, the event stays signalled for
        // the next call.
        if (RunDue()) return WaitResult::kIoCompletion;
        if (event.TryConsume()) return WaitResult::kSignalled;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return WaitResult::kTimedOut;
            wait = static_cast<int>(left);
        }
        if (!cleared) {
            // Look once more after clearing, so no completion slips between.
            ClearNotification();
            cleared = true;
            continue;
        }
        pollfd entries[2] = {{event.Descriptor(), POLLIN, 0}, {CompletionDescriptor(), POLLIN, 0}};
        // The synchronous backend has no descriptor (-1), so only the event is polled.
        const nfds_t count = entries[1].fd >= 0 ? 2 : 1;
        if (::poll(entries, count, wait) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        cleared = false;
    }
}

void IoService::Cancel(int fd) { CancelMatching(fd); }

void IoService::CancelMatching(int fd) {
    const auto matches = [fd](const AsyncWrite& write) {
        return fd == kAnyDescriptor || write.fd_ == fd;
    };
    for (AsyncWrite* write = due_.Front(); write != nullptr;) {
        // Read first, because Remove clears the links.
        AsyncWrite* next = write->next_;
        if (matches(*write)) {
            due_.Remove(*write);
            write->state_ = AsyncWrite::State::kIdle;
            --outstanding_;
        }
        write = next;
    }
    bool any = false;
    for (AsyncWrite* write = inFlight_.Front(); write != nullptr; write = write->next_) {
        if (matches(*write) && !write->cancelled_) {
            write->cancelled_ = true;
            ++cancelledInFlight_;
            --outstanding_;
            any = true;
        }
    }
    if (!any) return;
    // With three writes in flight and two of them on fd, outstanding_ has dropped from 3 to 1 and
    // cancelledInFlight_ is 2 here. If the third completes meanwhile, Reap moves it to due_ for a
    // later Wait.
    RequestCancel(fd);
    // The kernel may still read the buffers until each write reports back.
    while (cancelledInFlight_ > 0) Reap(true);
}

void IoService::List::PushBack(AsyncWrite& write) {
    write.prev_ = tail_;
    write.next_ = nullptr;
    if (tail_ != nullptr) {
        tail_->next_ = &write;
    } else {
        head_ = &write;
    }
    tail_ = &write;
}

// A missing neighbour means the write is at that end, so head_ or tail_ itself changes. The write
// must be in this list: one with null links from elsewhere would empty it.
void IoService::List::Remove(AsyncWrite& write) {
    (write.prev_ != nullptr ? write.prev_->next_ : head_) = write.next_;
    (write.next_ != nullptr ? write.next_->prev_ : tail_) = write.prev_;
    write.prev_ = write.next_ = nullptr;
}

}  // namespace platform

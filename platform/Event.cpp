/*
 * Keeps an event's state twice: as an atomic flag that is cheap to read and as an eventfd that
 * poll can sleep on. Both change together under stateLock_, so the counter stays at 0 or 1. Wait
 * tries TryConsume first, sleeps in WaitReadable only when that fails, and lets TryConsume decide
 * again after waking.
 */
#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace platform {
namespace {

int MakeEventFd() {
    // Non-blocking, so a read of a zero counter returns at once instead of sleeping with
    // stateLock_ held.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

}  // namespace

Event::Event(Reset reset, bool initiallySet)
    : manual_(reset == Reset::kManual), fd_(MakeEventFd()) {
    if (initiallySet) Set();
}

Event::~Event() { ::close(fd_); }

void Event::Set() {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (signalled_.load(std::memory_order_relaxed)) return;
    signalled_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void Event::ResetEvent() {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!signalled_.load(std::memory_order_relaxed)) return;
    uint64_t count;
    [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
    signalled_.store(false, std::memory_order_release);
}

bool Event::TryConsume() {
    if (!signalled_.load(std::memory_order_acquire)) return false;
    // Taking the lock also waits for a Set still inside its critical section,
    // so a waiter may destroy the event as soon as its wait returns.
    std::lock_guard<std::mutex> guard(stateLock_);
    // ResetEvent or another waiter may have cleared the flag since the unlocked look, so it is
    // read again under the lock.
    if (manual_) return signalled_.load(std::memory_order_relaxed);
    if (!signalled_.load(std::memory_order_relaxed)) return false;
    uint64_t count;
    [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
    signalled_.store(false, std::memory_order_release);
    return true;
}

bool Event::Wait(long timeoutMs) {
    using Clock = std::chrono::steady_clock;
    if (TryConsume()) return true;
    if (timeoutMs == 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        long remaining = -1;
        if (timeoutMs > 0) {
            // Rounded up: 0.4 ms left becomes a wait of 1 ms, where rounding down to 0 would time
            // out early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return TryConsume();
            remaining = static_cast<long>(left);
        }
        // The result is ignored, as readable does not mean won: another waiter may consume the
        // signal first, and this one then sleeps again for the time left.
        WaitReadable(fd_, remaining);
        if (TryConsume()) return true;
    }
}

bool WaitReadable(int fd, long timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready > 0) return true;
        if (ready == 0) return false;
        // An interrupted poll does not lengthen the wait, because the next round works out what is
        // left from the fixed deadline.
        if (errno != EINTR) return false;
    }
}

}  // namespace platform

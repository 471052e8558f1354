#include "platform/Ticker.h"

#include <utility>

namespace platform {

CTicker::CTicker(std::chrono::milliseconds interval, std::function<void()> tick)
    : interval_(interval),
      tick_(std::move(tick)),
      thread_([this](const std::stop_token& stop) { Run(stop); }) {}

CTicker::~CTicker() {
    thread_.request_stop();  // wakes the wait at once
    thread_.join();
}

void CTicker::Run(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        // Nothing but a stop request wakes the wait before its time.
        wake_.wait_for(lock, stop, interval_, [] { return false; });
        if (stop.stop_requested()) return;
        lock.unlock();
        tick_();
        lock.lock();
    }
}

}  // namespace platform

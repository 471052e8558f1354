#include "downloader/transfer/SpeedControlImpl.h"

#include <algorithm>
#include <cmath>

namespace downloader {

CSpeedControlImpl::CSpeedControlImpl() : throttleEvent_(platform::Event::Reset::kManual) {}

void CSpeedControlImpl::SetLimit(double limit) { limit_.store(limit, std::memory_order_relaxed); }

void CSpeedControlImpl::SetEnabled(bool enabled) {
    enabled_.store(enabled, std::memory_order_relaxed);
}

bool CSpeedControlImpl::IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }

int64_t CSpeedControlImpl::NextReadSize(int64_t lastReadSize, double rate) {
    const double measured = rate + carry_;
    carry_ = 0.0;
    if (lastReadSize == 1) referenceRate_ = measured;

    // The base's own values, not IsEnabled: a subclass may report a configured
    // flag while it limits itself for a while.
    const double limit = limit_.load(std::memory_order_relaxed);
    const int64_t maxSize = GetMaxReadSize();
    if (!enabled_.load(std::memory_order_relaxed) || limit <= 0) return maxSize;

    const double last = static_cast<double>(std::max<int64_t>(lastReadSize, 1));
    double size = 1.0;
    if (measured >= referenceRate_) {
        // Nothing measured gives no ground to shrink the read.
        size = measured > 0 ? std::ceil(last * limit / measured) : static_cast<double>(maxSize);
    }
    const double expected = measured * size / last;
    if (expected > limit) {
        carry_ = expected - limit;
        SetSleepTime(
            static_cast<int32_t>(std::floor(1000.0 * (expected - limit) / expected + 0.5)));
    }
    const double bounded =
        std::clamp(size, static_cast<double>(GetMinReadSize()), static_cast<double>(maxSize));
    return static_cast<int64_t>(bounded);
}

int64_t CSpeedControlImpl::SecondByteBudget() const {
    const double limit = limit_.load(std::memory_order_relaxed);
    if (!enabled_.load(std::memory_order_relaxed) || limit <= 0) return 0;
    return std::max<int64_t>(1, static_cast<int64_t>(limit * 1024.0));
}

bool CSpeedControlImpl::Throttle() {
    const int32_t sleepMs = GetSleepTime();
    if (!enabled_.load(std::memory_order_relaxed) || sleepMs <= 0) return false;
    const bool woken = throttleEvent_.Wait(sleepMs);
    SetSleepTime(0);
    return woken;
}

}  // namespace downloader

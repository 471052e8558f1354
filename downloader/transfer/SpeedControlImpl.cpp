#include "downloader/transfer/SpeedControlImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

void CSpeedControlImpl::Spend(int64_t bytes, platform::CoarseClock::time_point now) {
    const double limit = limit_.load(std::memory_order_relaxed);
    if (!enabled_.load(std::memory_order_relaxed) || limit <= 0) {
        budgetLimit_ = 0.0;  // the next limit begins afresh
        return;
    }
    if (limit != budgetLimit_) {
        budgetStart_ = now;
        budgetLimit_ = limit;
        budgetSpent_ = 0;
    }
    budgetSpent_ += bytes;
    // In whole nanoseconds, so that a budget met to the byte asks no sleep.
    using Nanoseconds = platform::CoarseClock::duration;
    const Nanoseconds due(static_cast<int64_t>(
        std::ceil(static_cast<double>(budgetSpent_) * 1e9 / (limit * 1024.0))));
    const Nanoseconds elapsed = now - budgetStart_;
    if (due > elapsed) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - elapsed);
        SetSleepTime(static_cast<int32_t>(std::min(wait, kLongestBudgetSleep).count()));
        return;
    }
    SetSleepTime(0);
    // Moving the start up keeps the spent bytes' due time and forgets the
    // rest of an unused budget.
    if (elapsed - due > kBudgetCredit) budgetStart_ = now - due - kBudgetCredit;
}

}  // namespace downloader

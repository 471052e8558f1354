// A worker's speed limiter: turns its share of the task's limit into the size
// of the next read and an occasional sleep of the receive loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "downloader/transfer/SpeedControl.h"
#include "platform/CoarseClock.h"
#include "platform/Event.h"

namespace downloader {

class CSpeedControlImpl : public ISpeedControl {
public:
    /// Largest and smallest read the limiter hands out by default, bytes.
    static constexpr int64_t kDefaultMaxReadSize = 8192;
    static constexpr int64_t kDefaultMinReadSize = 1;

    CSpeedControlImpl();
    CSpeedControlImpl(const CSpeedControlImpl&) = delete;
    CSpeedControlImpl& operator=(const CSpeedControlImpl&) = delete;

    void SetLimit(double limit) override;
    void SetEnabled(bool enabled) override;
    bool IsEnabled() const override;

    /// This control's share of the limit, KiB/s.
    double GetLimit() const { return limit_.load(std::memory_order_relaxed); }
    /// Milliseconds the next Throttle sleeps.
    int32_t GetSleepTime() const { return sleepTime_.load(std::memory_order_relaxed); }
    /// Sets the upper bound of a read, bytes.
    void SetMaxReadSize(const int64_t& size) {
        maxReadSize_.store(size, std::memory_order_relaxed);
    }
    /// The upper bound of a read, bytes.
    int64_t GetMaxReadSize() const { return maxReadSize_.load(std::memory_order_relaxed); }
    /// Sets the lower bound of a read, bytes.
    void SetMinReadSize(const int64_t& size) {
        minReadSize_.store(size, std::memory_order_relaxed);
    }
    /// The lower bound of a read, bytes; the size of the first read of a pass.
    int64_t GetMinReadSize() const { return minReadSize_.load(std::memory_order_relaxed); }
    /// Sets the milliseconds the next Throttle sleeps.
    void SetSleepTime(const int32_t& ms) { sleepTime_.store(ms, std::memory_order_relaxed); }

    /// The size of the next read, given the size of the last one and the rate
    /// measured since the last call (KiB/s). Asks for a sleep (GetSleepTime)
    /// when even the new size would exceed the limit. Worker thread only.
    int64_t NextReadSize(int64_t lastReadSize, double rate);

    /// Bytes the limit allows in one second while limiting is on; 0 when it
    /// is off. A rate sample that has brought more ends at once, so even a
    /// fast connection gets no more than this before the limiter acts.
    int64_t SecondByteBudget() const;

    /// Counts `bytes` just read at `now` against the byte budget of the limit:
    /// since the budget's interval began, the bytes may take no less time than
    /// the limit allows. Ahead of it, the next Throttle sleeps until the
    /// budget has caught up; on or behind it, no sleep is asked (one that
    /// NextReadSize asked for is cancelled). An unused budget is kept for at
    /// most kBudgetCredit, so a stall is not followed by a burst; a sleep
    /// lasts at most kLongestBudgetSleep. A new limit begins a new interval.
    /// Worker thread only; does nothing while limiting is off.
    void Spend(int64_t bytes, platform::CoarseClock::time_point now);

    /// Sleeps the time NextReadSize or Spend asked for, when limiting is on. Returns
    /// true when WakeThrottle ended the sleep (or had already been called).
    bool Throttle() {
        return ThrottleWhile([] { return true; }, GetSleepTime());
    }

    /// Throttle for a sleep whose reason can pass before its time is out:
    /// every `recheckMs` it asks `reasonHolds()` and ends the sleep once that
    /// is false.
    template <class ReasonHolds>
    bool ThrottleWhile(ReasonHolds reasonHolds, int32_t recheckMs) {
        int32_t left = GetSleepTime();
        if (!enabled_.load(std::memory_order_relaxed) || left <= 0) return false;
        bool woken = false;
        while (left > 0 && !woken && reasonHolds()) {
            const int32_t slice = std::min(left, std::max(recheckMs, 1));
            woken = throttleEvent_.Wait(slice);
            left -= slice;
        }
        SetSleepTime(0);
        return woken;
    }

    /// Ends a running Throttle sleep at once, and every later one: a worker
    /// that is asked to stop must not sleep on.
    void WakeThrottle() { throttleEvent_.Set(); }

    /// How far the bytes may fall behind the budget before the interval is
    /// moved up, so that at most this much time's worth may come at once.
    static constexpr std::chrono::milliseconds kBudgetCredit{250};
    /// The longest sleep one Spend asks for. A read that brought many seconds'
    /// worth (a tiny limit, such as the backlog rule's) still gets the worker
    /// back within a second, to see a new limit or a cleared backlog; the
    /// budget keeps the rest owed.
    static constexpr std::chrono::milliseconds kLongestBudgetSleep{1000};

private:
    std::atomic<double> limit_{0.0};
    std::atomic<bool> enabled_{false};
    std::atomic<int64_t> maxReadSize_{kDefaultMaxReadSize};
    std::atomic<int64_t> minReadSize_{kDefaultMinReadSize};
    // Carry and reference rate belong to the worker thread alone.
    double carry_ = 0.0;
    double referenceRate_ = 0.0;
    // The byte budget, worker thread only: when its interval began, for which
    // limit, and the bytes read since.
    platform::CoarseClock::time_point budgetStart_{};
    double budgetLimit_ = 0.0;
    int64_t budgetSpent_ = 0;
    std::atomic<int32_t> sleepTime_{0};
    platform::Event throttleEvent_;
};

}  // namespace downloader

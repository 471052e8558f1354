// A monotonic clock read from the kernel's last tick: a few nanoseconds a
// reading, at the cost of a resolution of one tick (1 to 10 ms).
#pragma once

#include <time.h>

#include <chrono>

namespace platform {

/// Meets the standard Clock requirements, so durations and time points mix
/// with std::chrono. For loops that read the clock every few nanoseconds of
/// work and only sum the differences: the sum of consecutive differences is
/// exact to one tick whatever the resolution.
struct CoarseClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CoarseClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec reading{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &reading);
        return time_point(std::chrono::seconds(reading.tv_sec) +
                          std::chrono::nanoseconds(reading.tv_nsec));
    }
};

}  // namespace platform

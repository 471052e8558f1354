// The one-line progress display of tessary-get: name, percentage, bytes,
// rate, time left, connections downloading and sources in use, cut to the terminal's width.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace tessaryget {

class CProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    /// A line redrawn at most once per `interval`; the rate is measured over
    /// the last `window`.
    explicit CProgressLine(std::chrono::milliseconds interval = std::chrono::milliseconds(250),
                           std::chrono::milliseconds window = std::chrono::seconds(3));

    /// True when a redraw is allowed at `now`; marks it as drawn.
    bool TakeTurn(Clock::time_point now);

    /// Records a sample and gives the line for it, at most `width` columns
    /// (0: no limit): the least needed fields go first, then the name is
    /// shortened. `total` of 0 or less means the size is unknown (no
    /// percentage, no time left); rate and time left wait for a second sample.
    /// More than one source in use adds "N sources", the least needed field.
    std::string Update(const std::string& name, int64_t downloaded, int64_t total,
                       int32_t connections, Clock::time_point now, size_t width = 0,
                       int32_t sources = 1);

private:
    struct Sample {
        Clock::time_point time;
        int64_t downloaded;
    };

    std::optional<double> Rate() const;

    const Clock::duration interval_;
    const Clock::duration window_;
    Clock::time_point lastDrawn_{};
    bool drawn_ = false;
    std::deque<Sample> samples_;
};

}  // namespace tessaryget

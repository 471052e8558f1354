// One progress line for all the downloads of a run that go on at once
// (-j above 1): how many run, their bytes, rate and time left together.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "apps/get/ProgressLine.h"

namespace tessaryget {

class CRunProgress {
public:
    /// Records the figures of download `id`; the line to draw when a redraw
    /// is due, at most `width` columns. Called from the downloads' threads.
    std::optional<std::string> Report(const void* id, int64_t downloaded, int64_t total,
                                      int32_t connections, CProgressLine::Clock::time_point now,
                                      size_t width);
    /// Download `id` ended: its bytes stay in the count, it no longer runs.
    void Finish(const void* id);

private:
    struct Figures {
        int64_t downloaded = 0;
        int64_t total = 0;
        int32_t connections = 0;
    };

    std::mutex mutex_;
    std::map<const void*, Figures> running_;
    int64_t finishedBytes_ = 0;
    CProgressLine line_;
};

}  // namespace tessaryget

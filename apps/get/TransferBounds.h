// The bounds a download of tessary-get must keep (--max-time, --speed-limit
// with --speed-time, --max-filesize): a server that trickles its answer
// passes every receive time-out, so only the whole can be bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace downloader {
class CConfig;
}

namespace tessaryget {

struct GetOptions;

/// The size the server announces for `url` (one probe); -1 when it names
/// none or cannot be asked (the download then reports why).
int64_t AnnouncedSize(const std::string& url, const std::map<std::wstring, std::wstring>& headers,
                      const std::shared_ptr<downloader::CConfig>& config);

class CTransferBounds {
public:
    using Clock = std::chrono::steady_clock;

    /// The bounds of `options`, counted from `start`.
    CTransferBounds(const GetOptions& options, Clock::time_point start);

    /// When --max-time runs out; Clock::time_point::max() without it.
    Clock::time_point Deadline() const { return deadline_; }

    /// Why the download must end at `now`, having `received` bytes of a file
    /// of `total` bytes (negative: not known); empty while within its bounds.
    /// The rate is the average over a window of at least --speed-time: a
    /// window below --speed-limit ends the download, one above starts the next.
    std::string Breach(Clock::time_point now, int64_t received, int64_t total);

    /// The reason Breach gives once --max-time ran out.
    std::string OutOfTime() const;

private:
    Clock::time_point deadline_;
    int32_t maxTimeMs_;
    std::optional<double> speedLimitBytes_;
    std::chrono::milliseconds speedTime_;
    std::optional<int64_t> maxFileSize_;
    Clock::time_point windowStart_;
    int64_t windowBytes_ = -1;  // received at the window's start; -1: not yet sampled
};

}  // namespace tessaryget

// How producers hold back while a file writer falls behind: the one place
// where the queue thresholds and what each of them asks for are decided.
#pragma once

#include <cstdint>
#include <optional>

namespace downloader {

class CWriterBacklog {
public:
    /// Queued requests from which producers are held back.
    static constexpr int32_t kMild = 7680;
    static constexpr int32_t kHeavy = 10240;
    static constexpr int32_t kSevere = 12800;

    /// Whether `queued` requests call for holding producers back.
    static constexpr bool IsBehind(int32_t queued) { return queued >= kMild; }

    /// How long a producer handing in a request waits for room when `queued`
    /// requests are queued.
    static constexpr long WaitMs(int32_t queued) {
        if (queued < kMild) return 0;
        if (queued < kHeavy) return queued / 500;
        if (queued < kSevere) return queued / 50;
        return queued / 10;
    }

    /// The speed limit a worker takes on itself while `queued` requests are
    /// queued; none below kMild, where its configured limit applies.
    static constexpr std::optional<double> WorkerLimit(int32_t queued) {
        if (queued < kMild) return std::nullopt;
        if (queued < kHeavy) return 8.0;
        if (queued < kSevere) return 2.0;
        return 0.1;
    }
};

}  // namespace downloader

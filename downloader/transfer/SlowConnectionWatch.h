// Compares the receive rates of one download's connections and has a
// connection replaced that lags far behind the best one or stalls while the
// others deliver: a new connection often takes another path.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CoarseClock.h"

namespace downloader {

/// A worker whose connections the watch follows.
class IReplaceableConnection {
public:
    /// Closes the connection of receive pass `pass`, so that the worker opens
    /// another from where it stands; does nothing once that pass has ended.
    /// Called on another worker's thread, under the watch's lock.
    virtual void Replace(uint64_t pass) = 0;

protected:
    ~IReplaceableConnection() = default;
};

/// One per download start, shared by its workers. A stalled connection
/// cannot report (its read blocks), so every sample of any connection also
/// looks at how long the others have been silent.
class CSlowConnectionWatch {
public:
    using Clock = platform::CoarseClock;

    /// Slow: below this share of the best connection's rate...
    static constexpr double kSlowShare = 0.25;
    /// ... in this many consecutive samples of its own.
    static constexpr int kSlowSamples = 3;
    /// Stalled: no sample for this long while another connection delivers.
    static constexpr std::chrono::seconds kStall{3};
    /// A best connection below this rate, bytes per second, is slow itself:
    /// then the server is, and a new connection would be no faster.
    static constexpr double kSlowestBest = 64.0 * 1024;
    /// Replacements of one worker's connections in one download at most.
    static constexpr int kMostReplacements = 3;

    /// A receive pass of `connection`, fetching segment `segment`, has begun.
    void Begin(IReplaceableConnection& connection, uint64_t pass, int32_t segment,
               Clock::time_point now);
    /// The pass of `connection` has ended.
    void End(const IReplaceableConnection& connection);
    /// The pass of `connection` received `rate` bytes per second since its
    /// last sample. Replaces it when it has been slow for long enough, and
    /// any other connection that has been silent too long.
    void Sample(const IReplaceableConnection& connection, double rate, Clock::time_point now);

private:
    struct Followed {
        IReplaceableConnection* connection;
        uint64_t pass;
        int32_t segment;
        double rate = 0.0;
        bool sampled = false;
        int slowSamples = 0;
        Clock::time_point lastSample;
    };

    /// The best rate among connections that delivered recently; under the lock.
    double BestRate(Clock::time_point now) const;
    /// Replaces the connection of `passes_[index]` unless it had its share of
    /// replacements; true when it did. Under the lock.
    bool Replace(std::size_t index, const std::string& how, double best);

    std::mutex lock_;
    std::vector<Followed> passes_;
    std::map<const IReplaceableConnection*, int> replacements_;
};

}  // namespace downloader

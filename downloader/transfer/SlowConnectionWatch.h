// Compares the receive rates of one download's connections and has a
// connection replaced that lags far behind the best one or stalls while the
// others deliver: a new connection often takes another path.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/CoarseClock.h"

namespace downloader {

/// A worker whose connections the watch follows.
class IReplaceableConnection {
public:
    /// Closes the connection of receive pass `pass`, so that the worker opens
    /// another from where it stands; does nothing once that pass has ended.
    /// Called on the thread that feeds the watch (the task's loop).
    virtual void Replace(uint64_t pass) = 0;
    /// When the worker last received a byte, over all its passes; the
    /// clock's epoch before its first. Any thread.
    virtual platform::CoarseClock::time_point LastReceived() const = 0;

protected:
    ~IReplaceableConnection() = default;
};

/// One per download start, fed by the task's loop with what the workers
/// report of their passes (one thread: no lock). A stalled connection
/// cannot report (its read blocks), so its silence is seen from outside: by
/// Look, called every kLookInterval, which reads each worker's last byte.
class CSlowConnectionWatch {
public:
    using Clock = platform::CoarseClock;

    /// Slow: below this share of the best connection's rate...
    static constexpr double kSlowShare = 0.25;
    /// ... in this many consecutive samples of its own.
    static constexpr int kSlowSamples = 3;
    /// Stalled: no byte for this long...
    static constexpr std::chrono::seconds kStall{3};
    /// ... while another connection delivered at least this long after its
    /// last byte: the server still sends, only not on this connection. The
    /// margin keeps a pause of the whole server, which silences every
    /// connection within moments of each other, from counting.
    static constexpr std::chrono::milliseconds kDeliveredSince{250};
    /// How often Look should be called.
    static constexpr std::chrono::milliseconds kLookInterval{500};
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
    /// last sample. Replaces it when it has been slow for long enough.
    void Sample(const IReplaceableConnection& connection, double rate, Clock::time_point now);
    /// Replaces each connection that has been stalled for kStall, even when
    /// every other connection has finished meanwhile.
    void Look(Clock::time_point now);

private:
    struct Followed {
        IReplaceableConnection* connection;
        uint64_t pass;
        int32_t segment;
        double rate = 0.0;
        bool sampled = false;
        int slowSamples = 0;
        Clock::time_point lastSample;
        Clock::time_point begin;
    };

    /// The best rate among connections that delivered recently.
    double BestRate(Clock::time_point now) const;
    /// Notes the last byte of every followed connection.
    void NoteDeliveries();
    /// Whether `followed` has stalled while others deliver.
    bool Stalled(const Followed& followed, Clock::time_point now) const;
    /// Replaces the connection of `passes_[index]` unless it had its share of
    /// replacements, logging `why`; true when it did.
    bool Replace(std::size_t index, const std::string& why);

    std::vector<Followed> passes_;
    std::map<const IReplaceableConnection*, int> replacements_;
    Clock::time_point lastDelivery_{};  // of any connection; the epoch before any
};

}  // namespace downloader

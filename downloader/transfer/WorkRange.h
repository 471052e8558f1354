// The part of a segment one worker fetches. Its end may come down while the
// worker reads: another worker then takes over the rest of the range.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/CoarseClock.h"

namespace downloader {

class CFileSegmentInfo;

/// Positions are bytes into the segment. The worker reserves the bytes it is
/// about to read, a stretch at a time, and the task splits only past the
/// reserved bytes, under one lock: a split racing with a read can never leave
/// a byte to two workers or to none, and reads within a reservation take no
/// lock (at one byte a read, a lock each would cost more than the read).
class CWorkRange {
public:
    using Clock = platform::CoarseClock;
    /// A rate is told only once this many bytes were handed over: fewer say
    /// more of the request's round trip than of the connection.
    static constexpr int64_t kMeasured = 16 * 1024;

    /// The bytes from `begin` to `end` (-1: the segment's unknown end), of
    /// which those before `position` are already fetched. A range that
    /// `followsRecord` resumes an interrupted attempt from the segment's
    /// recorded progress, which it alone moves; any other from the bytes its
    /// worker handed to the writer. The bytes from `position` up to
    /// `storedUpTo` are on disk already (a failed worker's, above the record
    /// it had stepped back): they come again and must be the same.
    CWorkRange(int64_t begin, int64_t end, int64_t position, bool followsRecord,
               int64_t storedUpTo = 0);
    CWorkRange(const CWorkRange&) = delete;
    CWorkRange& operator=(const CWorkRange&) = delete;

    /// The whole of `segment`, as the plan gives it to its first worker.
    static std::shared_ptr<CWorkRange> WholeOf(const CFileSegmentInfo& segment);

    int64_t Begin() const { return begin_; }
    bool FollowsRecord() const { return followsRecord_; }
    int64_t StoredUpTo() const { return storedUpTo_; }
    /// Where the range ends now; -1 when unknown.
    int64_t End() const;

    /// What a reservation granted: reads may go up to `end`, which is where
    /// the range ends for good when `last`.
    struct Reservation {
        int64_t end;
        bool last;
    };
    /// Worker: reserves the bytes from `position` up to `bytes` further,
    /// within the range's end.
    Reservation Reserve(int64_t position, int64_t bytes);
    /// Worker: the bytes before `position` are with the writer as of `now`.
    void MarkHanded(int64_t position, Clock::time_point now = Clock::now());
    /// Where the bytes handed to the writer end (no earlier than the range's
    /// first position).
    int64_t Handed() const;

    /// Bytes per second handed over since the first hand-over, as of `now`;
    /// none before kMeasured bytes more.
    std::optional<double> Rate(Clock::time_point now) const;
    /// How long after the range was made its first bytes were handed over
    /// (a request's round trip, and the connect of a new connection); none
    /// before.
    std::optional<Clock::duration> FirstByteDelay() const;

    /// Task: the bytes nobody has reserved yet; 0 for an unknown end.
    int64_t Unreserved() const;
    /// Task: ends the range after `ownerShare` (0 to 1) of its unreserved
    /// bytes when the rest holds at least `smallest` bytes; returns where the
    /// rest begins (it ends at the old end).
    std::optional<int64_t> Split(int64_t smallest, double ownerShare = 0.5);
    /// Task, once the worker has left the range for good: ends it where its
    /// handed bytes end, so nothing more is split off it, and returns the
    /// end it had.
    int64_t Close();

private:
    mutable std::mutex lock_;
    const int64_t begin_;
    const bool followsRecord_;
    const int64_t storedUpTo_;
    const Clock::time_point made_;
    std::optional<Clock::time_point> firstHanded_;
    int64_t handedAtFirst_ = 0;  // where the first hand-over ended
    int64_t end_;
    int64_t reserved_;  // never below handed_
    int64_t handed_;
};

}  // namespace downloader

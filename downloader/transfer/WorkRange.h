// The part of a segment one worker fetches. Its end may come down while the
// worker reads: another worker then takes over the rest of the range.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace downloader {

class CFileSegmentInfo;

/// Positions are bytes into the segment. The worker claims the bytes it reads
/// before it hands them on, and the task splits only past the claimed bytes,
/// under one lock: a split racing with a read can never leave a byte to two
/// workers or to none.
class CWorkRange {
public:
    /// The bytes from `begin` to `end` (-1: the segment's unknown end), of
    /// which those before `position` are already fetched. A range that
    /// `followsRecord` resumes an interrupted attempt from the segment's
    /// recorded progress, which it alone moves; any other from the bytes its
    /// worker handed to the writer.
    CWorkRange(int64_t begin, int64_t end, int64_t position, bool followsRecord);
    CWorkRange(const CWorkRange&) = delete;
    CWorkRange& operator=(const CWorkRange&) = delete;

    /// The whole of `segment`, as the plan gives it to its first worker.
    static std::shared_ptr<CWorkRange> WholeOf(const CFileSegmentInfo& segment);

    int64_t Begin() const { return begin_; }
    bool FollowsRecord() const { return followsRecord_; }
    /// Where the range ends now; -1 when unknown.
    int64_t End() const;

    /// What a claim granted: the bytes before the end, and whether they reach it.
    struct Claim {
        int64_t count;
        bool reachesEnd;
    };
    /// Worker: claims of `count` bytes read at `position` those before the end.
    Claim ClaimRead(int64_t position, int64_t count);
    /// Worker: the bytes before `position` are with the writer.
    void MarkHanded(int64_t position);
    /// Where the bytes handed to the writer end (no earlier than the range's
    /// first position).
    int64_t Handed() const;

    /// Task: the bytes nobody has claimed yet; 0 for an unknown end.
    int64_t Unclaimed() const;
    /// Task: ends the range at the middle of its unclaimed bytes when each
    /// half holds at least `smallest` bytes; returns that middle, where the
    /// second half begins (it ends at the old end).
    std::optional<int64_t> Split(int64_t smallest);
    /// Task, once the worker has left the range for good: ends it where its
    /// handed bytes end, so nothing more is split off it, and returns the
    /// end it had.
    int64_t Close();

private:
    mutable std::mutex lock_;
    const int64_t begin_;
    const bool followsRecord_;
    int64_t end_;
    int64_t claimed_;  // never below handed_
    int64_t handed_;
};

}  // namespace downloader

// Who fetches which bytes of a segment-mode plan once its workers end their
// ranges at different times: a worker that is done helps the range with the
// most left, or takes over what a failed worker left.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "downloader/transfer/WorkRange.h"

namespace downloader {

class CFileSegmentInfo;

/// A range of a segment handed to a worker.
struct CAssignment {
    std::shared_ptr<CFileSegmentInfo> segment;
    std::shared_ptr<CWorkRange> range;
};

/// Decides on the task's loop. Every range it hands out stays known to it
/// until nothing of the range is left to split.
class CWorkSharing {
public:
    /// Shares of fewer than `smallestPiece` bytes are not worth a connection.
    /// Nor is help that would end the range less than this much sooner: the
    /// owner's connection is cut at the split, and what it had on its way
    /// is fetched again.
    static constexpr std::chrono::milliseconds kLeastGain{250};
    explicit CWorkSharing(int64_t smallestPiece);

    /// The plan's first range of `segment`: all of it, following its record.
    CAssignment Whole(const std::shared_ptr<CFileSegmentInfo>& segment);
    /// Work for a worker that is done (`done`: the range it finished, which
    /// tells its rate and how long its first bytes took; null when none):
    /// what a failed worker left, else a share of the unreserved bytes of
    /// the range that would end last. The shares make owner and helper end
    /// together, the helper's bytes coming a first-byte delay later (halves
    /// while a rate is unknown); none when the helper's share would be below
    /// the smallest piece.
    std::optional<CAssignment> Next(const CWorkRange* done, CWorkRange::Clock::time_point now);
    /// A worker leaves `assignment` for good: what it had left waits for the
    /// next call of Next. The rest begins where its handed bytes end or, for
    /// a range that follows its segment's record, where that record ends if
    /// it is lower. Returns where the rest begins.
    int64_t Leave(const CAssignment& assignment);

private:
    CAssignment HandOut(CAssignment assignment);

    const int64_t smallestPiece_;
    std::vector<CAssignment> handedOut_;
    std::deque<CAssignment> waiting_;
};

}  // namespace downloader

// Who fetches which bytes of a segment-mode plan once its workers end their
// ranges at different times: a worker that is done helps the range with the
// most left, or takes over what a failed worker left.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace downloader {

class CFileSegmentInfo;
class CWorkRange;

/// A range of a segment handed to a worker.
struct CAssignment {
    std::shared_ptr<CFileSegmentInfo> segment;
    std::shared_ptr<CWorkRange> range;
};

/// Decides under the task's lock. Every range it hands out stays known to it
/// until nothing of the range is left to split.
class CWorkSharing {
public:
    /// Halves of fewer than `smallestPiece` bytes are not worth a connection.
    explicit CWorkSharing(int64_t smallestPiece);

    /// The plan's first range of `segment`: all of it, following its record.
    CAssignment Whole(const std::shared_ptr<CFileSegmentInfo>& segment);
    /// Work for a worker that is done: what a failed worker left, else the
    /// second half of the unreserved bytes of the range that has the most;
    /// none when no range has twice the smallest piece left.
    std::optional<CAssignment> Next();
    /// A worker leaves `assignment` for good: the range ends where its handed
    /// bytes end, and what it had left waits for the next call of Next.
    void Leave(const CAssignment& assignment);

private:
    CAssignment HandOut(CAssignment assignment);

    const int64_t smallestPiece_;
    std::vector<CAssignment> handedOut_;
    std::deque<CAssignment> waiting_;
};

}  // namespace downloader

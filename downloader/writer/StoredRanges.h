// Completed writes that lie beyond a gap in their segment. Writes may complete
// out of order; a segment's recorded progress may only cover bytes that are
// all on disk, so a completion ahead of a gap waits here until the gap fills.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace downloader {

class CFileSegmentInfo;

class StoredRanges {
public:
    StoredRanges();

    /// Records that [begin, end) of `segment` is on disk and advances the
    /// segment's progress over the stored bytes that now follow it without a
    /// gap. Bytes below the progress are already counted and change nothing.
    void Add(const std::shared_ptr<CFileSegmentInfo>& segment, int64_t begin, int64_t end);

    /// Ranges waiting for a gap before them to fill.
    std::size_t GetHeldCount() const { return held_.size(); }

private:
    struct Range {
        const CFileSegmentInfo* key;
        int64_t begin;
        int64_t end;
        std::shared_ptr<CFileSegmentInfo> segment;
    };

    static int64_t Position(const CFileSegmentInfo& segment);
    static int64_t Extend(CFileSegmentInfo& segment, int64_t position, int64_t end);

    std::vector<Range> held_;  // ordered by segment, then begin
};

}  // namespace downloader

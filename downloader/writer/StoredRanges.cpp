/*
 * Turns writes that complete in any order into gap-free progress for each segment. Add either
 * holds a range that starts beyond the current position, or advances the segment and then absorbs
 * the held ranges it now reaches. There is no lock here, so callers must not run Add concurrently
 * on one object.
 */
#include "downloader/writer/StoredRanges.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "downloader/layout/FileSegmentInfo.h"

namespace downloader {
namespace {

// Enough for several full batches completing out of order without growing.
constexpr std::size_t kInitialCapacity = 1024;

struct RangeOrder {
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        // std::less gives a total order even for pointers to unrelated objects, which a plain <
        // does not guarantee.
        if (a.key != b.key) return std::less<const void*>()(a.key, b.key);
        return a.begin < b.begin;
    }
};

struct Key {
    const CFileSegmentInfo* key;
    int64_t begin;
};

}  // namespace

StoredRanges::StoredRanges() { held_.reserve(kInitialCapacity); }

int64_t StoredRanges::Position(const CFileSegmentInfo& segment) {
    const int64_t progress = segment.GetProgress();
    // Negative progress means nothing has been counted yet, so the position is the segment's
    // start.
    return progress < 0 ? segment.GetStart() : progress;
}

int64_t StoredRanges::Extend(CFileSegmentInfo& segment, int64_t position, int64_t end) {
    if (end <= position) return position;
    segment.Advance(end - position);  // a refused count (past the end) changes nothing
    return Position(segment);
}

void StoredRanges::Add(const std::shared_ptr<CFileSegmentInfo>& segment, int64_t begin,
                       int64_t end) {
    int64_t position = Position(*segment);
    if (begin > position) {
        // The shared pointer keeps the segment alive while its range waits, so the address used as
        // key cannot be reused by another segment.
        const Range range{segment.get(), begin, end, segment};
        held_.insert(std::upper_bound(held_.begin(), held_.end(), range, RangeOrder()), range);
        return;
    }
    position = Extend(*segment, position, end);
    const auto first =
        std::lower_bound(held_.begin(), held_.end(),
                         Key{segment.get(), std::numeric_limits<int64_t>::min()}, RangeOrder());
    auto last = first;
    // With the position at 0 and [100, 200) held, adding [0, 100) moves it to 100, and the held
    // range then takes it to 200. Ranges that overlap add only their uncounted bytes.
    for (; last != held_.end() && last->key == segment.get() && last->begin <= position; ++last) {
        position = Extend(*segment, position, last->end);
    }
    held_.erase(first, last);
}

}  // namespace downloader

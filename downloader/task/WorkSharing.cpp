#include "downloader/task/WorkSharing.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/transfer/WorkRange.h"

namespace downloader {
namespace {

// The share of `left` bytes its owner keeps so that owner and helper end
// together, the helper's bytes arriving `delay` seconds later: from
// x / ownerRate = delay + (left - x) / helperRate. One or more: the helper
// would end later than the owner alone.
double OwnerShare(double ownerRate, double helperRate, double delay, double left) {
    if (left <= 0) return 1.0;
    return ownerRate / (ownerRate + helperRate) * (1.0 + delay * helperRate / left);
}

}  // namespace

CWorkSharing::CWorkSharing(int64_t smallestPiece) : smallestPiece_(smallestPiece) {}

CAssignment CWorkSharing::Whole(const std::shared_ptr<CFileSegmentInfo>& segment) {
    return HandOut({segment, CWorkRange::WholeOf(*segment)});
}

std::optional<CAssignment> CWorkSharing::Next(const CWorkRange* done,
                                              CWorkRange::Clock::time_point now) {
    if (!waiting_.empty()) {
        CAssignment left = std::move(waiting_.front());
        waiting_.pop_front();
        return HandOut(std::move(left));
    }
    // Ranges with nothing unreserved can give nothing any more.
    std::erase_if(handedOut_, [](const CAssignment& a) { return a.range->Unreserved() == 0; });
    // Rates of 0 are unknown.
    const double helperRate = done ? done->Rate(now).value_or(0.0) : 0.0;
    // The range that would end last: its unreserved bytes at its own rate,
    // or at the helper's while its rate is unknown.
    const double assumed = helperRate > 0 ? helperRate : 1.0;
    const auto endsIn = [&](const CAssignment& a) {
        return static_cast<double>(a.range->Unreserved()) / a.range->Rate(now).value_or(assumed);
    };
    const auto last = std::max_element(
        handedOut_.begin(), handedOut_.end(),
        [&](const CAssignment& a, const CAssignment& b) { return endsIn(a) < endsIn(b); });
    if (last == handedOut_.end()) return std::nullopt;
    // Only the task's loop moves an end: the end read here stays.
    const int64_t end = last->range->End();
    const double ownerRate = last->range->Rate(now).value_or(0.0);
    double ownerShare = 0.5;
    int64_t smallest = smallestPiece_;
    if (ownerRate > 0 && helperRate > 0) {
        // What the helper takes, the owner no longer fetches: that is the gain.
        smallest = std::max(
            smallest,
            static_cast<int64_t>(ownerRate * std::chrono::duration<double>(kLeastGain).count()));
        // The helper's first byte comes after a request, perhaps on a new
        // connection: the longer first-byte delay of the two ranges says how long.
        const auto delay =
            std::max(done->FirstByteDelay().value_or(CWorkRange::Clock::duration{}),
                     last->range->FirstByteDelay().value_or(CWorkRange::Clock::duration{}));
        ownerShare = OwnerShare(ownerRate, helperRate, std::chrono::duration<double>(delay).count(),
                                static_cast<double>(last->range->Unreserved()));
    }
    const std::optional<int64_t> begin = last->range->Split(smallest, ownerShare);
    if (!begin) return std::nullopt;
    return HandOut({last->segment, std::make_shared<CWorkRange>(*begin, end, *begin, false)});
}

int64_t CWorkSharing::Leave(const CAssignment& assignment) {
    const int64_t end = assignment.range->Close();
    const int64_t handed = assignment.range->Handed();
    int64_t rest = handed;
    // A resumed attempt steps the record back to fetch the stored tail again:
    // bytes handed before it stay on disk but are recorded only when written
    // again, so the rest starts from the record, never past it.
    if (assignment.range->FollowsRecord()) rest = std::min(rest, assignment.segment->GetReceived());
    if (rest < end)
        waiting_.push_back(
            {assignment.segment, std::make_shared<CWorkRange>(rest, end, rest, false, handed)});
    return rest;
}

CAssignment CWorkSharing::HandOut(CAssignment assignment) {
    handedOut_.push_back(assignment);
    return assignment;
}

}  // namespace downloader

#include "downloader/task/WorkSharing.h"

#include <algorithm>
#include <utility>

#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/transfer/WorkRange.h"

namespace downloader {

CWorkSharing::CWorkSharing(int64_t smallestPiece) : smallestPiece_(smallestPiece) {}

CAssignment CWorkSharing::Whole(const std::shared_ptr<CFileSegmentInfo>& segment) {
    return HandOut({segment, CWorkRange::WholeOf(*segment)});
}

std::optional<CAssignment> CWorkSharing::Next(std::optional<double> helperRate,
                                              CWorkRange::Clock::time_point now) {
    if (!waiting_.empty()) {
        CAssignment left = std::move(waiting_.front());
        waiting_.pop_front();
        return HandOut(std::move(left));
    }
    // Ranges with nothing unreserved can give nothing any more.
    std::erase_if(handedOut_, [](const CAssignment& a) { return a.range->Unreserved() == 0; });
    // The range that would end last: its unreserved bytes at its own rate,
    // or at the helper's while its rate is unknown.
    const double assumed = helperRate.value_or(1.0);
    const auto endsIn = [&](const CAssignment& a) {
        return static_cast<double>(a.range->Unreserved()) / a.range->Rate(now).value_or(assumed);
    };
    const auto most = std::max_element(
        handedOut_.begin(), handedOut_.end(),
        [&](const CAssignment& a, const CAssignment& b) { return endsIn(a) < endsIn(b); });
    if (most == handedOut_.end()) return std::nullopt;
    // Only the task moves an end, under its lock: the end read here stays.
    const int64_t end = most->range->End();
    const std::optional<double> ownerRate = most->range->Rate(now);
    const double ownerShare = ownerRate && helperRate && *ownerRate + *helperRate > 0
                                  ? *ownerRate / (*ownerRate + *helperRate)
                                  : 0.5;
    const std::optional<int64_t> begin = most->range->Split(smallestPiece_, ownerShare);
    if (!begin) return std::nullopt;
    return HandOut({most->segment, std::make_shared<CWorkRange>(*begin, end, *begin, false)});
}

void CWorkSharing::Leave(const CAssignment& assignment) {
    const int64_t end = assignment.range->Close();
    const int64_t handed = assignment.range->Handed();
    if (handed >= end) return;
    waiting_.push_back(
        {assignment.segment, std::make_shared<CWorkRange>(handed, end, handed, false)});
}

CAssignment CWorkSharing::HandOut(CAssignment assignment) {
    handedOut_.push_back(assignment);
    return assignment;
}

}  // namespace downloader

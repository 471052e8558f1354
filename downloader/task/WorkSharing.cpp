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

std::optional<CAssignment> CWorkSharing::Next() {
    if (!waiting_.empty()) {
        CAssignment left = std::move(waiting_.front());
        waiting_.pop_front();
        return HandOut(std::move(left));
    }
    // Ranges with nothing unreserved can give nothing any more.
    std::erase_if(handedOut_, [](const CAssignment& a) { return a.range->Unreserved() == 0; });
    const auto most = std::max_element(handedOut_.begin(), handedOut_.end(),
                                       [](const CAssignment& a, const CAssignment& b) {
                                           return a.range->Unreserved() < b.range->Unreserved();
                                       });
    if (most == handedOut_.end()) return std::nullopt;
    // Only the task moves an end, under its lock: the end read here stays.
    const int64_t end = most->range->End();
    const std::optional<int64_t> middle = most->range->Split(smallestPiece_);
    if (!middle) return std::nullopt;
    return HandOut({most->segment, std::make_shared<CWorkRange>(*middle, end, *middle, false)});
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

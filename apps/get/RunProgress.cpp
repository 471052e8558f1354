/*
 * Merges the figures of several downloads into one progress line. Report replaces a download's
 * entry and, when a redraw is due, sums them all; Finish moves its bytes into a running total. One
 * mutex covers the map, that total and the line object, which has no lock of its own.
 */
#include "apps/get/RunProgress.h"

namespace tessaryget {

std::optional<std::string> CRunProgress::Report(const void* id, int64_t downloaded, int64_t total,
                                                int32_t connections,
                                                CProgressLine::Clock::time_point now,
                                                size_t width) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the turn is asked for, so a refused redraw still leaves fresh figures for the
    // next sum.
    running_[id] = {downloaded, total, connections};
    if (!line_.TakeTurn(now)) return std::nullopt;
    // Finished bytes count on both sides, so the percentage keeps them: 100 finished plus 50 of
    // 100 running gives 150 of 200.
    Figures sum{finishedBytes_, finishedBytes_, 0};
    for (const auto& [key, figures] : running_) {
        sum.downloaded += figures.downloaded;
        // One unknown size leaves the whole unknown.
        sum.total = sum.total < 0 || figures.total <= 0 ? -1 : sum.total + figures.total;
        sum.connections += figures.connections;
    }
    return line_.Update(std::to_string(running_.size()) + " running", sum.downloaded, sum.total,
                        sum.connections, now, width);
}

void CRunProgress::Finish(const void* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = running_.find(id);
    // An `id` that never reported, or is finished twice, changes nothing, so no bytes are counted
    // double.
    if (found == running_.end()) return;
    finishedBytes_ += found->second.downloaded;
    running_.erase(found);
}

}  // namespace tessaryget

#include "downloader/transfer/SlowConnectionWatch.h"

#include <algorithm>

#include "common/Log.h"

namespace downloader {
namespace {

std::string KiBPerSecond(double rate) {
    return std::to_string(static_cast<int64_t>(rate / 1024.0)) + " KiB/s";
}

}  // namespace

void CSlowConnectionWatch::Begin(IReplaceableConnection& connection, uint64_t pass, int32_t segment,
                                 Clock::time_point now) {
    // A pass that ended without saying so is forgotten.
    std::erase_if(passes_, [&](const Followed& f) { return f.connection == &connection; });
    // Silence counts from the pass's first read.
    passes_.push_back({&connection, pass, segment, 0.0, false, 0, now, now});
}

void CSlowConnectionWatch::End(const IReplaceableConnection& connection) {
    // What it delivered still shows that the server sends.
    lastDelivery_ = std::max(lastDelivery_, connection.LastReceived());
    std::erase_if(passes_, [&](const Followed& f) { return f.connection == &connection; });
}

void CSlowConnectionWatch::Sample(const IReplaceableConnection& connection, double rate,
                                  Clock::time_point now) {
    const auto sampled = std::find_if(passes_.begin(), passes_.end(), [&](const Followed& f) {
        return f.connection == &connection;
    });
    if (sampled == passes_.end()) return;  // replaced already
    sampled->rate = rate;
    sampled->sampled = true;
    sampled->lastSample = now;
    const double best = BestRate(now);
    // Alone, or all slow alike: nothing to compare with, nothing better to expect.
    if (passes_.size() < 2 || best < kSlowestBest) {
        sampled->slowSamples = 0;
        return;
    }
    sampled->slowSamples = rate < best * kSlowShare ? sampled->slowSamples + 1 : 0;
    if (sampled->slowSamples < kSlowSamples) return;
    const auto index = static_cast<std::size_t>(sampled - passes_.begin());
    // Its pass ends: later samples of a new pass begin afresh.
    if (Replace(index, KiBPerSecond(rate) + " against " + KiBPerSecond(best)))
        passes_.erase(sampled);
}

void CSlowConnectionWatch::Look(Clock::time_point now) {
    NoteDeliveries();
    std::vector<std::size_t> replaced;
    for (std::size_t i = 0; i < passes_.size(); ++i) {
        if (!Stalled(passes_[i], now)) continue;
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(
            now - std::max(passes_[i].begin, passes_[i].connection->LastReceived()));
        if (Replace(i, "nothing for " + std::to_string(silent.count()) + " s while others deliver"))
            replaced.push_back(i);
    }
    // Their passes end: a new pass is followed afresh.
    for (auto i = replaced.rbegin(); i != replaced.rend(); ++i)
        passes_.erase(passes_.begin() + static_cast<std::ptrdiff_t>(*i));
}

void CSlowConnectionWatch::NoteDeliveries() {
    for (const Followed& f : passes_)
        lastDelivery_ = std::max(lastDelivery_, f.connection->LastReceived());
}

bool CSlowConnectionWatch::Stalled(const Followed& followed, Clock::time_point now) const {
    // Silence counts from the pass's first read, across the worker's passes
    // from its last byte: a new connection of a stalled worker is measured
    // against what the others delivered since.
    const Clock::time_point lastByte = followed.connection->LastReceived();
    return now - std::max(followed.begin, lastByte) >= kStall &&
           lastDelivery_ - lastByte >= kDeliveredSince;
}

double CSlowConnectionWatch::BestRate(Clock::time_point now) const {
    double best = 0.0;
    for (const Followed& f : passes_) {
        if (f.sampled && now - f.lastSample < kStall) best = std::max(best, f.rate);
    }
    return best;
}

bool CSlowConnectionWatch::Replace(std::size_t index, const std::string& why) {
    Followed& followed = passes_[index];
    int& count = replacements_[followed.connection];
    if (count >= kMostReplacements) {
        followed.slowSamples = 0;
        return false;
    }
    ++count;
    common::Log(common::kLogWarning, "replacing slow connection of segment " +
                                         std::to_string(followed.segment) + ": " + why);
    followed.connection->Replace(followed.pass);
    return true;
}

}  // namespace downloader

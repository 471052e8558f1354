/*
 * Tracks how far a range is reserved, how far it is handed over and where it ends, all under one
 * lock. The worker calls Reserve before it reads and MarkHanded afterwards; the task may meanwhile
 * call Split, which lowers the end but never below what is reserved. Close finally pulls all three
 * positions together.
 */
#include "downloader/transfer/WorkRange.h"

#include <algorithm>

#include "downloader/layout/FileSegmentInfo.h"

namespace downloader {

using Guard = std::lock_guard<std::mutex>;

CWorkRange::CWorkRange(int64_t begin, int64_t end, int64_t position, bool followsRecord,
                       int64_t storedUpTo)
    : begin_(begin),
      followsRecord_(followsRecord),
      storedUpTo_(storedUpTo),
      made_(Clock::now()),
      end_(end),
      reserved_(position),
      handed_(position) {}

std::shared_ptr<CWorkRange> CWorkRange::WholeOf(const CFileSegmentInfo& segment) {
    // Turns the segment's bounds into a length, as positions here count from its start: 1000 to
    // 5000 gives 4000.
    const int64_t length = segment.GetEnd() < 0 ? -1 : segment.GetEnd() - segment.GetStart();
    return std::make_shared<CWorkRange>(0, length, segment.GetReceived(), true);
}

int64_t CWorkRange::End() const {
    Guard guard(lock_);
    return end_;
}

CWorkRange::Reservation CWorkRange::Reserve(int64_t position, int64_t bytes) {
    Guard guard(lock_);
    // Bytes reserved earlier stay reserved: an attempt may begin before them.
    int64_t end = std::max(reserved_, position + bytes);
    if (end_ >= 0) end = std::min(end, end_);
    reserved_ = std::max(reserved_, end);
    // With the end at 1000, reserving 256 bytes from 900 is cut to 1000 and is the last; Split
    // then finds nothing left to take. An unknown end of -1 never matches, so no reservation is
    // the last.
    return {end, end == end_};
}

void CWorkRange::MarkHanded(int64_t position, Clock::time_point now) {
    Guard guard(lock_);
    if (!firstHanded_ && position > handed_) {
        firstHanded_ = now;
        handedAtFirst_ = position;
    }
    handed_ = std::max(handed_, position);
    reserved_ = std::max(reserved_, handed_);
}

int64_t CWorkRange::Handed() const {
    Guard guard(lock_);
    return handed_;
}

int64_t CWorkRange::Unreserved() const {
    Guard guard(lock_);
    return end_ < 0 ? 0 : std::max<int64_t>(0, end_ - reserved_);
}

std::optional<double> CWorkRange::Rate(Clock::time_point now) const {
    Guard guard(lock_);
    if (!firstHanded_) return std::nullopt;
    // The first hand-over only starts the clock, so its bytes do not count: from 4096 to 20480 in
    // 2 seconds is 16384 bytes, just enough to measure, and gives 8192 a second.
    const int64_t handed = handed_ - handedAtFirst_;
    const double seconds = std::chrono::duration<double>(now - *firstHanded_).count();
    if (handed < kMeasured || seconds <= 0) return std::nullopt;
    return static_cast<double>(handed) / seconds;
}

std::optional<CWorkRange::Clock::duration> CWorkRange::FirstByteDelay() const {
    Guard guard(lock_);
    if (!firstHanded_) return std::nullopt;
    return *firstHanded_ - made_;
}

std::optional<int64_t> CWorkRange::Split(int64_t smallest, double ownerShare) {
    Guard guard(lock_);
    if (end_ < 0) return std::nullopt;
    const int64_t left = end_ - reserved_;
    const auto kept =
        static_cast<int64_t>(static_cast<double>(left) * std::clamp(ownerShare, 0.0, 1.0));
    // The minimum of 1 refuses an empty rest even when `smallest` is 0. With 300 reserved, the end
    // at 1000 and a share of 0.5, 350 bytes are kept and the rest begins at 650.
    if (left - kept < std::max<int64_t>(smallest, 1)) return std::nullopt;
    end_ = reserved_ + kept;
    return end_;
}

int64_t CWorkRange::Close() {
    Guard guard(lock_);
    const int64_t end = end_;
    end_ = handed_;
    reserved_ = handed_;
    return end;
}

}  // namespace downloader

// The handle through which the task, a worker and the writer see one segment:
// its start, end and progress positions, in either layout.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Result.h"

namespace downloader {

class CFilePart;
class CFileSegmentHeader;

/// One segment of a plan. In segment mode its three positions are the fields
/// of the segment's record in the mapped segment header file, so every
/// advance is at once in that file; in part mode the info owns them and
/// counts in part-file positions (the data starts after the 77-byte header).
///
/// The worker and the writer both read and move the progress position, so
/// every access to it is a 64-bit atomic operation (std::atomic_ref on the
/// record field, which the record layout keeps 8-byte aligned). Start and end
/// are fixed once the plan is made.
class CFileSegmentInfo {
public:
    /// Segment mode: `record` points at the segment's 24-byte record
    /// (start, end, progress) inside the owner's mapping; must be 8-byte aligned.
    CFileSegmentInfo(std::weak_ptr<CFileSegmentHeader> owner, int32_t index, int64_t* record);
    /// Part mode: no positions until AttachPart.
    CFileSegmentInfo(std::weak_ptr<CFileSegmentHeader> owner, int32_t index);

    CFileSegmentInfo(const CFileSegmentInfo&) = delete;
    CFileSegmentInfo& operator=(const CFileSegmentInfo&) = delete;

    /// Part mode: takes the part; start = 77, end = 77 + length, progress =
    /// the part file's present length (-1 when it cannot be read).
    void AttachPart(const std::shared_ptr<CFilePart>& part);

    /// Counts `count` received bytes as stored. Refuses (false, nothing
    /// changed) a negative count or one that would pass a known end (an end
    /// of -1 has none); a progress of -1 counts from the start. Called by the writer on completed
    /// writes.
    bool Advance(int64_t count);

    /// Bytes stored so far: 0 while the progress is -1, else progress - start.
    int64_t GetReceived() const;

    /// True while the owner's header file is mapped and the progress has
    /// reached the end; always false in part mode.
    bool IsComplete() const;

    /// The owner header's completion check (10608 when the owner is gone).
    common::CResult CheckCompletion() const;

    /// The owner header's range flag (false when the owner is gone).
    bool GetRangeFlag() const;

    /// Part mode: the part file; segment mode: the owner's segment data file.
    std::wstring GetFilePath() const;

    /// The owner's segment header file path, UTF-8 (empty when the owner is gone).
    std::string GetHeaderFilePath() const;

    /// Position of the segment's first byte in the file that receives it.
    int64_t GetStart() const { return Positions()[kStart]; }
    /// Position just past the segment's last byte.
    int64_t GetEnd() const { return Positions()[kEnd]; }
    /// Position where the next received byte goes; -1 while nothing arrived.
    int64_t GetProgress() const;
    /// Moves the progress position (a resuming worker steps it back; the
    /// planner resets it to -1).
    void SetProgress(int64_t value);

    /// Number of the segment within its header, from 0.
    int32_t GetIndex() const { return index_; }

    void SetPartBacked(const bool& value) { partBacked_ = value; }
    /// True in part mode.
    bool IsPartBacked() const { return partBacked_; }

    void SetHeaderLength(const int64_t& value) { headerLength_ = value; }
    /// Part mode: the part's header length (77); 0 in segment mode.
    int64_t GetHeaderLength() const { return headerLength_; }

    /// Part mode: the part; empty in segment mode.
    std::shared_ptr<CFilePart> GetPart() const { return part_; }
    /// Part mode: the part's total size; 0 in segment mode.
    int64_t GetTotalSize() const { return totalSize_; }
    /// Part mode: the part's offset in the target, which the workers add to
    /// the received count for their request ranges; 0 in segment mode.
    int64_t GetTargetOffset() const { return targetOffset_; }
    /// The header that made the info.
    std::weak_ptr<CFileSegmentHeader> GetOwner() const { return owner_; }

private:
    friend class CFileSegmentHeader;

    enum { kStart = 0, kEnd = 1, kProgress = 2 };

    /// Copies the positions out of the mapping into the info's own storage;
    /// the owner calls it right before it unmaps the header file, so an info
    /// that outlives the mapping never reads unmapped memory.
    void KeepPositions();

    std::atomic_ref<int64_t> Progress() const {
        return std::atomic_ref<int64_t>(Positions()[kProgress]);
    }

    alignas(std::atomic_ref<int64_t>::required_alignment) int64_t own_[3] = {0, 0, -1};
    int64_t* Positions() const { return positions_.load(std::memory_order_acquire); }

    // The record in the mapping, or own_ once the owner has let the mapping
    // go; switched while workers read it, hence atomic.
    std::atomic<int64_t*> positions_;
    int32_t index_;
    bool partBacked_ = false;
    std::shared_ptr<CFilePart> part_;
    int64_t totalSize_ = 0;
    int64_t targetOffset_ = 0;
    int64_t headerLength_ = 0;
    std::weak_ptr<CFileSegmentHeader> owner_;
};

}  // namespace downloader

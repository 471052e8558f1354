/*
 * Tracks the start, end and progress of one segment, either in a record of the mapped header file
 * or in the info's own array. positions_ names the storage in use, which lets KeepPositions switch
 * from the first to the second while others hold the info. Workers count stored bytes with
 * Advance; questions about the whole download go to the owning header through a weak pointer and
 * get a default answer once it is gone.
 */
#include "downloader/layout/FileSegmentInfo.h"

#include <cassert>
#include <cstring>
#include <filesystem>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FilePart.h"
#include "downloader/layout/FileSegmentHeader.h"

namespace downloader {

CFileSegmentInfo::CFileSegmentInfo(std::weak_ptr<CFileSegmentHeader> owner, int32_t index,
                                   int64_t* record)
    : positions_(record), index_(index), owner_(std::move(owner)) {
    // Progress is used through std::atomic_ref, which requires this alignment; the check vanishes
    // in builds with NDEBUG.
    assert(reinterpret_cast<uintptr_t>(record) % std::atomic_ref<int64_t>::required_alignment == 0);
}

CFileSegmentInfo::CFileSegmentInfo(std::weak_ptr<CFileSegmentHeader> owner, int32_t index)
    : positions_(own_), index_(index), owner_(std::move(owner)) {}

// Positions of a part count bytes of the part file, header included. With length 100 the start is
// 77 and the end 177; a file of 127 bytes gives progress 127, so 50 bytes received, and an
// unreadable size gives -1.
void CFileSegmentInfo::AttachPart(const std::shared_ptr<CFilePart>& part) {
    partBacked_ = true;
    part_ = part;
    std::error_code error;
    const auto fileSize = std::filesystem::file_size(common::ToUtf8(part->GetPath()), error);
    // Has to precede the use of Progress(), which writes to whatever storage positions_ names.
    positions_.store(own_, std::memory_order_release);
    own_[kStart] = part->GetHeaderLength();
    own_[kEnd] = part->GetHeaderLength() + part->GetLength();
    Progress().store(error ? -1 : static_cast<int64_t>(fileSize));
    totalSize_ = part->GetTotalSize();
    targetOffset_ = part->GetOffset();
    headerLength_ = part->GetHeaderLength();
}

// Adds all of count or nothing. In segment 100-200, a first count of 60 moves -1 to 160; another
// 60 would reach 220, so it returns false and 160 stays.
bool CFileSegmentInfo::Advance(int64_t count) {
    if (count < 0) return false;
    const int64_t start = GetStart();
    const int64_t end = GetEnd();
    // The cell is looked up once for the whole loop, so no writer may be active while
    // KeepPositions switches the storage.
    std::atomic_ref<int64_t> progress = Progress();
    int64_t current = progress.load();
    int64_t next;
    // A failed exchange loads the present value into current, so the next round recomputes the sum
    // and the bound from it and no other thread's count is lost.
    do {
        next = (current == -1 ? start : current) + count;
        // An end of -1 is an unknown size: the count is all there is to
        // know of the bytes stored, and the combine step cuts the file to it.
        if (end >= 0 && next > end) return false;
    } while (!progress.compare_exchange_weak(current, next));
    return true;
}

int64_t CFileSegmentInfo::GetReceived() const {
    const int64_t progress = GetProgress();
    return progress == -1 ? 0 : progress - GetStart();
}

// Part-backed segments always answer false here, and so does a segment whose header has been
// closed, even with every byte stored.
bool CFileSegmentInfo::IsComplete() const {
    if (partBacked_ || GetProgress() != GetEnd()) return false;
    // Asked before every read: the owner's shared count, which every worker
    // of the task touches, is taken only once the positions say complete.
    const auto owner = owner_.lock();
    return owner && owner->IsMapped();
}

// The answer covers all segments of the owner, not just this one.
common::CResult CFileSegmentInfo::CheckCompletion() const {
    if (const auto owner = owner_.lock()) return owner->CheckCompletion();
    common::CResult result;
    result.AddItem(common::code::kNotComplete, L"Download not complete");
    return result;
}

bool CFileSegmentInfo::GetRangeFlag() const {
    const auto owner = owner_.lock();
    return owner && owner->GetRangeFlag();
}

std::wstring CFileSegmentInfo::GetFilePath() const {
    if (partBacked_) return part_ ? part_->GetPath() : std::wstring();
    const auto owner = owner_.lock();
    return owner ? owner->GetDataFilePath() : std::wstring();
}

std::string CFileSegmentInfo::GetHeaderFilePath() const {
    const auto owner = owner_.lock();
    return owner ? owner->GetHeaderFilePath() : std::string();
}

int64_t CFileSegmentInfo::GetProgress() const { return Progress().load(); }

// Stores the value without the bounds check that Advance makes.
void CFileSegmentInfo::SetProgress(int64_t value) { Progress().store(value); }

void CFileSegmentInfo::KeepPositions() {
    const int64_t* record = Positions();
    if (record == own_) return;
    own_[kStart] = record[kStart];
    own_[kEnd] = record[kEnd];
    // positions_ still names the mapped record here, so that memory must be present; the switch
    // comes last so that a reader of the new pointer finds the copies filled.
    std::atomic_ref<int64_t>(own_[kProgress]).store(Progress().load());
    positions_.store(own_, std::memory_order_release);
}

}  // namespace downloader

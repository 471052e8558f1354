#include "downloader/writer/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/OwnFile.h"
#include "downloader/writer/FileListener.h"
#include "platform/IoService.h"

namespace downloader {

CFile::CFile(const std::wstring& path) : path_(path) {}

CFile::~CFile() {
    if (fd_ >= 0) Close(true);
}

int32_t CFile::Open() {
    if (fd_ >= 0) Close(false);
    const std::string path = common::ToUtf8(path_);
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return common::code::kFileNotFound;
    // Never through a link: a link put in place of the file would have the
    // download write wherever it points.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return common::code::kSuccess;  // every write fails to start then
    // A file another user owns or may write (swapped in after the plan) would
    // take our bytes where they can read or change them.
    if (::fstat(fd_, &status) == 0) {
        if (const std::string reason = NotOursAlone(status); !reason.empty()) {
            common::Log(common::kLogError, "Not writing to " + path + ": " + reason);
            ::close(fd_);
            fd_ = -1;
            return common::code::kFileLocked;
        }
    }
    // The lock keeps a second writer (another task or process) off the file.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) return common::code::kFileLocked;
    }
    return common::code::kSuccess;
}

int32_t CFile::Write(int64_t offset, const char* buffer, int32_t length, CWriteContext context) {
    Piece piece{buffer, length, std::move(context)};
    return Write(offset, std::span<Piece>(&piece, 1));
}

int32_t CFile::Write(int64_t offset, std::span<Piece> pieces) {
    RunDueCompletions();
    const bool anyNegative = std::any_of(pieces.begin(), pieces.end(),
                                         [](const Piece& piece) { return piece.length < 0; });
    if (fd_ < 0 || pieces.empty() || anyNegative) {
        for (Piece& piece : pieces) piece.context.Reset();
        return common::code::kWriteFailed;
    }
    if (!service_) service_ = platform::IoService::ForThisThread();
    WriteRecord& record = TakeRecord();
    record.PrepareVector(fd_, offset);
    for (Piece& piece : pieces) {
        record.Append(piece.buffer, static_cast<uint32_t>(piece.length));
        record.contexts.push_back(std::move(piece.context));
        record.lengths.push_back(piece.length);
    }
    if (!service_->Start(record)) {
        Recycle(record);
        return common::code::kWriteFailed;
    }
    record.inFlight = true;
    ++inFlight_;
    piecesInFlight_ += pieces.size();
    ++started_;
    return common::code::kSuccess;
}

void CFile::RunDueCompletions() {
    while (inFlight_ > 0 && service_->Wait(allDone_, 0) == platform::WaitResult::kIoCompletion) {
    }
}

bool CFile::Close(bool abort) {
    if (abort) {
        if (service_ && fd_ >= 0) service_->Cancel(fd_);
        DropWritesInFlight();
    } else {
        while (inFlight_ > 0) service_->Wait(allDone_, -1);
    }
    if (fd_ < 0) return false;
    // Unlocked explicitly: the kernel may hold the file a moment longer after
    // io_uring writes, and the lock would go only with that last reference,
    // so a writer opened right after this one could find the file locked.
    ::flock(fd_, LOCK_UN);
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
}

CFile::WriteRecord& CFile::TakeRecord() {
    if (freeRecords_.empty()) {
        records_.push_back(std::make_unique<WriteRecord>(*this));
        return *records_.back();
    }
    WriteRecord* record = freeRecords_.back();
    freeRecords_.pop_back();
    return *record;
}

void CFile::Recycle(WriteRecord& record) {
    record.contexts.clear();
    record.lengths.clear();
    record.inFlight = false;
    freeRecords_.push_back(&record);
}

void CFile::WriteRecord::OnCompleted(int64_t result) { file_.OnRecordCompleted(*this, result); }

void CFile::OnRecordCompleted(WriteRecord& record, int64_t result) {
    // Taken out first: the record is free for reuse once recycled.
    completedContexts_.swap(record.contexts);
    completedLengths_.swap(record.lengths);
    const int64_t written = record.Written();
    Recycle(record);
    --inFlight_;
    piecesInFlight_ -= completedContexts_.size();
    int64_t pieceStart = 0;
    for (std::size_t i = 0; i < completedContexts_.size(); ++i) {
        const int32_t length = completedLengths_[i];
        // A piece counts as written only when all its bytes are; the first
        // piece the failure reached, and every one after it, report it.
        const int64_t own = std::clamp<int64_t>(written - pieceStart, 0, length);
        const int64_t pieceResult = own == length ? length : result < 0 ? result : own;
        if (listener_ != nullptr)
            listener_->OnWriteCompleted(completedContexts_[i], pieceResult, length);
        pieceStart += length;
    }
    completedContexts_.clear();
    completedLengths_.clear();
    if (inFlight_ == 0) allDone_.Set();
}

void CFile::DropWritesInFlight() {
    for (const auto& record : records_) {
        if (record->inFlight) Recycle(*record);
    }
    inFlight_ = 0;
    piecesInFlight_ = 0;
}

}  // namespace downloader

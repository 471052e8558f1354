#include "downloader/writer/BackgroundFlush.h"

#include <cerrno>
#include <cstring>

#include "common/Log.h"
#include "common/ThreadPool.h"
#include "downloader/layout/DiskSync.h"
#include "downloader/layout/FileSegmentHeader.h"

namespace downloader {

CBackgroundFlush::CBackgroundFlush(std::string path) : path_(std::move(path)) {}

CBackgroundFlush::~CBackgroundFlush() { WaitIdle(); }

bool CBackgroundFlush::Start(std::shared_ptr<CFileSegmentHeader> header) {
    return StartJob(Job::kFlush, std::move(header));
}

bool CBackgroundFlush::StartWritingOut() { return StartJob(Job::kWriteOut, nullptr); }

bool CBackgroundFlush::StartJob(Job job, std::shared_ptr<CFileSegmentHeader> header) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (job_ != Job::kNone) return false;
        job_ = job;
        header_ = std::move(header);
    }
    common::ThreadPool::ForShortJobs().Submit([this] { RunJob(); });
    return true;
}

bool CBackgroundFlush::IsRunning() const {
    std::lock_guard<std::mutex> guard(lock_);
    return job_ != Job::kNone;
}

void CBackgroundFlush::WaitIdle() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return job_ == Job::kNone; });
}

std::optional<std::string> CBackgroundFlush::GetFailure() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
}

void CBackgroundFlush::RunJob() {
    std::unique_lock<std::mutex> lock(lock_);
    const Job job = job_;
    const std::shared_ptr<CFileSegmentHeader> header = std::move(header_);
    lock.unlock();
    std::optional<std::string> failure;
    if (job == Job::kWriteOut) {
        // Only a head start for the disk: a failure here shows again, and
        // counts, at the flush.
        downloader::StartWritingOut(path_);
    } else if (!SyncFileData(path_)) {
        // Data first: a header on disk must never count bytes that are not.
        failure = std::string("Cannot flush the data to disk: ") + std::strerror(errno);
    } else if (header && !header->FlushRecords()) {
        common::Log(common::kLogError,
                    "Cannot flush the segment header file: " + std::string(std::strerror(errno)));
    }
    lock.lock();
    if (failure && !failure_) failure_ = std::move(failure);
    job_ = Job::kNone;
    // Notified under the lock: once it is released, the owner may go.
    changed_.notify_all();
}

}  // namespace downloader

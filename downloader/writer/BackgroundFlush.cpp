#include "downloader/writer/BackgroundFlush.h"

#include <cerrno>
#include <cstring>

#include "common/Log.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/writer/DiskSync.h"

namespace downloader {

CBackgroundFlush::CBackgroundFlush(std::string path) : path_(std::move(path)) {}

CBackgroundFlush::~CBackgroundFlush() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool CBackgroundFlush::Start(std::shared_ptr<CFileSegmentHeader> header) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (running_) return false;
        running_ = true;
        header_ = std::move(header);
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    changed_.notify_all();
    return true;
}

bool CBackgroundFlush::IsRunning() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

void CBackgroundFlush::WaitIdle() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return !running_; });
}

std::optional<std::string> CBackgroundFlush::GetFailure() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
}

void CBackgroundFlush::Run() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        // A flush that was started is done before the thread ends.
        changed_.wait(lock, [this] { return running_ || quit_; });
        if (!running_) return;
        const std::shared_ptr<CFileSegmentHeader> header = std::move(header_);
        lock.unlock();
        // Data first: a header on disk must never count bytes that are not.
        std::optional<std::string> failure;
        if (!SyncFileData(path_)) {
            failure = std::string("Cannot flush the data to disk: ") + std::strerror(errno);
        } else if (header && !header->FlushRecords()) {
            common::Log(common::kLogError, "Cannot flush the segment header file: " +
                                               std::string(std::strerror(errno)));
        }
        lock.lock();
        if (failure && !failure_) failure_ = std::move(failure);
        running_ = false;
        changed_.notify_all();
    }
}

}  // namespace downloader

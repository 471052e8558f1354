// Makes a file's written data durable, and then its segment header's
// progress, on a thread of the process's pool for short jobs (so the flushes
// of files that end together overlap, and no file starts a thread for its
// own): a flush takes as long as the disk needs,
// and the writer goes on writing meanwhile instead of letting its queue grow.
// Between flushes it can start the disk writing out what was written, so
// that neither the next flush nor the last one waits for all of it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace downloader {

class CFileSegmentHeader;

class CBackgroundFlush {
public:
    /// Flushes the file at `path` (UTF-8).
    explicit CBackgroundFlush(std::string path);
    /// Waits for a running job.
    ~CBackgroundFlush();
    CBackgroundFlush(const CBackgroundFlush&) = delete;
    CBackgroundFlush& operator=(const CBackgroundFlush&) = delete;

    /// Starts flushing the data written so far (fdatasync) and, once that is
    /// on disk, the records of `header` (may be null). False, starting
    /// nothing, while the last job still runs.
    bool Start(std::shared_ptr<CFileSegmentHeader> header);
    /// Starts the system writing out the data written so far, without
    /// making it durable. False, starting nothing, while the last job runs.
    bool StartWritingOut();
    /// Whether a job runs.
    bool IsRunning() const;
    /// Waits until no job runs.
    void WaitIdle();
    /// The text of the first failed data flush, if any.
    std::optional<std::string> GetFailure() const;

private:
    enum class Job { kNone, kWriteOut, kFlush };

    bool StartJob(Job job, std::shared_ptr<CFileSegmentHeader> header);
    /// Runs the job started, on a pool thread.
    void RunJob();

    const std::string path_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Job job_ = Job::kNone;  // the job started and not yet ended
    std::shared_ptr<CFileSegmentHeader> header_;
    std::optional<std::string> failure_;
};

}  // namespace downloader

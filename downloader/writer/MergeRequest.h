// One job for the merge service: the part files of a finished download to be
// joined into one output file, and the outcome its submitter waits for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Event.h"

namespace downloader {

class CFilePart;

class CMergeRequest {
public:
    using PartPtr = std::shared_ptr<CFilePart>;
    using PartList = std::vector<PartPtr>;

    /// The output path starts as the target path; the result starts at 0.
    CMergeRequest(int64_t taskId, const PartList& parts, const std::wstring& targetPath,
                  int32_t renameIfExists, int32_t partCount);
    virtual ~CMergeRequest() = default;
    CMergeRequest(const CMergeRequest&) = delete;
    CMergeRequest& operator=(const CMergeRequest&) = delete;

    /// Records the outcome of the merge and wakes the waiter. Only the first
    /// outcome of Complete, Stop and Pause counts; later ones change nothing,
    /// so a waiter that was woken by a stop never sees its result replaced.
    virtual void Complete(int32_t result);
    /// Marks the request cancelled and finishes it with 10605 (paused).
    virtual void Pause();
    /// Blocks without time-out until the outcome is known and returns it.
    virtual int32_t Wait();
    /// Marks the request cancelled and finishes it with 10602 (stopped).
    virtual void Stop();
    /// Whether Stop or Pause was called; a merge in progress checks this
    /// between chunks.
    virtual bool IsCancelled() const;

    /// The part files to join.
    const PartList& GetParts() const { return parts_; }
    const PartList& GetParts() { return parts_; }
    /// Puts the parts in ascending order of their offset in the target.
    void SortPartsByOffset();

    /// Non-zero: an existing file at the target path stays and the output gets
    /// a free numbered name. Zero: an existing target is replaced.
    void SetRenameIfExists(const int32_t& value) { renameIfExists_ = value; }
    int32_t GetRenameIfExists() const { return renameIfExists_; }
    int32_t GetRenameIfExists() { return renameIfExists_; }

    /// The path the submitter asked for.
    void SetTargetPath(const std::wstring& path) { targetPath_ = path; }
    std::wstring GetTargetPath() const { return targetPath_; }
    std::wstring GetTargetPath() { return targetPath_; }

    /// The path actually written; read it after Wait returned 0.
    void SetOutputPath(const std::wstring& path);
    std::wstring GetOutputPath() const;
    std::wstring GetOutputPath();

    /// The outcome; valid once Wait has returned.
    int32_t GetResult() const;
    int32_t GetResult();

    /// Id of the download task that owns the job.
    void SetTaskId(const int64_t& id) { taskId_ = id; }
    int64_t GetTaskId() const { return taskId_; }
    int64_t GetTaskId() { return taskId_; }

    /// Number of parts the submitter expects; a list of another length fails.
    void SetPartCount(const int32_t& count) { partCount_ = count; }
    int32_t GetPartCount() const { return partCount_; }
    int32_t GetPartCount() { return partCount_; }

private:
    void Finish(int32_t result, bool cancel);

    PartList parts_;
    int32_t renameIfExists_;
    std::wstring targetPath_;
    // The output path and the outcome are written by the merge thread or a
    // stopping thread while the waiter may read them.
    mutable std::mutex stateLock_;
    std::wstring outputPath_;
    int32_t result_ = 0;
    bool finished_ = false;
    // Manual reset: every Wait after the outcome returns at once.
    platform::Event done_{platform::Event::Reset::kManual};
    std::atomic<bool> cancelled_{false};
    int64_t taskId_;
    int32_t partCount_;
};

}  // namespace downloader

// What a download task tells its owner (the package controller, or the
// command-line downloader).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace common {
class CResult;
}

namespace downloader {

/// Calls come one at a time, in the task's order, on the task's loop thread:
/// an implementation may call into the task, and must not wait for another
/// call of the same task.
class IDownloadTaskListener {
public:
    /// The start the owner asked for has ended: `code` is 0 when the workers
    /// run, else the code of the failed step (the task's GetStartFailureText
    /// and GetStartFailureCause say more). Comes before any other call of
    /// that start.
    virtual void OnTaskStarted(int64_t taskId, int32_t code) = 0;
    /// The target file is complete under its final name.
    virtual void OnTaskComplete(int64_t taskId) = 0;
    /// The task failed (or a worker error that no worker index names).
    virtual void OnTaskError(int64_t taskId, std::shared_ptr<common::CResult> result) = 0;
    /// The task's overall state changed (worker states 0 to 5).
    virtual void OnTaskStateChange(int64_t taskId, int32_t state) = 0;
    virtual void OnWorkerComplete(int64_t taskId, int32_t workerIndex) = 0;
    virtual void OnWorkerError(int64_t taskId, int32_t workerIndex,
                               std::shared_ptr<common::CResult> result) = 0;
    virtual void OnWorkerStateChange(int64_t taskId, int32_t workerIndex, int32_t state) = 0;
    /// The server's file is another version than the one planned (or on disk):
    /// the task drops what it has of the old one and starts again; `result`
    /// says what changed. Owners that need not know keep this empty default.
    virtual void OnTaskRestart(int64_t /*taskId*/, std::shared_ptr<common::CResult> /*result*/) {}
    /// A source of the file (the address or a mirror) is not used, or no
    /// longer: `reason` says why. Owners that need not know keep this empty default.
    virtual void OnSourceDropped(int64_t /*taskId*/, const std::wstring& /*address*/,
                                 const std::wstring& /*reason*/) {}
    virtual ~IDownloadTaskListener() = default;
};

}  // namespace downloader

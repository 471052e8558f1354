// What tessary-get learns from its download task: whether and how it ended,
// and how many connections are downloading.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloader/task/DownloadTaskListener.h"
#include "downloader/transfer/State.h"
#include "platform/Event.h"

namespace tessaryget {

/// Called on the task's loop thread: it only records and signals, it never
/// waits.
class CGetListener : public downloader::IDownloadTaskListener {
public:
    enum class Outcome { kRunning, kComplete, kFailed };

    CGetListener();

    /// Readable once the task's start has ended (see StartCode).
    int StartedDescriptor() const { return started_.Descriptor(); }
    /// The start's code: 0 when the workers run, else the failed step's.
    int32_t StartCode() const { return startCode_.load(); }
    /// Readable once the task completed or failed.
    int EndDescriptor() const { return ended_.Descriptor(); }
    /// Readable once every byte has arrived (the task's state "completed"):
    /// the writer's end, the flush and the naming follow.
    int ReceivedDescriptor() const { return received_.Descriptor(); }
    /// kRunning until the task ends.
    Outcome GetOutcome();
    /// The last error the task or a worker reported (null when none).
    std::shared_ptr<common::CResult> GetLastError();
    /// The last error in words: its message (the code's description when it
    /// has none); a give-up after repeated failures names the failure that
    /// kept coming and how often. Empty when none was reported.
    std::string FailureText();
    /// What made the download give up after repeated failures: the cause of
    /// the last failed attempt (a time-out), else its code, and how many
    /// attempts the connection that gave up made in a row. None when the
    /// task did not end in a give-up.
    struct RepeatedFailure {
        int32_t code = 0;
        int32_t attempts = 0;
    };
    std::optional<RepeatedFailure> GiveUpCause();
    /// Workers that have reported a state: the download's connections.
    int32_t WorkerCount();
    /// Workers whose last reported state is "downloading".
    int32_t DownloadingCount();

    void OnTaskStarted(int64_t taskId, int32_t code) override;
    void OnTaskComplete(int64_t taskId) override;
    void OnTaskError(int64_t taskId, std::shared_ptr<common::CResult> result) override;
    void OnTaskStateChange(int64_t taskId, int32_t state) override;
    void OnWorkerComplete(int64_t taskId, int32_t workerIndex) override;
    void OnWorkerError(int64_t taskId, int32_t workerIndex,
                       std::shared_ptr<common::CResult> result) override;
    void OnWorkerStateChange(int64_t taskId, int32_t workerIndex, int32_t state) override;
    void OnTaskRestart(int64_t taskId, std::shared_ptr<common::CResult> result) override;
    void OnSourceDropped(int64_t taskId, const std::wstring& address,
                         const std::wstring& reason) override;
    /// Lines for the user since the last call ("the file on the server has
    /// changed; starting again").
    std::vector<std::string> TakeNotes();

private:
    void End(Outcome outcome);
    /// Keeps `result` as the last error and its text (under the lock);
    /// `worker` is the index of the worker that reported it, -1 for the task.
    void RecordError(int32_t worker, std::shared_ptr<common::CResult> result);

    std::mutex mutex_;
    Outcome outcome_ = Outcome::kRunning;
    /// A worker's failures since it last completed: the last one's message
    /// and code, how many in a row had that message, and all of them.
    struct FailureRun {
        std::wstring reason;
        int32_t count = 0;
        int32_t code = 0;
        int32_t attempts = 0;
    };

    std::shared_ptr<common::CResult> lastError_;
    std::string lastErrorText_;
    std::map<int32_t, downloader::WorkerState> workerStates_;
    std::map<int32_t, FailureRun> failures_;  ///< per worker index
    int32_t lastFailedWorker_ = -1;
    std::optional<RepeatedFailure> giveUpCause_;
    std::vector<std::string> notes_;
    platform::Event ended_{platform::Event::Reset::kManual};
    platform::Event received_{platform::Event::Reset::kManual};
    std::atomic<int32_t> startCode_{0};  // set before started_
    platform::Event started_{platform::Event::Reset::kManual};
};

}  // namespace tessaryget

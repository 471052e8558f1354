// A download task wired to a listener that records every report, for the
// task's end-to-end tests.
#pragma once

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/task/DownloadTask.h"
#include "downloader/task/DownloadTaskListener.h"

namespace tasktest {

/// Records the task's reports as text lines ("task complete", "worker 2
/// state Downloading", ...) and lets a test wait for the task's end.
class RecordingListener : public downloader::IDownloadTaskListener {
public:
    void OnTaskStarted(int64_t, int32_t code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        startCode_ = code;
        ended_.notify_all();
    }
    void OnTaskComplete(int64_t) override { Record("task complete", true); }
    void OnTaskError(int64_t, std::shared_ptr<common::CResult> result) override {
        Record("task error " + std::to_string(result->GetCode()) + " " +
                   common::ToUtf8(result->GetItem()->GetMessageText()),
               true);
    }
    void OnTaskStateChange(int64_t, int32_t state) override {
        const auto overall = static_cast<downloader::WorkerState>(state);
        Record("task state " + downloader::WorkerStateName(overall),
               overall == downloader::WorkerState::kFailed);
    }
    void OnWorkerComplete(int64_t, int32_t index) override {
        Record("worker " + std::to_string(index) + " complete", false);
    }
    void OnWorkerError(int64_t, int32_t index, std::shared_ptr<common::CResult> result) override {
        Record("worker " + std::to_string(index) + " error " + std::to_string(result->GetCode()),
               false);
    }
    void OnTaskRestart(int64_t, std::shared_ptr<common::CResult>) override {
        Record("task restart", false);
    }
    void OnSourceDropped(int64_t, const std::wstring& address,
                         const std::wstring& reason) override {
        Record("source " + common::ToUtf8(address) + " dropped: " + common::ToUtf8(reason), false);
    }
    void OnWorkerStateChange(int64_t, int32_t index, int32_t state) override {
        Record("worker " + std::to_string(index) + " state " +
                   downloader::WorkerStateName(static_cast<downloader::WorkerState>(state)),
               false);
    }

    /// Waits until the task completed, failed or reported an error; false
    /// when nothing ended it within a minute (a hang, not a slow run).
    bool WaitForEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_.wait_for(lock, std::chrono::seconds(60), [this] { return ended; });
    }
    /// Forgets the code of an earlier start, for a listener used again.
    void ExpectStart() {
        std::lock_guard<std::mutex> lock(mutex_);
        startCode_.reset();
    }
    /// The code of the task's start; kNoStart when none came within a
    /// minute (a hang, not a slow run).
    static constexpr int32_t kNoStart = INT32_MIN;
    int32_t WaitStarted() {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, std::chrono::seconds(60), [this] { return startCode_.has_value(); });
        return startCode_.value_or(kNoStart);
    }
    /// Waits until `line` was recorded; false when it was not within a minute.
    bool WaitFor(const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(events_.begin(), events_.end(), line) != events_.end();
        });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool Saw(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : events_) {
            if (e == line) return true;
        }
        return false;
    }

private:
    void Record(const std::string& line, bool ends) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(line);
        if (ends) ended = true;
        ended_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable ended_;
    bool ended = false;
    std::optional<int32_t> startCode_;
    std::vector<std::string> events_;
};

/// A configuration for fast local tests: quick retries.
inline std::shared_ptr<downloader::CConfig> LocalConfig(int connections) {
    auto config = std::make_shared<downloader::CConfig>();
    config->SetConnectionCount(connections);
    config->SetRetryCount(5);
    config->SetRetryInterval(10);
    config->SetConnectTimeout(5000);
    return config;
}

/// Starts `task`, which reports to `listener`, and waits for its start; the
/// start's code.
inline int32_t StartAndWait(downloader::CDownloadTask& task, RecordingListener& listener) {
    listener.ExpectStart();
    task.Start();
    return listener.WaitStarted();
}

/// A task for `url` into `folder` with `listener`, started; returns the
/// task and the start's code.
inline std::pair<std::unique_ptr<downloader::CDownloadTask>, int32_t> StartTask(
    const std::string& url, const std::string& folder,
    const std::shared_ptr<downloader::CConfig>& config, RecordingListener& listener,
    int64_t taskId = 0) {
    auto task = std::make_unique<downloader::CDownloadTask>(downloader::CDownloadTask::Parameters{
        common::FromUtf8(url), common::FromUtf8(folder), taskId, false});
    task->SetConfig(config);
    task->SetListener(&listener);
    const int32_t code = StartAndWait(*task, listener);
    return {std::move(task), code};
}

}  // namespace tasktest

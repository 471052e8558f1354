#include "apps/get/GetListener.h"

#include <utility>

#include "common/Log.h"
#include "common/Result.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/transfer/Progress.h"
#include "downloader/transfer/State.h"

namespace tessaryget {
namespace {

/// The cause the engine recorded beside the result's code (a time-out); the
/// code itself when none.
int32_t CauseOrCode(const common::CResult& result) {
    const int32_t cause = downloader::CauseOf(result);
    return cause != common::code::kSuccess ? cause : result.GetCode();
}

/// The decisive entry's message, or the code's description when it has none.
/// A time-out is one reason however the attempt met it (waiting for the
/// answer or for more of the body).
std::wstring ReasonOf(const common::CResult& result) {
    if (downloader::CauseOf(result) == common::code::kTimedOut)
        return common::code::Describe(common::code::kTimedOut);
    std::wstring message = result.GetItem()->GetMessageText();
    while (!message.empty() &&
           (message.back() == L' ' || message.back() == L'!' || message.back() == L'.'))
        message.pop_back();
    return message.empty() ? common::code::Describe(result.GetCode()) : message;
}

}  // namespace

CGetListener::CGetListener() = default;

CGetListener::Outcome CGetListener::GetOutcome() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
}

std::shared_ptr<common::CResult> CGetListener::GetLastError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

int32_t CGetListener::DownloadingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t count = 0;
    for (const auto& [index, state] : workerStates_)
        count += state == downloader::WorkerState::kDownloading;
    return count;
}

void CGetListener::OnTaskStarted(int64_t, int32_t code) {
    startCode_.store(code);
    started_.Set();
}

void CGetListener::OnTaskComplete(int64_t) { End(Outcome::kComplete); }

std::optional<CGetListener::RepeatedFailure> CGetListener::GiveUpCause() {
    std::lock_guard<std::mutex> lock(mutex_);
    return giveUpCause_;
}

std::string CGetListener::FailureText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastErrorText_;
}

int32_t CGetListener::WorkerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(workerStates_.size());
}

void CGetListener::OnTaskError(int64_t, std::shared_ptr<common::CResult> result) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordError(-1, std::move(result));
    }
    End(Outcome::kFailed);
}

void CGetListener::OnTaskStateChange(int64_t, int32_t state) {
    const auto overall = static_cast<downloader::WorkerState>(state);
    if (overall == downloader::WorkerState::kCompleted) received_.Set();
    // Failed or back to idle: the task has stopped its writers and cannot
    // finish any more.
    if (overall == downloader::WorkerState::kFailed || overall == downloader::WorkerState::kIdle)
        End(Outcome::kFailed);
}

void CGetListener::OnWorkerComplete(int64_t, int32_t workerIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase(workerIndex);  // its next range starts a new count
}

void CGetListener::OnWorkerError(int64_t, int32_t workerIndex,
                                 std::shared_ptr<common::CResult> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordError(workerIndex, std::move(result));
}

void CGetListener::OnWorkerStateChange(int64_t, int32_t workerIndex, int32_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    workerStates_[workerIndex] = static_cast<downloader::WorkerState>(state);
}

void CGetListener::OnTaskRestart(int64_t, std::shared_ptr<common::CResult>) {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back("the file on the server has changed; starting again");
}

void CGetListener::OnSourceDropped(int64_t, const std::wstring& address,
                                   const std::wstring& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back("source " + common::RedactAddress(common::ToUtf8(address)) +
                     " dropped: " + common::ToUtf8(reason));
}

std::vector<std::string> CGetListener::TakeNotes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(notes_, {});
}

void CGetListener::RecordError(int32_t worker, std::shared_ptr<common::CResult> result) {
    if (!result) return;
    const std::wstring reason = ReasonOf(*result);
    // A stopped worker's give-up reaches the task, not the worker: it stands
    // for the worker that failed last.
    const int32_t runOwner = worker == -1 ? lastFailedWorker_ : worker;
    const auto run = failures_.find(runOwner);
    if (result->GetCode() == common::code::kTooManyRetries && run != failures_.end()) {
        // The give-up itself says little: name what kept failing, counted on
        // the connection that gave up (its peers made their own attempts).
        const FailureRun& failed = run->second;
        lastErrorText_ = common::ToUtf8(failed.reason) + " (" + std::to_string(failed.count) +
                         (failed.count == 1 ? " time), " : " times), ") + common::ToUtf8(reason);
        giveUpCause_ = RepeatedFailure{failed.code, failed.attempts};
    } else {
        FailureRun& failed = failures_[worker];
        failed.count = failed.reason == reason ? failed.count + 1 : 1;
        failed.reason = reason;
        failed.code = CauseOrCode(*result);
        ++failed.attempts;
        lastFailedWorker_ = worker;
        lastErrorText_ = common::ToUtf8(reason);
    }
    lastError_ = std::move(result);
}

void CGetListener::End(Outcome outcome) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outcome_ != Outcome::kRunning) return;
        outcome_ = outcome;
    }
    ended_.Set();
}

}  // namespace tessaryget

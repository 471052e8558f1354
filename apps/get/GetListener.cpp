#include "apps/get/GetListener.h"

#include "downloader/transfer/State.h"

namespace tessaryget {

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
    for (const auto& [index, state] : workerStates_) count += state == downloader::kDownloading;
    return count;
}

void CGetListener::OnTaskComplete(int64_t) { End(Outcome::kComplete); }

void CGetListener::OnTaskError(int64_t, std::shared_ptr<common::CResult> result) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastError_ = std::move(result);
    }
    End(Outcome::kFailed);
}

void CGetListener::OnTaskStateChange(int64_t, int32_t state) {
    // Failed or back to idle: the task has stopped its writers and cannot
    // finish any more.
    if (state == downloader::kFailed || state == downloader::kIdle) End(Outcome::kFailed);
}

void CGetListener::OnWorkerComplete(int64_t, int32_t) {}

void CGetListener::OnWorkerError(int64_t, int32_t, std::shared_ptr<common::CResult> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = std::move(result);
}

void CGetListener::OnWorkerStateChange(int64_t, int32_t workerIndex, int32_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    workerStates_[workerIndex] = state;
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

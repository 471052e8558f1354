/*
 * Keeps two counts under one mutex, so tasks may end on different threads; before Begin both are 0
 * and IsAllDone is already true.
 */
#include "shell/DownloadState.h"

namespace tessary {

void CDownloadState::Begin(int32_t expected) {
    std::lock_guard<std::mutex> guard(lock_);
    expected_ = expected;
    ended_ = 0;
}

void CDownloadState::OneDone() {
    std::lock_guard<std::mutex> guard(lock_);
    ++ended_;
}

bool CDownloadState::IsAllDone() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_ >= expected_;
}

}  // namespace tessary

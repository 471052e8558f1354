// Counts the download tasks that have ended against the number expected.
#pragma once

#include <cstdint>
#include <mutex>

namespace tessary {

class CDownloadState {
public:
    /// Expects `expected` tasks; none has ended yet.
    void Begin(int32_t expected);
    /// One more task ended.
    void OneDone();
    /// Whether at least the expected number of tasks ended.
    bool IsAllDone() const;

private:
    mutable std::mutex lock_;
    int32_t expected_ = 0;
    int32_t ended_ = 0;
};

}  // namespace tessary

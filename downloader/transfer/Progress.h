// A worker's link back to its task for one range of a segment: the task
// information, the range, the downloaded count, and the four events the
// worker fires.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "downloader/model/Info.h"

namespace common {
class CResult;
}

namespace downloader {

class CDownloader;
struct CPassReport;
enum class WorkerState : int32_t;
class CWorkRange;

/// The cause recorded beside a failure's code as a further entry of its
/// result (common::code::kTimedOut); 0 when none.
int32_t CauseOf(const common::CResult& result);

/// Created by each Start of a worker. Fires the worker's events to the task's
/// listener on the worker thread; a throwing listener is logged and ignored.
class CProgress {
public:
    /// Copies the information and shares the range; downloaded 0; an empty
    /// result record.
    CProgress(const CInfo& info, std::shared_ptr<CWorkRange> range);
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;
    virtual ~CProgress() = default;

    /// Tells the task the worker's new state.
    void FireStateChangeEvent(CDownloader* worker, WorkerState state);
    /// Tells the task the worker's segment is complete.
    void FireCompleteEvent(CDownloader* worker);
    /// Tells the task an attempt failed with `code` (logged; the task gets the
    /// result record with `code` and `reason` added, the code's description
    /// when `reason` is empty).
    /// `cause`, when not 0, follows the code as a further entry (see
    /// common::code::kTimedOut): the code stays the result's.
    void FireErrorEvent(CDownloader* worker, int32_t code, const std::wstring& reason = {},
                        int32_t cause = 0);
    /// Tells the task the worker gave up after "forbidden" answers; the task
    /// gets the result record with `code`, the last refusing answer's code, added.
    void FireForbiddenEvent(CDownloader* worker, int32_t code);
    /// Tells the task a receive pass began, was sampled or ended.
    void FireReceivePass(CDownloader* worker, const CPassReport& report);

    /// The worker's copy of the task information.
    CInfo& GetInfo() { return info_; }
    const CInfo& GetInfo() const { return info_; }
    /// The range of the segment the worker fetches, shared with the task.
    const std::shared_ptr<CWorkRange>& GetRange() const { return range_; }
    /// Bytes of the range downloaded so far, as the worker counts them; the task sums them.
    void SetDownloaded(int64_t downloaded) {
        downloaded_.store(downloaded, std::memory_order_relaxed);
    }
    int64_t GetDownloaded() const { return downloaded_.load(std::memory_order_relaxed); }
    /// The record handed to the listener with error and forbidden events.
    std::shared_ptr<common::CResult> GetResult() const { return result_; }

private:
    CInfo info_;
    const std::shared_ptr<CWorkRange> range_;
    std::atomic<int64_t> downloaded_{0};
    std::shared_ptr<common::CResult> result_;
};

}  // namespace downloader

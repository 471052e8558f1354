// How a worker reports to the download task that owns it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/CoarseClock.h"

namespace common {
class CResult;
}

namespace downloader {

class CDownloader;
class IReplaceableConnection;
enum class WorkerState : int32_t;

/// A receive pass of a worker began, measured its rate, or ended: what the
/// task's slow-connection watch follows.
struct CPassReport {
    enum class Kind { kBegan, kRate, kEnded };

    Kind kind = Kind::kBegan;
    IReplaceableConnection* connection = nullptr;  ///< the worker; only its task calls it
    uint64_t pass = 0;
    int32_t segment = 0;
    double rate = 0.0;  ///< bytes per second since the last sample (kRate only)
    platform::CoarseClock::time_point at{};
};

/// Implemented by the download task. Every call runs on the worker's own
/// thread; the worker is passed so the task can find it in its list.
class IDownloadListener {
public:
    /// The worker's segment is complete. The result is not used.
    virtual int32_t OnComplete(CDownloader* worker) = 0;
    /// An attempt of the worker failed; the record is the worker's (empty) result.
    virtual void OnError(CDownloader* worker, std::shared_ptr<common::CResult> result) = 0;
    /// The worker moved to a new state.
    virtual void OnStateChange(CDownloader* worker, WorkerState state) = 0;
    /// The worker gave up after "forbidden" answers and waits for Restart, Abort or exit.
    virtual void OnForbidden(CDownloader* worker, std::shared_ptr<common::CResult> result) = 0;
    /// A receive pass began, was sampled or ended; only a worker told to
    /// report its passes (CDownloader::SetReportsPasses) calls it.
    virtual void OnReceivePass(CDownloader* /*worker*/, const CPassReport& /*report*/) {}

protected:
    ~IDownloadListener() = default;
};

}  // namespace downloader

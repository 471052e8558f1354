// The messages a download's loop thread receives, and the queue they wait in:
// workers and the owner post, only the loop takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "downloader/transfer/DownloadListener.h"
#include "downloader/transfer/State.h"

namespace common {
class CResult;
}

namespace platform {
class Event;
}

namespace downloader {

class CDownloader;
class CFileWriter;

/// One thing that happened to a download. The worker's own values that the
/// loop needs are taken when the worker posts, on its thread: by the time the
/// loop reads the message the worker may have been released.
struct CTaskMessage {
    enum class Kind {
        kStart,           ///< plan and start (the owner's Start)
        kWorkerState,     ///< a worker moved to `state`
        kRemoteChanged,   ///< a worker failed: the server's file is another version
        kWorkerComplete,  ///< a worker handed over its whole range
        kWorkerError,     ///< an attempt of a worker failed
        kWorkerRefused,   ///< a worker gave up on "forbidden" answers and waits
        kReceivePass,     ///< a worker's receive pass began, was sampled or ended
        kWriterSettled,   ///< a writer's thread ended: its file is closed
        kStop,            ///< stop every worker (the owner's StopWorkers)
        kQuit,            ///< the task is being destroyed: the loop ends
    };

    Kind kind = Kind::kStart;
    CDownloader* worker = nullptr;  ///< only compared, never called
    WorkerState state = WorkerState::kIdle;
    int32_t lastCode = 0;           ///< the worker's last pass code when it posted
    bool receivingStarted = false;  ///< whether the worker had ever received when it posted
    std::shared_ptr<common::CResult> result;
    CPassReport pass;                     ///< kReceivePass
    const CFileWriter* writer = nullptr;  ///< kWriterSettled; only compared, never called
    /// Set by the loop once a kStop is done; the owner waits on it.
    std::shared_ptr<platform::Event> done;

    /// Whether a worker posted it.
    bool FromWorker() const { return worker != nullptr; }
};

/// A lock, a queue and a condition variable. Post never blocks on the loop.
class CTaskMailbox {
public:
    /// Queues `message` and wakes the loop.
    void Post(CTaskMessage message);
    /// The oldest message; waits for one at most `wait`. Empty on time-out.
    std::optional<CTaskMessage> Take(std::chrono::milliseconds wait);
    /// The oldest message that a worker posted, leaving the others queued;
    /// empty when none waits. Never blocks.
    std::optional<CTaskMessage> TakeFromWorker();
    /// The oldest message of `kind`, leaving the others queued; waits for
    /// one at most `wait`. Empty on time-out.
    std::optional<CTaskMessage> TakeOf(CTaskMessage::Kind kind, std::chrono::milliseconds wait);

private:
    std::optional<CTaskMessage> TakeFirst(std::chrono::milliseconds wait,
                                          const std::function<bool(const CTaskMessage&)>& wanted);

    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<CTaskMessage> queue_;  // guarded by lock_
};

}  // namespace downloader

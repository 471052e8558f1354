// One connection of the download engine: a thread that fetches one segment,
// retries failed attempts and reports to its task. Knows no protocol.
#pragma once

#include <Poco/Runnable.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/PooledJob.h"
#include "common/Result.h"
#include "downloader/protocol/ExchangeFailure.h"
#include "downloader/transfer/SpeedControlImpl.h"
#include "downloader/transfer/State.h"

namespace downloader {

class CFileSegmentInfo;
class CFileWriter;
class CInfo;
class CProgress;
class CWorkRange;

/// A worker. The task attaches a writer (which starts the thread), starts it
/// with a segment and talks to the running thread only through the request
/// queue of its state. Subclasses supply one receive pass (DownloadImpl) and
/// the protocol's login and logout.
///
/// Destruction: the most derived class's destructor must call
/// ShutdownThread() first, so that the thread has ended before any member
/// it uses is destroyed.
class CDownloader : public Poco::Runnable, public CSpeedControlImpl {
public:
    CDownloader();
    CDownloader(const CDownloader&) = delete;
    CDownloader& operator=(const CDownloader&) = delete;
    /// Ends the thread if a subclass has not done so, then releases everything.
    ~CDownloader() override;

    /// The thread body: waits for requests and runs Download for each start.
    void run() override;
    /// Stores the writer, starts the thread (a thread of the process's pool
    /// for long jobs, kept for the next worker after this one) and returns
    /// once it waits for requests. A second Attach is logged and ignored.
    virtual void Attach(std::shared_ptr<CFileWriter> writer);
    /// Queues a start for `range` of the segment of `info` (copied), by
    /// default the whole segment; ignored unless the thread runs.
    virtual void Start(const CInfo* info, std::shared_ptr<CWorkRange> range = nullptr);
    /// Queues a start for another range once the current one is done; the
    /// worker counts as connecting at once, so it is never seen done between.
    void StartNext(const CInfo& info, std::shared_ptr<CWorkRange> range);
    /// Queues a stop and wakes a throttle sleep.
    virtual void Stop();
    /// Starts the current segment again with a fresh retry count (after state 4).
    virtual void Restart();
    /// Queues an abort when the worker waits in state 4; does nothing otherwise.
    virtual void Abort();

    /// True while the worker is downloading (state 1); the speed controller shares its limit among
    /// these.
    bool IsActive() const override;

    /// The progress of the current segment (empty before the first Start).
    std::shared_ptr<CProgress> GetProgress() const;
    /// The worker's state and request queue.
    std::shared_ptr<CState> GetState() const { return state_; }
    /// The last measured receive rate in KiB/s times 1.1; 0 between passes.
    double GetSpeed() const { return speed_.load(std::memory_order_relaxed); }
    /// Code of the last receive pass (0 until one ran).
    int32_t GetLastCode() const { return lastCode_.load(std::memory_order_relaxed); }
    /// Whether a receive pass has ever begun.
    bool IsReceivingStarted() const { return receivingStarted_.load(std::memory_order_relaxed); }
    /// How long destruction waits for the thread to take its exit request
    /// before it breaks the connection (default 10000 ms).
    void SetExitWait(long milliseconds) { exitWaitMs_ = milliseconds; }
    /// Whether the worker reports its receive passes to its listener
    /// (OnReceivePass), for a task that compares its connections; set before
    /// the thread starts. Off: connections are never replaced.
    void SetReportsPasses(bool reports) { reportsPasses_ = reports; }

protected:
    /// The retry loop: attempts until success, a non-retryable failure, a
    /// request, or RetryCount failed attempts. Runs on the worker thread.
    virtual common::CResult Download();
    /// One receive pass of the segment.
    virtual common::CResult DownloadImpl() = 0;
    /// Prepares one attempt (connects, logs in or sends the request). May set
    /// the state to 2 when the segment turns out to be complete already.
    virtual common::CResult LoginImpl() = 0;
    /// Ends an attempt that succeeded; its result is dropped.
    virtual common::CResult LogoutImpl() = 0;
    /// Checks that the task information names an address and a usable segment.
    virtual common::CResult Validate();
    /// The wait the server asked for with its last refusal ("Retry-After"),
    /// in milliseconds; 0 when it named none.
    virtual int32_t ServerRetryWaitMs() const { return 0; }
    /// Records what a failure of this attempt calls for, where it is found
    /// (ask again, wait for a free slot); the retry loop reads it for the
    /// attempt's code. A failure noted nowhere ends the worker.
    void NoteFailure(const CExchangeFailure& failure) { noted_ = failure; }
    /// Called on the destroying thread when the worker thread has not taken
    /// its exit request in time (blocked in a network call): shut the
    /// connection down so that the blocked call returns. Must be safe while
    /// the worker thread uses the connection.
    virtual void BreakConnection() = 0;

    /// Remote position of the segment's first byte: the part's offset in the
    /// target for a part-backed segment, else the segment's start.
    static int64_t GetRemoteBase(const CFileSegmentInfo& segment);
    /// The segment's planned length (end - start); negative when unknown.
    static int64_t GetLength(const CFileSegmentInfo& segment);

    /// Asks the thread to exit, breaks the connection when it does not
    /// answer within the exit wait, and joins it. Idempotent.
    void ShutdownThread();
    /// Sets the receive rate reported by GetSpeed.
    void SetSpeed(double speed) { speed_.store(speed, std::memory_order_relaxed); }
    /// The writer that takes the received buffers.
    const std::shared_ptr<CFileWriter>& GetWriter() const { return writer_; }
    /// Whether receive passes go to the listener (SetReportsPasses).
    bool ReportsPasses() const { return reportsPasses_; }

private:
    bool RetryPeep(common::CResult& result, CProgress& progress, int32_t retryInterval);
    void ChangeState(CProgress& progress, WorkerState state);
    void JoinThread(bool mayBreakConnection);
    /// Ends the retries: state 4 with the forbidden event carrying
    /// `refusalCode` when a refusing answer came, else state 5.
    common::CResult GiveUp(CProgress& progress, int32_t refusalCode);
    /// The wait after an attempt that failed with `failure`: the configured
    /// one; after a connection-limit refusal at least the server's own (up to
    /// kMaxServerRetryWaitMs) or kConnectionLimitWaitMs.
    int32_t RetryWait(int32_t retryInterval, const std::optional<CExchangeFailure>& failure) const;
    /// The failure noted for the attempt that ended with `failedCode`.
    std::optional<CExchangeFailure> NotedFailure(int32_t failedCode) const;
    common::CResult Fail(CProgress& progress, const common::CResult& result, int32_t code);
    /// Whether the thread stays after a download for the next range the task
    /// may give it (helping is on for a segment-mode plan).
    bool StaysForMoreWork() const;

    mutable std::mutex progressLock_;  // Start may run on another thread than a reader
    std::shared_ptr<CProgress> progress_;
    const std::shared_ptr<CState> state_;
    std::atomic<bool> threadStarted_{false};
    common::CPooledJob job_;  // run() on a thread of the process's pool
    std::atomic<double> speed_{0.0};
    int32_t retryCounter_ = 0;
    std::optional<CExchangeFailure> noted_;  // worker thread only: this attempt's failure
    bool forbiddenOutcome_ = false;  // worker thread only: the last Download ended in state 4
    std::atomic<int32_t> lastCode_{0};
    std::atomic<bool> receivingStarted_{false};
    std::shared_ptr<CFileWriter> writer_;
    bool reportsPasses_ = false;
    long exitWaitMs_ = CState::kExitWaitMs;
    std::once_flag shutdownOnce_;
};

}  // namespace downloader

// The receive loop shared by every protocol: reads the stream the protocol
// opens and hands the bytes to the file writer in pooled write requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>

#include "downloader/transfer/Downloader.h"
#include "downloader/transfer/ResumeOverlap.h"
#include "downloader/transfer/SlowConnectionWatch.h"
#include "downloader/transfer/SocketBreaker.h"
#include "platform/CoarseClock.h"
#include "platform/RecursiveLock.h"

namespace downloader {

class CFileSegmentInfo;
class CWriteRequest;

/// A worker whose receive pass is protocol-neutral. Subclasses open and close
/// the stream (and log in and out in LoginImpl / LogoutImpl of CDownloader).
/// A pass fetches the worker's range of its segment; the slow-connection
/// watch, when set, may have a pass's connection replaced.
class CGeneralDownloader : public CDownloader, public IReplaceableConnection {
public:
    CGeneralDownloader();
    ~CGeneralDownloader() override;

    /// Stores the speed controller's share, also as the configured limit.
    void SetLimit(double limit) override;
    /// Stores the speed controller's switch, also as the configured switch.
    void SetEnabled(bool enabled) override;
    /// The switch the speed controller last set (not the backlog's own).
    bool IsEnabled() const override;

    /// Whether the worker has lowered its own limit because the writer is behind.
    bool IsBacklogThrottled() const;

    /// Ends pass `pass` when it still receives: its connection is interrupted
    /// and the next attempt, not counted as a failed one, begins at once.
    void Replace(uint64_t pass) override;
    platform::CoarseClock::time_point LastReceived() const override {
        return platform::CoarseClock::time_point(
            platform::CoarseClock::duration(lastReceived_.load(std::memory_order_relaxed)));
    }

protected:
    /// One receive pass: opens the stream at the attempt's position, reads it
    /// into the writer until the segment is complete, the stream ends or
    /// breaks, or a request arrives.
    common::CResult DownloadImpl() override;

    /// Fills in `request` (segment, count bytes, not discarded, at `offset`)
    /// and hands it to the writer; returns the writer's queued count.
    virtual int32_t WriteData(const std::shared_ptr<CWriteRequest>& request,
                              const std::shared_ptr<CFileSegmentInfo>& segment, int32_t& count,
                              int64_t& offset);
    /// Opens the stream of the resource from `offset` (the remote position of
    /// the first byte wanted). Adds its outcome to `result` (a negative code
    /// ends the pass) and, on success, points `stream` at the body. The
    /// stream stays owned by the subclass until CloseStream.
    virtual void OpenStream(common::CResult& result, std::istream*& stream, int64_t& offset) = 0;
    /// Ends the pass's connection; called after every pass that opened a stream.
    virtual void CloseStream() = 0;
    /// Whether a stream that has ended reached the end its protocol announced;
    /// a pass of unknown length counts only such an end as complete.
    virtual bool IsStreamWhole() const { return true; }
    /// Whether the stream that stopped giving bytes did so because none came
    /// within the connection's time-out (rather than a close or a reset).
    virtual bool StreamTimedOut() const { return false; }
    /// Lowers the worker's own limit while the writer holds `queued` requests
    /// or more (CWriterBacklog::WorkerLimit); restores the configured limit below. True while
    /// lowered.
    virtual bool AdjustForBacklog(int32_t queued);

    /// Shuts down the socket registered with GetSocketBreaker().
    void BreakConnection() override;
    /// Shuts down the connection the pass reads, leaving the worker free to
    /// open another (a replacement); any thread.
    virtual void InterruptConnection();
    /// Where subclasses register the socket their blocking calls read.
    CSocketBreaker& GetSocketBreaker() { return socketBreaker_; }

    /// Decides, once per attempt and before anything is requested, where this
    /// attempt's stream starts (bytes into the segment). A range that follows
    /// the segment's record steps the segment's progress back to it: 1000
    /// bytes before the recorded progress when the stream can start midway
    /// (`resumable`), else the segment's first byte; the stored bytes fetched
    /// again are read first, and the pass compares the stream with them. Any
    /// other range goes on where its handed bytes end. The request and the
    /// receive pass both use this one position, so the bytes and their file
    /// offsets always agree.
    int64_t BeginAttempt(bool resumable);
    /// The position BeginAttempt decided for the current attempt.
    int64_t GetAttemptPosition() const { return attemptPosition_; }
    /// Where the range ended when BeginAttempt ran (bytes into the segment),
    /// the end the request asks for; -1 when unknown.
    int64_t GetAttemptEnd() const { return attemptEnd_; }

private:
    class CPass;

    /// A pass begins reading its stream; returns its number (from 1), which
    /// a replacement names.
    uint64_t BeginReceiving();
    /// The pass stops reading; true when a replacement ended it.
    bool EndReceiving();
    /// Whether the pass's connection is being replaced.
    bool IsReplacing() const { return replacing_.load(std::memory_order_relaxed); }

    mutable platform::RecursiveLock lock_;  // guards the configured copies and their restore
    double configuredLimit_ = 0.0;
    bool configuredEnabled_ = false;
    std::atomic<bool> backlogThrottled_{false};
    CSocketBreaker socketBreaker_;
    int64_t attemptPosition_ = 0;  // worker thread only
    int64_t attemptEnd_ = -1;      // worker thread only
    CResumeOverlap overlap_;       // worker thread only
    std::mutex replaceLock_;       // the pass number and whether it receives
    uint64_t pass_ = 0;
    bool receiving_ = false;
    std::atomic<bool> replacing_{false};
    /// When the last byte arrived, in ticks of the coarse clock, for the watch.
    std::atomic<platform::CoarseClock::rep> lastReceived_{0};
};

}  // namespace downloader

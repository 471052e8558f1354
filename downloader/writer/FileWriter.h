// The writer thread of one target file. Producers hand in filled write
// requests; the thread collects them, writes them in batches in ascending
// offset order, and advances a segment's recorded progress only over bytes
// that are on disk. The thread is one of the process's pool for long jobs,
// so a run of many files does not start one per file.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/PooledJob.h"
#include "downloader/writer/BackgroundFlush.h"
#include "downloader/writer/File.h"
#include "downloader/writer/FileListener.h"
#include "downloader/writer/StoredRanges.h"

namespace platform {
class Event;
class IoService;
}  // namespace platform

namespace downloader {

class CFileSegmentInfo;
class CWriteRequest;
class IFileWriterListener;

class CFileWriter : public IFileListener {
public:
    static constexpr long kPartialBatchWaitMs = 10000;
    /// Requests in flight at most, in writes of their own or vectored ones;
    /// beyond it the thread first lets some complete, so a slow disk cannot
    /// pile up requests without bound.
    static constexpr std::size_t kMaxWritesInFlight = 1024;
    /// Stored bytes, or time with stored bytes, after which the writer starts
    /// making the data durable (fdatasync) and then the segment header's
    /// progress, in the background. After a power cut the header counts as
    /// stored at most what was written since the flush before the last one.
    static constexpr int64_t kFlushBytes = int64_t{64} << 20;
    static constexpr std::chrono::milliseconds kFlushInterval{5000};
    /// Stored bytes after which the writer, between flushes, starts the disk
    /// writing them out, so that no flush waits for a backlog of them.
    static constexpr int64_t kWriteOutBytes = int64_t{8} << 20;
    /// How often a writer with unflushed bytes looks whether a running flush
    /// has ended.
    static constexpr std::chrono::milliseconds kFlushRecheck{20};
    /// Requests of a batch that follow one another in the file go out as one
    /// vectored write of at most this many.
    static constexpr std::size_t kMaxPiecesPerWrite = 128;

    /// Opens the file at `path` (which must exist) and starts the writer
    /// thread (a pooled one; throws std::system_error when none can be had). A partial batch is
    /// written after `partialBatchWaitMs` without a new request. Throws Poco::Exception("File is
    /// locked", -1007) when another writer holds the file.
    CFileWriter(const std::wstring& path, int64_t fileSize,
                long partialBatchWaitMs = kPartialBatchWaitMs);
    /// Stops the thread (abandoning queued requests) when it still runs.
    ~CFileWriter() override;
    CFileWriter(const CFileWriter&) = delete;
    CFileWriter& operator=(const CFileWriter&) = delete;

    /// The thread's body.
    void run();

    /// Queues `request` unless its discard flag is set. Of the requests of
    /// one batch for one offset only the longest is written. Makes the caller wait a little when
    /// the writer is far behind. Returns the count queued since the last
    /// batch began. Throws std::runtime_error with the error's text once a
    /// write has failed.
    virtual int32_t Write(const std::shared_ptr<CWriteRequest>& request);
    /// The queue limit a producer asking for `limit` requests gets: never
    /// below the batch size, for which the thread waits before it writes.
    int32_t QueueLimitFor(int32_t limit) const { return std::max(limit, batchSize_); }
    /// Waits at most `most` until fewer than QueueLimitFor(`limit`) requests
    /// are queued, or the writer has failed or stops. True when there is
    /// room. Lets a producer hold its bytes back rather than queue them
    /// while the disk is behind.
    bool WaitForRoom(int32_t limit, std::chrono::milliseconds most);
    /// Asks the thread to write everything queued, wait for every write to
    /// complete, then end and set `doneEvent` (may be null).
    virtual void Finish(platform::Event* doneEvent);
    /// Asks the thread to end at once: queued requests are abandoned and
    /// writes in flight cancelled; `doneEvent` (may be null) is still set.
    virtual void Stop(platform::Event* doneEvent);
    /// Told when the thread ends; not owned.
    virtual void SetListener(IFileWriterListener* listener);
    /// The text of the first failed write, if any; complete once the thread
    /// has ended. A write can fail after the last request was handed in,
    /// where no producer hears of it, so the owner asks before naming the file.
    std::optional<std::string> GetFailure() const;
    /// Requests queued since the last batch began (an atomic read).
    virtual int32_t GetPendingCount() const { return queued_.load(std::memory_order_relaxed); }

    /// Number of queued requests that starts a batch: fileSize / 8192 / 100,
    /// within 1 to 640.
    static int32_t BatchSizeFor(int64_t fileSize);

    /// Advances the request's segment over what is on disk; records a failed
    /// or short write. Runs on the writer thread.
    void OnWriteCompleted(const CWriteContext& context, int64_t result, int32_t length) override;

    /// Number of queued requests that starts this writer's batch.
    int32_t GetBatchSize() const { return batchSize_; }

protected:
    /// Stops the thread when it still runs and joins it. A derived writer
    /// calls it in its destructor, before its own members go away.
    void EndThread();

private:
    enum Command : int32_t { kStopCommand = 1, kFinishCommand = 2 };
    enum class Decision { kEnd, kWriteLastBatch, kWriteBatch, kKeepCollecting };

    /// A queued request with its arrival number, so that of two requests for
    /// one offset with the same length the first wins.
    struct Queued {
        int64_t offset;
        int32_t length;
        uint64_t arrival;
        std::shared_ptr<CWriteRequest> request;
    };

    Decision Decide();
    void WriteBatch();
    /// Starts the collected run of adjacent requests as one write; false,
    /// dropping the run, when a stop command came first.
    bool StartRun();
    /// Starts a background flush of the data and then the header once
    /// kFlushBytes or kFlushInterval have passed since the last one began,
    /// or else a write-out once kWriteOutBytes have been stored since the
    /// last job, unless that one still runs; takes up a failed flush's failure.
    void FlushWhenDue();
    /// Waits out a running flush and takes up its failure.
    void EndFlushes();
    bool StopCommanded();
    void RecordFailure(const std::string& text);
    void RunLoop();

    std::vector<Queued> pending_;
    std::vector<Queued> writing_;
    std::vector<CFile::Piece> run_;  // writer thread only
    int64_t runOffset_ = 0;
    int64_t runEnd_ = 0;
    std::deque<int32_t> commands_;
    common::CPooledJob thread_;
    std::atomic<IFileWriterListener*> listener_{nullptr};
    std::unique_ptr<CFile> file_;
    std::atomic<platform::Event*> doneEvent_{nullptr};
    std::mutex queueLock_;
    std::mutex commandLock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> abort_{false};
    const int32_t batchSize_;
    const long partialBatchWaitMs_;
    std::atomic<int32_t> queued_{0};
    uint64_t arrivals_ = 0;  // guarded by queueLock_
    uint64_t swaps_ = 0;     // guarded by queueLock_; tells a waiting producer that room came
    std::unique_ptr<platform::Event> workEvent_;
    std::unique_ptr<platform::Event> neverSet_;  // for waits that only run completions
    std::shared_ptr<platform::IoService> io_;    // the writer thread's, set in run
    std::condition_variable room_;
    StoredRanges stored_;  // writer thread only
    // What the next flush covers. Atomic only because tests may hand in
    // completions from their own thread; the writer thread alone flushes.
    std::atomic<int64_t> unflushed_{0};
    int64_t flushedOrWrittenOut_ = 0;  // unflushed_ when the last job began
    std::chrono::steady_clock::time_point lastFlush_;
    CBackgroundFlush flush_;
    std::shared_ptr<CFileSegmentInfo> flushedSegment_;  // leads to the header to flush
    std::atomic<bool> failed_{false};
    std::string failure_;  // written once, before failed_ is set
};

}  // namespace downloader

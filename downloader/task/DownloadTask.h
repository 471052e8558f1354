// One download job: one address, one destination folder, one output file.
// Plans the job, runs one worker per segment and reacts to their events until
// the file is complete under its final name.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloader/task/ReportQueue.h"
#include "downloader/transfer/DownloadListener.h"
#include "downloader/writer/FileWriterListener.h"
#include "downloader/writer/FinalName.h"
#include "platform/RecursiveLock.h"
#include "platform/Ticker.h"

namespace downloader {

class CConfig;
class CDownloader;
class CDownloaderFactory;
class CFileManager;
class CFileSegmentHeader;
class CFileSegmentInfo;
class CFileWriter;
class CInfo;
class CSlowConnectionWatch;
class CSpeedController;
class CWorkSharing;
class IDownloadTaskListener;

/// The task owns no thread: Start and destruction run on the owner's thread,
/// the event operations on worker threads, all under one recursive lock. The
/// listener is called after that lock is released, one call at a time, in
/// the order the task decided them.
class CDownloadTask : public IDownloadListener, public IFileWriterListener {
public:
    using HeaderMap = std::map<std::wstring, std::wstring>;

    /// What a task is made from.
    struct Parameters {
        std::wstring address;
        std::wstring destination;  ///< must end with "/": the file name is appended as is
        int64_t taskId = 0;
        bool flag = false;
    };

    explicit CDownloadTask(Parameters parameters);
    /// Stops every worker and releases the plan, the writers and the workers.
    ~CDownloadTask() override;
    CDownloadTask(const CDownloadTask&) = delete;
    CDownloadTask& operator=(const CDownloadTask&) = delete;

    /// Replaces the configuration; call before Start.
    void SetConfig(const std::shared_ptr<CConfig>& config);
    /// The owner to report to (not owned, may be null); set before Start.
    void SetListener(IDownloadTaskListener* listener);
    /// Extra request headers for the probe and every worker; set before Start.
    void SetHeaders(const HeaderMap& headers);
    /// The system calls that give the file its final name (the system's by
    /// default); tests replace them to act as other file systems. Set before Start.
    void SetNamingCalls(NamingCalls calls);

    /// Plans the download, makes the writers and workers and starts them.
    /// 0 on success, else the code of the failed step. When the server's file
    /// turns out to be another version while the task runs, the task starts
    /// again from nothing once (OnTaskRestart), and fails the second time.
    int32_t Start();
    /// Why the last Start failed, in the words of the library that failed
    /// (the probe's "Connection refused"); empty when it gave none.
    std::wstring GetStartFailureText();
    /// Why the last Start failed, beside its code (common::code::kTimedOut,
    /// kHostUnknown); 0 when no cause was recorded.
    int32_t GetStartFailureCause();
    /// Bytes of the target file known to exist: 0 until the plan knows them.
    int64_t GetTotalSize();
    /// Bytes received so far (the total size once the task is complete).
    int64_t GetDownloadedSize();
    /// Bytes the plan found recorded by earlier runs, before any worker started.
    int64_t GetResumedSize();
    /// The probe's "Last-Modified" as the server sent it; empty when none.
    std::wstring GetLastModified();
    /// The probe's "ETag" as the server sent it; empty when none.
    std::wstring GetETag();
    /// Full path of the output file; its final name once the task is complete.
    std::wstring GetTargetPath();
    /// The address the workers fetch (the probe may have replaced the given one).
    std::wstring GetAddress();
    /// The task's overall state (0 to 5) from its workers' current states.
    int32_t GetState();
    /// Stops every worker and waits for their threads (and for a restart
    /// under way); the plan and writers stay.
    void StopWorkers();
    int64_t GetTaskId() const { return taskId_; }

    // Worker events (worker threads).
    int32_t OnComplete(CDownloader* worker) override;
    void OnError(CDownloader* worker, std::shared_ptr<common::CResult> result) override;
    void OnStateChange(CDownloader* worker, int32_t state) override;
    void OnForbidden(CDownloader* worker, std::shared_ptr<common::CResult> result) override;

    // Writer events (writer threads).
    void OnWriterExit() override {}

    /// The overall state rule: 1 if any worker downloads, else the first of
    /// 3, 5, 0, 4, 2 present; 0 without workers.
    static int32_t OverallState(const std::vector<int32_t>& states);

private:
    /// Queues a call to the listener, if there is one; under the lock.
    void Report(std::function<void(IDownloadTaskListener&)> call);
    /// Queues a state change of worker `index`, or of the task for -1.
    void ReportStateChange(int32_t index, int32_t state);
    /// Tells the listener of a worker's failed attempt or refusal.
    void ReportWorkerError(CDownloader* worker, const std::shared_ptr<common::CResult>& result);

    using WorkerPtr = std::shared_ptr<CDownloader>;
    /// A worker with the state it last reported; the position in the
    /// registry is the worker's index. A retired worker failed for good and
    /// another took over what it left: it no longer counts for the task.
    struct WorkerEntry {
        WorkerPtr worker;
        int32_t state;
        bool retired = false;
    };

    /// Start without stopping an earlier start; under the lock.
    int32_t StartPlan();
    int32_t Plan();
    /// The request headers of the workers: the task's, plus "If-Range" with
    /// the plan's validator, so a server with another version says so.
    HeaderMap WorkerHeaders() const;
    /// A worker met another version of the server's file: hands the workers'
    /// stop and the new start (or the failure, after one restart) to a
    /// thread of its own, since a worker cannot join itself. Under the lock.
    void ReactToRemoteChange();
    /// That thread's body.
    void RestartAfterRemoteChange(bool startAgain);
    void StopCurrentWorkers();
    int32_t CreateWriters();
    int32_t CreateWorkers(CDownloaderFactory& factory);
    int32_t StartWorkers();
    /// What a worker of `segment` is started with.
    CInfo WorkerInfo(const std::shared_ptr<CFileSegmentInfo>& segment);
    /// With helping on: a worker that is done takes more work, and what a
    /// worker that failed for good left goes to another. Under the lock.
    void ShareWork(int32_t index, int32_t state);
    /// Starts worker `index` on the next range to share, if any; true when
    /// it got one (it is then recorded as connecting).
    bool GiveWork(int32_t index);
    /// Hands what failed worker `index` left to a worker that is done, or
    /// has it wait for one still working; nothing when none is left, and the
    /// failure stands.
    void PassOnRemainder(int32_t index);
    /// The first worker other than `index` that is done with its range and
    /// waits for more; -1 when none.
    int32_t IdleWorker(int32_t index) const;
    /// Whether a worker other than `index` is still at work (downloading,
    /// connecting, or refused and waiting for a slot).
    bool OtherWorkerBusy(int32_t index) const;
    bool RefusedWorkerWaits() const;
    int32_t LiveOverallState();
    int32_t RecordedOverallState();
    int32_t IndexOf(CDownloader* worker) const;
    bool RestartFirstForbidden();
    /// Checks what the writers stored and combines the file, the combine
    /// outside `lock` (held on entry and on return).
    void CompleteTarget(int32_t index, std::unique_lock<platform::RecursiveLock>& lock);
    void ReportWorkerComplete(int32_t index);
    void ReportError(int32_t index, const std::shared_ptr<common::CResult>& result);
    /// What one settle of the writers works on; empty when the writers were
    /// settled already since the last Start.
    struct Settlement {
        std::vector<std::shared_ptr<CFileWriter>> writers;
        std::shared_ptr<CFileSegmentHeader> header;
        bool finish = false;
        bool claimed = false;
    };
    /// Claims the one settle of this start (under the lock); Finish the
    /// writers when `finish`, else Stop them.
    Settlement ClaimSettlement(bool finish);
    /// Finishes (or stops) every writer of `settlement`, waiting for each,
    /// then closes the segment header: nothing moves a segment's progress
    /// afterwards. Runs without the lock; events wait for its end.
    void Settle(const Settlement& settlement);
    /// The lock as an event takes it: once no settle or combine runs outside
    /// it, so events see the task as they did when those ran under the lock.
    std::unique_lock<platform::RecursiveLock> LockForEvent();
    /// Marks the settle or combine that ran outside the lock as ended.
    void EndFileWork();
    /// Takes the workers out of the registry (under the lock) so they can be
    /// stopped outside it.
    std::vector<WorkerPtr> TakeWorkers();
    static void StopAndRelease(std::vector<WorkerPtr> workers);

    platform::RecursiveLock lock_{4000};
    std::vector<WorkerEntry> workers_;  // creation order
    IDownloadTaskListener* listener_ = nullptr;
    std::shared_ptr<CConfig> config_;
    std::wstring targetPath_;
    std::wstring address_;
    const std::wstring requestedAddress_;  // the probe may replace address_
    std::wstring startFailure_;
    int32_t startFailureCause_ = 0;  // beside the start's code: common::code::kTimedOut, ...
    const std::wstring destination_;
    HeaderMap headers_;
    int64_t totalSize_ = 0;
    int64_t resumedSize_ = 0;
    const bool flag_;
    const int64_t taskId_;
    std::unique_ptr<CFileManager> fileManager_;
    int32_t overallState_ = 0;
    int32_t workerCount_ = 0;
    bool completed_ = false;
    bool writersSettled_ = false;  // since the last Start
    /// A settle of the writers or the combine runs outside the lock.
    bool fileWorkRunning_ = false;
    std::condition_variable_any fileWorkEnded_;
    int32_t freeSlots_ = 0;
    /// Connections the server refused for its connection limit in this start.
    int32_t refusedConnections_ = 0;
    std::shared_ptr<CSpeedController> speedController_;
    /// The helping of this start; empty when workers keep to their segments.
    std::unique_ptr<CWorkSharing> sharing_;
    /// Compares this start's connections; empty when none is replaced.
    std::shared_ptr<CSlowConnectionWatch> slowWatch_;
    /// Has the watch look for stalled connections while the workers run.
    std::unique_ptr<platform::CTicker> slowWatchLooks_;
    /// Bytes of ranges that workers finished before they moved on: the
    /// workers' progress no longer counts them.
    int64_t bankedBytes_ = 0;
    std::shared_ptr<CFileSegmentHeader> segmentHeader_;
    std::vector<std::shared_ptr<CFileWriter>> writers_;
    /// Restarts after a changed remote file since the owner's Start.
    int32_t restarts_ = 0;
    /// True from a worker's report of a changed remote file until the new
    /// start: the reports of the old plan's workers are dropped meanwhile.
    bool restarting_ = false;
    /// StopWorkers was called since the last Start: no restart begins.
    bool stopRequested_ = false;
    std::thread restartThread_;  // joined by StopWorkers and the destructor
    NamingCalls namingCalls_;
    CReportQueue reports_;
};

}  // namespace downloader

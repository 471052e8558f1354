// One download job: one address, one destination folder, one output file.
// Plans the job, runs one worker per segment and reacts to their events until
// the file is complete under its final name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/PooledJob.h"
#include "downloader/layout/RemoteVersion.h"
#include "downloader/task/MirrorProbes.h"
#include "downloader/task/TaskMailbox.h"
#include "downloader/transfer/DownloadListener.h"
#include "downloader/writer/FileWriterListener.h"
#include "downloader/writer/FinalName.h"
#include "platform/CoarseClock.h"

namespace downloader {

class CConfig;
class CDownloader;
class CDownloaderFactory;
class CFileManager;
class CFileSegmentHeader;
class CFileSegmentInfo;
class CFileWriter;
class CInfo;
class CProgress;
class CSlowConnectionWatch;
class CSpeedController;
class CState;
class CWorkSharing;
class IDownloadTaskListener;

/// Each task has one thread, its loop, that owns all of the task's state: it
/// plans, starts and stops the workers, shares their work, settles the
/// writers, names the file and calls the listener, one message at a time.
/// Workers and the owner only post messages (CTaskMailbox); the getters read
/// what the loop last published.
class CDownloadTask : public IDownloadListener, public IFileWriterListener {
public:
    using HeaderMap = std::map<std::wstring, std::wstring>;
    /// The clock of the slow-connection look; tests drive it.
    using Clock = platform::CoarseClock;

    /// What a task is made from.
    struct Parameters {
        std::wstring address;
        std::wstring destination;  ///< must end with "/": the file name is appended as is
        int64_t taskId = 0;
        bool flag = false;
    };

    /// Starts the task's loop thread.
    explicit CDownloadTask(Parameters parameters);
    /// Stops every worker, ends the loop and releases the plan, the writers
    /// and the workers. Waits for a start under way (its probe) to end.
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
    /// The clock the loop's slow-connection look reads (the coarse monotonic
    /// clock by default); set before Start.
    void SetClock(std::function<Clock::time_point()> clock);

    /// Has the loop plan the download, make the writers and workers and
    /// start them; returns at once. The listener's OnTaskStarted tells the
    /// outcome: 0 on success, else the code of the failed step. When the
    /// server's file turns out to be another version while the task runs,
    /// the task starts again from nothing once (OnTaskRestart), and fails the
    /// second time.
    void Start();
    /// Why the last start failed, in the words of the library that failed
    /// (the probe's "Connection refused"); empty when it gave none.
    std::wstring GetStartFailureText();
    /// Why the last start failed, beside its code (common::code::kTimedOut,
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
    /// The path the last start planned, before the file got its final name
    /// (which may be a numbered one).
    std::wstring GetPlannedPath();
    /// The address the workers fetch (the probe may have replaced the given one).
    std::wstring GetAddress();
    /// The task's overall state from its workers' current states.
    WorkerState GetState();

    /// What the owner reads of one source of the file.
    struct SourceReport {
        std::wstring address;
        int64_t bytes = 0;        ///< received from it so far
        std::wstring dropReason;  ///< why it is no longer used; empty while it is
    };
    /// The sources of the last start: the address first, then the mirrors
    /// (CConfig::GetMirrors) in the order given. Empty before a plan stands.
    std::vector<SourceReport> GetSources();

    /// Stops every worker and waits for their threads (and for a start or
    /// restart under way); the plan and writers stay. Every report of the
    /// stopped workers has reached the listener when it returns. May be
    /// called from a listener call.
    void StopWorkers();
    int64_t GetTaskId() const { return taskId_; }

    // Worker events (worker threads): each posts a message and returns.
    int32_t OnComplete(CDownloader* worker) override;
    void OnError(CDownloader* worker, std::shared_ptr<common::CResult> result) override;
    void OnStateChange(CDownloader* worker, WorkerState state) override;
    void OnForbidden(CDownloader* worker, std::shared_ptr<common::CResult> result) override;
    void OnReceivePass(CDownloader* worker, const CPassReport& report) override;

    // Writer events (writer threads): each posts a message and returns.
    void OnWriterExit(const CFileWriter& writer) override;

    /// The overall state rule: downloading if any worker downloads, else the
    /// first of connecting, failed, idle, forbidden, completed present; idle
    /// without workers.
    static WorkerState OverallState(const std::vector<WorkerState>& states);

private:
    using WorkerPtr = std::shared_ptr<CDownloader>;
    /// A source of the file (the address, or a mirror) as the loop keeps it.
    struct SourceEntry {
        std::wstring given;       ///< as configured (the address, or a mirror)
        CRemoteVersion version;   ///< the address that answered and its validators
        std::wstring dropReason;  ///< empty while the source is used
        int64_t bankedBytes = 0;  ///< of ranges its workers finished before moving on
    };
    /// A source as the getters read it.
    struct SourceSnapshot {
        std::wstring address;
        std::wstring dropReason;
        int64_t bankedBytes = 0;
        std::vector<std::shared_ptr<CProgress>> progress;  // of the workers on it
    };

    /// A worker with the state it last reported; the position in the
    /// registry is the worker's index. A retired worker failed for good and
    /// another took over what it left: it no longer counts for the task.
    struct WorkerEntry {
        WorkerPtr worker;
        WorkerState state;
        bool retired = false;
        size_t source = 0;  ///< index into sources_
    };
    /// What the getters read: published by the loop after each message. The
    /// workers' states and progress are shared with them and read live.
    struct Snapshot {
        std::vector<std::shared_ptr<CState>> states;  // of the workers not retired
        std::vector<std::shared_ptr<CProgress>> progress;
        int64_t bankedBytes = 0;
        int64_t totalSize = 0;
        int64_t resumedSize = 0;
        bool fileWorkRunning = false;  // a settle or the combine is under way
        std::wstring targetPath;
        std::wstring plannedPath;
        std::wstring address;
        std::wstring startFailure;
        int32_t startFailureCause = 0;
        std::wstring lastModified;
        std::wstring etag;
        std::vector<SourceSnapshot> sources;
    };

    /// Starts the loop's thread: the one place a thread is made for a task.
    void LaunchLoop();
    /// The loop: takes messages until kQuit, and looks for slow connections
    /// between them.
    void Run();
    void Handle(const CTaskMessage& message);
    /// Runs the look when it is due; returns how long the loop may wait.
    std::chrono::milliseconds LookIfDue();
    /// Copies what the getters read (under snapshotLock_).
    void Publish();

    /// Queues a call to the listener, if there is one. The calls go out when
    /// the message that made them has been handled, settle included: an
    /// owner told of the end may delete the file.
    void Report(std::function<void(IDownloadTaskListener&)> call);
    void DeliverReports();
    /// Queues a state change of worker `index`, or of the task for -1.
    void ReportStateChange(int32_t index, WorkerState state);
    void ReportWorkerComplete(int32_t index);
    void ReportError(int32_t index, const std::shared_ptr<common::CResult>& result);

    // Message handlers (loop thread).
    void HandleStart();
    void HandleWorkerState(const CTaskMessage& message);
    void HandleWorkerComplete(const CTaskMessage& message);
    void HandleWorkerError(const CTaskMessage& message);
    void HandleWorkerRefused(const CTaskMessage& message);
    /// Feeds the slow-connection watch, which may replace a connection.
    void HandleReceivePass(const CTaskMessage& message);
    /// Stops and joins every worker, then handles what they posted meanwhile.
    void HandleStop();

    int32_t StartPlan();
    int32_t Plan();
    /// The headers and configuration of requests to `address` (the address
    /// or a mirror): the credentials given for the address go to no other
    /// scheme, host or port.
    CSourceRequest SourceRequest(const std::wstring& address) const;
    /// Starts the probes of the mirrors, if any.
    void ProbeMirrors(CMirrorProbes& probes) const;
    /// Takes the address and the mirrors that agree with the plan as the
    /// sources of this start, dropping (and naming) those that do not.
    void AdoptSources(const std::vector<CMirrorAnswer>& answers);
    /// Stops using source `index` and says why (log and listener); false
    /// when it was dropped already.
    bool DropSource(size_t index, const std::wstring& reason);
    /// Drops a mirror whose validators differ from those the sources file
    /// of a resumed plan records, then records the sources in use.
    void KeepSourcesBesideThePlan();
    size_t LiveSourceCount() const;
    /// Whether a worker's last code means its source cannot serve the file.
    static bool FailsSourceForGood(int32_t code);
    /// The request headers of the workers on `source`: its own request's,
    /// plus "If-Range" with the source's validator, so a server with another
    /// version says so.
    HeaderMap WorkerHeaders(size_t source) const;
    /// A worker met another version of the server's file: drops the plan
    /// and starts again once, or fails the task the second time.
    void RestartAfterRemoteChange();
    /// Takes the workers out of the registry, stops and joins them, then
    /// handles what they posted until they ended.
    void StopCurrentWorkers();
    int32_t CreateWriters();
    int32_t CreateWorkers(CDownloaderFactory& factory);
    int32_t StartWorkers();
    /// What a worker on `source` fetching `segment` is started with.
    CInfo WorkerInfo(const std::shared_ptr<CFileSegmentInfo>& segment, size_t source);
    /// With helping on: a worker that is done takes more work, and what a
    /// worker that failed for good left goes to another.
    void ShareWork(int32_t index, WorkerState state);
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
    WorkerState LiveOverallState() const;
    WorkerState RecordedOverallState() const;
    int32_t IndexOf(const CDownloader* worker) const;
    bool RestartFirstForbidden();
    /// Checks what the writers stored and combines the file.
    void CompleteTarget(int32_t index);
    /// Finishes the writers when `finish`, else stops them, and takes their
    /// settled messages until every writer's thread has ended, then closes
    /// the segment header: nothing moves a segment's progress afterwards.
    /// Once per start: a writer's thread ends only once.
    void SettleWriters(bool finish);
    /// Drops the writers of an earlier start, and what they posted.
    void ReleaseWriters();
    /// Marks a settle or the combine as under way (or ended) for the getters.
    void SetFileWorkRunning(bool running);
    static void StopAndRelease(std::vector<WorkerPtr> workers);

    // Set before Start by the owner; read by the loop after it took the
    // start message, which orders them.
    IDownloadTaskListener* listener_ = nullptr;
    std::shared_ptr<CConfig> config_;
    HeaderMap headers_;
    NamingCalls namingCalls_;
    std::function<Clock::time_point()> clock_;
    const std::wstring requestedAddress_;  // the probe may replace address_
    const std::wstring destination_;
    const bool flag_;
    const int64_t taskId_;

    // The loop's own state: read and written by the loop thread only.
    std::vector<WorkerEntry> workers_;  // creation order
    std::vector<SourceEntry> sources_;  // the address first, then the mirrors
    std::wstring targetPath_;
    std::wstring address_;
    std::wstring startFailure_;
    int32_t startFailureCause_ = 0;  // beside the start's code: common::code::kTimedOut, ...
    int64_t totalSize_ = 0;
    int64_t resumedSize_ = 0;
    bool planResumed_ = false;  // the last plan went on from an earlier run's
    std::unique_ptr<CFileManager> fileManager_;
    WorkerState overallState_ = WorkerState::kIdle;
    int32_t workerCount_ = 0;
    bool completed_ = false;
    bool writersSettled_ = false;  // since the last start
    bool fileWorkRunning_ = false;
    int32_t freeSlots_ = 0;
    /// Connections the server refused for its connection limit in this start.
    int32_t refusedConnections_ = 0;
    std::shared_ptr<CSpeedController> speedController_;
    /// The helping of this start; empty when workers keep to their segments.
    std::unique_ptr<CWorkSharing> sharing_;
    /// Compares this start's connections; empty when none is replaced, or
    /// once the workers it follows are released.
    std::unique_ptr<CSlowConnectionWatch> slowWatch_;
    Clock::time_point nextLook_{};
    /// Bytes of ranges that workers finished before they moved on: the
    /// workers' progress no longer counts them.
    int64_t bankedBytes_ = 0;
    std::shared_ptr<CFileSegmentHeader> segmentHeader_;
    std::vector<std::shared_ptr<CFileWriter>> writers_;
    /// The writers of writers_ whose thread has ended (their settled message came).
    std::vector<const CFileWriter*> settledWriters_;
    /// Restarts after a changed remote file since the owner's Start.
    int32_t restarts_ = 0;
    /// True while the plan is dropped after a changed remote file: the
    /// messages of the old plan's workers are dropped meanwhile.
    bool restarting_ = false;
    /// StopWorkers was called since the last Start: no restart begins.
    bool stopRequested_ = false;
    /// Stops the owner asked for, and those the loop has handled: a restart
    /// does not begin while a stop waits in the mailbox.
    std::atomic<uint64_t> stopsPosted_{0};
    uint64_t stopsHandled_ = 0;
    std::vector<std::function<void(IDownloadTaskListener&)>> reports_;

    std::mutex snapshotLock_;
    Snapshot snapshot_;  // guarded by snapshotLock_

    CTaskMailbox mailbox_;
    bool loopStarted_ = false;  // set before any other thread sees the task
    std::atomic<std::thread::id> loopThread_{};
    common::CPooledJob loop_;  // last: started once the members it uses exist
};

}  // namespace downloader

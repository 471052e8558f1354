// The installer's one user of the download engine: starts a task per package
// address, follows them to their end and tells the dialog once all ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "downloader/task/DownloadTaskListener.h"
#include "shell/DownloadState.h"
#include "shell/PackageDownloadListener.h"

namespace downloader {
class CDownloadTask;
}

namespace tessary {

class CPackageDownloader : public downloader::IDownloadTaskListener {
public:
    using TaskPtr = std::shared_ptr<downloader::CDownloadTask>;
    using TaskList = std::vector<TaskPtr>;

    /// Downloads into `destination` (ending in "/").
    explicit CPackageDownloader(std::wstring destination);
    /// Stops every task's workers; the files of an unfinished download stay,
    /// so the next run resumes it.
    ~CPackageDownloader() override;
    CPackageDownloader(const CPackageDownloader&) = delete;
    CPackageDownloader& operator=(const CPackageDownloader&) = delete;

    /// The hosts that serve the packages, in the order they are tried:
    /// TESSARY_DOWNLOAD_HOST, then the hosts of TESSARY_DOWNLOAD_MIRRORS
    /// (separated by commas or spaces; none by default).
    static std::vector<std::string> DownloadHosts();
    /// The packages on `host`: "http://" + host +
    /// "/download/vlm/VarloManagerSetupFile.exe"; the index is the task id.
    static std::vector<std::wstring> PackageAddresses(const std::string& host);
    /// The packages on the first download host.
    static std::vector<std::wstring> PackageAddresses();
    /// The addresses the tasks fetch from `host`: each package address with
    /// the program's version added; the index is the task id.
    static std::vector<std::wstring> TaskAddresses(const std::string& host);
    /// Whether a start that failed with `code` found no server at all, so
    /// the next download host is worth a try.
    static bool IsUnreachable(int32_t code);
    /// `address` with "web_ver=" and `version` added as a query parameter
    /// ("?" or "&" as the address needs); an empty address stays empty.
    static std::wstring AddressWithVersion(const std::wstring& address, const std::string& version);

    /// One task's percentage: 100 for an unknown (0) total, else the share
    /// downloaded, limited to 0 to 100.
    static double TaskPercent(int64_t downloaded, int64_t total);

    /// The dialog to tell (not owned); set before StartDownload.
    void SetListener(IPackageDownloadListener* listener) { listener_ = listener; }

    /// Starts a task per package address; true when at least one started.
    /// A package whose host cannot be reached is tried on the next download
    /// host; with TESSARY_ADAPTIVE=1 the hosts after the one tried are
    /// further sources of its download. When none started, the listener has
    /// been told before this returns.
    bool StartDownload();
    /// The overall percentage, 0 to 100.
    double GetProgress();
    /// Bytes received and bytes expected over every task (a task whose size
    /// is not known yet expects 0).
    std::pair<int64_t, int64_t> GetByteCounts();
    /// The tasks that completed, in order of completion.
    TaskList GetCompletedTasks();
    /// The code of the first failure the engine reported for `task` (a
    /// failed attempt of one of its connections, or the task's own error)
    /// that the connection did not get over (a connection that downloads
    /// again has), or 0 when none named a cause: "too many retries" only
    /// says that the attempts ran out, and a connection limit only makes a
    /// connection wait. Call once the task has ended: its workers are
    /// stopped first, so every report they had to give is in.
    int32_t FirstFailureOf(const TaskPtr& task);

    /// Hands the start's code to StartDownload, which waits for it.
    void OnTaskStarted(int64_t taskId, int32_t code) override;
    void OnTaskComplete(int64_t taskId) override;
    /// A task-level error ends the task: it will not complete any more.
    void OnTaskError(int64_t taskId, std::shared_ptr<common::CResult> result) override;
    /// States 0 (idle) and 5 (failed) end the task as failed.
    void OnTaskStateChange(int64_t taskId, int32_t state) override;
    /// A task that starts again drops what its old version's failures said.
    void OnTaskRestart(int64_t taskId, std::shared_ptr<common::CResult> result) override;
    void OnWorkerComplete(int64_t, int32_t) override {}
    void OnWorkerError(int64_t taskId, int32_t workerIndex,
                       std::shared_ptr<common::CResult> result) override;
    /// A connection that downloads again has got over its failures.
    void OnWorkerStateChange(int64_t taskId, int32_t workerIndex, int32_t state) override;

private:
    /// Counts `task` as ended (callers make sure it is once per task); a
    /// `code` other than 0 is recorded as its failure. Caller holds the
    /// event lock.
    void RecordEnd(const TaskPtr& task, int32_t code);
    /// Hands a copy of the failures to the listener. Caller holds the event lock.
    void NotifyFinished();
    /// Ends the task `taskId` as failed with `code`: its partial output is
    /// deleted. Ignored while closing.
    void FailTask(int64_t taskId, int32_t code);
    /// Keeps `result`'s code as the failure of worker `workerIndex` (-1: the
    /// task itself) when it names a cause and none is kept for it.
    void RecordCause(int64_t taskId, int32_t workerIndex,
                     const std::shared_ptr<common::CResult>& result);
    TaskPtr FindTask(int64_t taskId);
    /// Starts the task of package `index` on `hosts[first]` (the hosts after
    /// it are its further sources when the download adapts to the network),
    /// lists it and waits for its start to end; the start's code. A task
    /// that did not start is taken off the list again.
    std::pair<TaskPtr, int32_t> StartTask(size_t index, const std::vector<std::string>& hosts,
                                          size_t first);
    /// Waits for the start of task `taskId` to end; its code.
    int32_t WaitStarted(int64_t taskId);

    TaskList tasks_;
    IPackageDownloadListener* listener_ = nullptr;
    std::mutex taskLock_;              // tasks_ and completed_, which the dialog reads
    std::mutex eventLock_;             // the tasks' ends: state_, errors_, ended_, startCodes_
    std::condition_variable started_;  // a code arrived in startCodes_
    std::map<int64_t, int32_t> startCodes_;  // by task id, under the event lock
    CDownloadState state_;
    const std::wstring destination_;
    ErrorSet errors_;
    TaskList completed_;
    std::set<int64_t> ended_;
    /// A failure not got over: its code and its place in the order of reports.
    struct Failure {
        int32_t code;
        uint64_t order;
    };
    /// By task id, then worker index (-1: the task); under the event lock.
    std::map<int64_t, std::map<int32_t, Failure>> failures_;
    uint64_t failuresRecorded_ = 0;  // under the event lock
    std::atomic<bool> closing_{false};
};

}  // namespace tessary

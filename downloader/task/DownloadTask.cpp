#include "downloader/task/DownloadTask.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/Log.h"
#include "common/Result.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/task/DownloadTaskListener.h"
#include "downloader/task/WorkSharing.h"
#include "downloader/transfer/Downloader.h"
#include "downloader/transfer/DownloaderFactory.h"
#include "downloader/transfer/Progress.h"
#include "downloader/transfer/SlowConnectionWatch.h"
#include "downloader/transfer/SpeedController.h"
#include "downloader/transfer/State.h"
#include "downloader/transfer/WorkRange.h"
#include "downloader/writer/FileCombiner.h"
#include "downloader/writer/FileWriter.h"
#include "platform/Event.h"

namespace downloader {
namespace {

using Guard = std::lock_guard<platform::RecursiveLock>;

// How long a stopped worker's release waits before it cuts the connection.
constexpr long kStoppedWorkerExitWaitMs = 250;

std::shared_ptr<common::CResult> SingleEntry(int32_t code, const std::wstring& message) {
    auto result = std::make_shared<common::CResult>();
    result->AddItem(code, message);
    return result;
}

// Declared before an event's guard, so that the reports the event queued go
// out after the task's lock is released: a listener may then call into the
// task, and the task's getters never wait for a listener.
class DeliveryOnReturn {
public:
    explicit DeliveryOnReturn(CReportQueue& reports) : reports_(reports) {}
    ~DeliveryOnReturn() { reports_.Deliver(); }
    DeliveryOnReturn(const DeliveryOnReturn&) = delete;
    DeliveryOnReturn& operator=(const DeliveryOnReturn&) = delete;

private:
    CReportQueue& reports_;
};

}  // namespace

CDownloadTask::CDownloadTask(Parameters parameters)
    : address_(std::move(parameters.address)),
      requestedAddress_(address_),
      destination_(std::move(parameters.destination)),
      flag_(parameters.flag),
      taskId_(parameters.taskId),
      fileManager_(std::make_unique<CFileManager>()),
      speedController_(std::make_shared<CSpeedController>()) {}

CDownloadTask::~CDownloadTask() {
    StopWorkers();
    // Workers are gone: nothing reports into the task any more.
    fileManager_.reset();
    writers_.clear();
    segmentHeader_.reset();
}

void CDownloadTask::SetConfig(const std::shared_ptr<CConfig>& config) {
    Guard guard(lock_);
    config_ = config;
}

void CDownloadTask::SetListener(IDownloadTaskListener* listener) {
    Guard guard(lock_);
    listener_ = listener;
}

void CDownloadTask::SetHeaders(const HeaderMap& headers) {
    Guard guard(lock_);
    headers_ = headers;
}

void CDownloadTask::SetNamingCalls(NamingCalls calls) {
    Guard guard(lock_);
    namingCalls_ = std::move(calls);
}

int32_t CDownloadTask::Start() {
    StopWorkers();  // of an earlier start
    DeliveryOnReturn delivery(reports_);
    Guard guard(lock_);
    stopRequested_ = false;
    restarts_ = 0;
    return StartPlan();
}

void CDownloadTask::Report(std::function<void(IDownloadTaskListener&)> call) {
    if (!listener_) return;
    reports_.Add([listener = listener_, call = std::move(call)] { call(*listener); });
}

int32_t CDownloadTask::StartPlan() {
    const auto factory = CDownloaderFactory::Instance();
    Guard guard(lock_);
    writers_.clear();
    segmentHeader_.reset();
    overallState_ = kIdle;
    completed_ = false;
    writersSettled_ = false;
    freeSlots_ = 0;
    startFailure_.clear();
    startFailureCause_ = 0;
    refusedConnections_ = 0;
    if (!config_) config_ = std::make_shared<CConfig>();

    if (const int32_t code = Plan(); code != 0) return code;
    // Helpers write into the segment they help: one data file, ranges, a known end.
    sharing_.reset();
    if (config_->GetHelpSegments() && !segmentHeader_->IsPartMode() &&
        segmentHeader_->GetRangeFlag() && segmentHeader_->GetTotalSize() > 0) {
        sharing_ = std::make_unique<CWorkSharing>(config_->GetSmallestHelpedPiece());
    }
    slowWatch_ =
        config_->GetReplaceSlowConnections() ? std::make_shared<CSlowConnectionWatch>() : nullptr;
    slowWatchLooks_ =
        slowWatch_ ? std::make_unique<platform::CTicker>(
                         CSlowConnectionWatch::kLookInterval,
                         [watch = slowWatch_] { watch->Look(CSlowConnectionWatch::Clock::now()); })
                   : nullptr;
    bankedBytes_ = 0;
    if (const std::string& change = fileManager_->GetRemoteChange(); !change.empty()) {
        const auto result =
            SingleEntry(common::code::kRemoteChanged,
                        L"The file on the server has changed since the earlier run (" +
                            common::FromUtf8(change) + L"); starting again");
        Report([this, result](IDownloadTaskListener& l) { l.OnTaskRestart(taskId_, result); });
    }
    if (const int32_t code = CreateWriters(); code != 0) return code;
    if (const int32_t code = CreateWorkers(*factory); code != 0) return code;
    speedController_->SetEnabled(config_->GetSpeedLimitEnabled());
    speedController_->SetLimit(config_->GetSpeedLimit());
    speedController_->Redistribute();
    return StartWorkers();
}

int32_t CDownloadTask::Plan() {
    auto [code, header] =
        fileManager_->SplitFile(targetPath_, address_, taskId_, destination_, headers_, config_);
    if (code < 0) {
        const std::string& refusal = fileManager_->GetPlanRefusal();
        startFailure_ =
            refusal.empty() ? fileManager_->GetProbeErrorMessage() : common::FromUtf8(refusal);
        startFailureCause_ = fileManager_->GetProbeFailureCause();
        return code;
    }
    segmentHeader_ = header;
    if (!segmentHeader_ || segmentHeader_->GetSegments().empty()) {
        common::Log(common::kLogError, "Can not split / find part file");
        return common::code::kNoSegments;
    }
    if (totalSize_ == 0) totalSize_ = segmentHeader_->GetTotalSize();
    workerCount_ = static_cast<int32_t>(segmentHeader_->GetSegments().size());
    resumedSize_ = 0;
    for (const auto& segment : segmentHeader_->GetSegments())
        resumedSize_ += std::max<int64_t>(0, segment->GetProgress() - segment->GetStart());
    return 0;
}

int32_t CDownloadTask::CreateWriters() {
    try {
        if (!segmentHeader_->IsPartMode()) {
            writers_.push_back(std::make_shared<CFileWriter>(segmentHeader_->GetDataFilePath(),
                                                             segmentHeader_->GetTotalSize()));
        } else {
            for (const auto& segment : segmentHeader_->GetSegments()) {
                const auto part = segment->GetPart();
                writers_.push_back(
                    std::make_shared<CFileWriter>(part->GetPath(), part->GetLength()));
            }
        }
    } catch (const Poco::Exception& e) {
        writers_.clear();
        common::Log(common::kLogError, e.displayText());
        return e.code() != 0 ? e.code() : common::code::kFileLocked;
    } catch (const std::exception& e) {
        writers_.clear();
        common::Log(common::kLogError, e.what());
        return common::code::kUnexpected;
    }
    for (const auto& writer : writers_) writer->SetListener(this);
    return 0;
}

int32_t CDownloadTask::CreateWorkers(CDownloaderFactory& factory) {
    for (int32_t i = 0; i < workerCount_; ++i) {
        WorkerPtr worker = factory.CreateDownloader(address_);
        if (!worker) {
            common::Log(common::kLogError, "Unsupported protocol");
            return common::code::kNoKindForScheme;
        }
        worker->SetMinReadSize(config_->GetMinReadSize());
        worker->SetSlowConnectionWatch(slowWatch_);
        workers_.push_back({worker, worker->GetState()->GetValue()});
        speedController_->Add(worker);
    }
    return 0;
}

int32_t CDownloadTask::StartWorkers() {
    try {
        const auto segments = segmentHeader_->GetSegments();
        for (size_t i = 0; i < segments.size(); ++i) {
            const auto& segment = segments[i];
            if (!segmentHeader_->IsPartMode()) {
                const int64_t progress = segment->GetProgress();
                common::Log(
                    common::kLogDebug,
                    "Downloaded file size: " +
                        std::to_string(progress == -1 ? 0 : progress - segment->GetStart()) +
                        " Current offset: " + std::to_string(progress));
            }
            const CInfo info = WorkerInfo(segment);
            const auto& worker = workers_[i].worker;
            worker->Attach(segmentHeader_->IsPartMode() ? writers_[i] : writers_.front());
            worker->Start(&info, sharing_ ? sharing_->Whole(segment).range : nullptr);
            // Until its first event arrives a started worker counts as
            // connecting: its creation state "idle" would let a fast segment's
            // completion make the whole task look idle and stop the writer.
            workers_[i].state = kConnecting;
        }
    } catch (const std::exception& e) {
        common::Log(common::kLogError, e.what());
        return common::code::kUnexpected;
    }
    return 0;
}

CInfo CDownloadTask::WorkerInfo(const std::shared_ptr<CFileSegmentInfo>& segment) {
    CInfo info;
    info.SetConfig(config_);
    info.SetAddress(address_);
    info.SetSegment(segment);
    info.listener = this;
    info.SetFlag(flag_);
    info.SetHeaders(WorkerHeaders());
    const CRemoteVersion& version = fileManager_->GetRemoteVersion();
    info.SetPlannedVersion({version.etag, version.lastModified});
    return info;
}

CDownloadTask::HeaderMap CDownloadTask::WorkerHeaders() const {
    HeaderMap headers = headers_;
    const std::wstring validator = fileManager_->GetRemoteVersion().IfRangeValue();
    if (!validator.empty()) headers[L"If-Range"] = validator;
    return headers;
}

std::wstring CDownloadTask::GetStartFailureText() {
    Guard guard(lock_);
    return startFailure_;
}

int64_t CDownloadTask::GetTotalSize() {
    Guard guard(lock_);
    return totalSize_;
}

int64_t CDownloadTask::GetDownloadedSize() {
    Guard guard(lock_);
    // While the writers settle or the file is combined outside the lock, an
    // unknown size is not learnt yet: the received bytes are the answer.
    if (LiveOverallState() == kCompleted && !fileWorkRunning_) return totalSize_;
    int64_t downloaded = bankedBytes_;
    for (const auto& entry : workers_) {
        if (const auto progress = entry.worker->GetProgress())
            downloaded += progress->GetDownloaded();
    }
    return downloaded;
}

int64_t CDownloadTask::GetResumedSize() {
    Guard guard(lock_);
    return resumedSize_;
}

std::wstring CDownloadTask::GetLastModified() {
    Guard guard(lock_);
    const auto probe = fileManager_ ? fileManager_->GetServerFile() : nullptr;
    return probe ? probe->GetLastModified() : std::wstring();
}

int32_t CDownloadTask::GetStartFailureCause() {
    Guard guard(lock_);
    return startFailureCause_;
}

std::wstring CDownloadTask::GetETag() {
    Guard guard(lock_);
    const auto probe = fileManager_ ? fileManager_->GetServerFile() : nullptr;
    return probe ? probe->GetETag() : std::wstring();
}

std::wstring CDownloadTask::GetTargetPath() {
    Guard guard(lock_);
    return targetPath_;
}

std::wstring CDownloadTask::GetAddress() {
    Guard guard(lock_);
    return address_;
}

int32_t CDownloadTask::GetState() {
    Guard guard(lock_);
    return LiveOverallState();
}

void CDownloadTask::StopWorkers() {
    std::thread restart;
    {
        Guard guard(lock_);
        stopRequested_ = true;  // no restart begins from now on
        restart = std::move(restartThread_);
    }
    if (restart.joinable()) restart.join();
    StopCurrentWorkers();
}

void CDownloadTask::StopCurrentWorkers() {
    std::vector<WorkerPtr> workers;
    std::unique_ptr<platform::CTicker> looks;
    {
        Guard guard(lock_);
        // No look may reach a worker once it is released.
        looks = std::move(slowWatchLooks_);
        workers = TakeWorkers();
        // The controller must not keep the last reference: a worker released
        // later under the task's lock would join a thread that waits for it.
        speedController_->Clear();
    }
    looks.reset();
    StopAndRelease(std::move(workers));
}

int32_t CDownloadTask::OverallState(const std::vector<int32_t>& states) {
    bool present[6] = {};
    for (const int32_t state : states) {
        if (state == kDownloading) return kDownloading;
        if (state >= 0 && state < 6) present[state] = true;
    }
    for (const int32_t state : {kConnecting, kFailed, kIdle, kForbidden, kCompleted}) {
        if (present[state]) return state;
    }
    return kIdle;
}

int32_t CDownloadTask::LiveOverallState() {
    std::vector<int32_t> states;
    for (const auto& entry : workers_) {
        if (!entry.retired) states.push_back(entry.worker->GetState()->GetValue());
    }
    return OverallState(states);
}

int32_t CDownloadTask::RecordedOverallState() {
    std::vector<int32_t> states;
    for (const auto& entry : workers_) {
        if (!entry.retired) states.push_back(entry.state);
    }
    return OverallState(states);
}

int32_t CDownloadTask::IndexOf(CDownloader* worker) const {
    for (size_t i = 0; i < workers_.size(); ++i) {
        if (workers_[i].worker.get() == worker) return static_cast<int32_t>(i);
    }
    return -1;
}

bool CDownloadTask::RestartFirstForbidden() {
    for (const auto& entry : workers_) {
        if (entry.worker->GetState()->GetValue() == kForbidden) {
            entry.worker->Restart();
            return true;
        }
    }
    return false;
}

std::vector<CDownloadTask::WorkerPtr> CDownloadTask::TakeWorkers() {
    std::vector<WorkerPtr> taken;
    for (auto& entry : workers_) taken.push_back(std::move(entry.worker));
    workers_.clear();
    return taken;
}

void CDownloadTask::StopAndRelease(std::vector<WorkerPtr> workers) {
    for (const auto& worker : workers) {
        worker->Stop();
        // A receiving worker takes its stop at the next read, well within
        // this; one stuck on a stalled connection would otherwise hold the
        // stop for the full exit wait, worker after worker. Cutting its
        // connection loses nothing: only stored bytes were recorded.
        worker->SetExitWait(kStoppedWorkerExitWaitMs);
    }
    workers.clear();  // each worker's destruction ends and joins its thread
}

int32_t CDownloadTask::OnComplete(CDownloader* worker) {
    DeliveryOnReturn delivery(reports_);
    auto lock = LockForEvent();
    if (restarting_) return 0;  // a worker of the plan being dropped
    common::Log(common::kLogDebug,
                "Receive OnComplete event expect download number:" + std::to_string(workerCount_) +
                    " size: " + std::to_string(workers_.size()));
    const int32_t index = IndexOf(worker);
    if (static_cast<int32_t>(workers_.size()) != workerCount_) return 0;
    // The recorded states, not the live ones: a worker sets its live state
    // to 2 before its state event has finished the writers, and the join
    // must not run while writes of that worker are still queued.
    const int32_t overall = RecordedOverallState();
    common::Log(common::kLogDebug,
                "Receive OnComplete event overall state: " + std::to_string(overall));
    if (overall == kCompleted && !completed_) {
        CompleteTarget(index, lock);
        return 0;
    }
    ReportWorkerComplete(index);
    // A worker that went on with another range keeps its connection's slot.
    const bool movedOn = index != -1 && workers_[index].state != kCompleted;
    if (!movedOn && !RestartFirstForbidden() && worker->IsReceivingStarted()) ++freeSlots_;
    speedController_->Redistribute();
    return 0;
}

void CDownloadTask::CompleteTarget(int32_t index, std::unique_lock<platform::RecursiveLock>& lock) {
    // The plan's segments, in order: with helping, workers end on any segment.
    const std::vector<std::shared_ptr<CFileSegmentInfo>> segments = segmentHeader_->GetSegments();
    // A write that failed after its worker's last hand-over reached no worker.
    for (const auto& writer : writers_) {
        if (const std::optional<std::string> failure = writer->GetFailure()) {
            const std::string message = "Failed to write file: " + *failure;
            common::Log(common::kLogError, message);
            ReportError(-1, SingleEntry(common::code::kWriteFailed, common::FromUtf8(message)));
            return;
        }
    }
    // Every worker has handed over its whole range, but only the segment
    // header knows what reached the disk: never name an incomplete file.
    if (!segmentHeader_->IsPartMode() && totalSize_ > 0) {
        const common::CResult check = segmentHeader_->CheckCompletion();
        if (check.GetCode() != 0) {
            ReportError(-1, std::make_shared<common::CResult>(check));
            return;
        }
    }
    // The combine flushes and renames on disk: it runs outside the lock so
    // that the owner's progress calls do not wait for it.
    fileWorkRunning_ = true;
    std::wstring targetPath = targetPath_;
    const int32_t renameIfExists = config_->GetRenameIfExists();
    CFileCombiner combiner(*fileManager_, namingCalls_);
    lock.unlock();
    int32_t code;
    try {
        code = combiner.CombineFile(targetPath, segments, renameIfExists);
    } catch (const Poco::Exception& e) {
        common::Log(common::kLogError, e.displayText());
        code = common::code::kWriteFailed;
    } catch (const std::exception& e) {
        common::Log(common::kLogError, e.what());
        code = common::code::kWriteFailed;
    }
    lock.lock();
    targetPath_ = targetPath;
    EndFileWork();
    common::Log(common::kLogDebug, "CombineFile returns: " + std::to_string(code));
    if (code != 0) {
        ReportError(-1, SingleEntry(code, L"Combine File Error! " +
                                              common::FromUtf8(combiner.GetFailure())));
        return;
    }
    if (totalSize_ <= 0) {
        try {
            totalSize_ = static_cast<int64_t>(Poco::File(common::ToUtf8(targetPath_)).getSize());
        } catch (const Poco::Exception& e) {
            common::Log(common::kLogError, e.displayText());
        }
    }
    Report([this](IDownloadTaskListener& l) { l.OnTaskComplete(taskId_); });
    ReportWorkerComplete(index);
    completed_ = true;
}

void CDownloadTask::ReportWorkerComplete(int32_t index) {
    Report([this, index](IDownloadTaskListener& l) {
        if (index == -1) {
            l.OnTaskComplete(taskId_);
        } else {
            l.OnWorkerComplete(taskId_, index);
        }
    });
}

void CDownloadTask::ReportError(int32_t index, const std::shared_ptr<common::CResult>& result) {
    Report([this, index, result](IDownloadTaskListener& l) {
        if (index == -1) {
            l.OnTaskError(taskId_, result);
        } else {
            l.OnWorkerError(taskId_, index, result);
        }
    });
}

void CDownloadTask::OnError(CDownloader* worker, std::shared_ptr<common::CResult> result) {
    DeliveryOnReturn delivery(reports_);
    auto lock = LockForEvent();
    if (restarting_) return;
    // One error event per refused attempt; the forbidden event that may
    // follow repeats the last one and is not counted again.
    if (result && common::code::IsConnectionLimit(result->GetCode())) {
        common::Log(common::kLogWarning, "Connections refused by the server's connection limit: " +
                                             std::to_string(++refusedConnections_));
    }
    ReportWorkerError(worker, result);
}

void CDownloadTask::ReportWorkerError(CDownloader* worker,
                                      const std::shared_ptr<common::CResult>& result) {
    auto lock = LockForEvent();
    const int32_t index = IndexOf(worker);
    speedController_->Redistribute();
    ReportError(index, result);
}

void CDownloadTask::OnStateChange(CDownloader* worker, int32_t state) {
    DeliveryOnReturn delivery(reports_);
    // Settled after the lock is released and before the reports go out: an
    // owner told of the end may delete the file, so the writers must be done.
    Settlement settlement;
    auto lock = LockForEvent();
    if (restarting_) return;
    const int32_t index = IndexOf(worker);
    // A worker already taken out by a stop no longer speaks for the plan.
    if (state == kFailed && worker->GetLastCode() == common::code::kRemoteChanged && index != -1 &&
        !stopRequested_) {
        ReactToRemoteChange();
        return;
    }
    speedController_->Redistribute();
    if (index != -1) {
        workers_[index].state = state;
        if (sharing_ && !stopRequested_) ShareWork(index, state);
    }
    const int32_t overall = RecordedOverallState();
    if (overall != overallState_) {
        overallState_ = overall;
        if (overall == kIdle || overall == kFailed) settlement = ClaimSettlement(false);
        if (overall == kCompleted) {
            common::Log(common::kLogDebug, "Receive State change event to complete");
            ReportStateChange(-1, kCompleted);
            settlement = ClaimSettlement(true);
        }
        const bool refusedConnect =
            overall == kConnecting && worker->GetLastCode() == common::code::HttpStatus(403);
        if (overall != kCompleted && !refusedConnect) ReportStateChange(-1, overall);
    }
    ReportStateChange(index, state);
    lock.unlock();
    Settle(settlement);
}

void CDownloadTask::ShareWork(int32_t index, int32_t state) {
    // A refused worker waiting for a slot gets the one this worker frees.
    if (state == kCompleted && !RefusedWorkerWaits()) GiveWork(index);
    if (state == kFailed) PassOnRemainder(index);
}

bool CDownloadTask::GiveWork(int32_t index) {
    WorkerEntry& entry = workers_[index];
    const std::shared_ptr<CProgress> done = entry.worker->GetProgress();
    const std::optional<CAssignment> next =
        sharing_->Next(done ? done->GetRange().get() : nullptr, CWorkRange::Clock::now());
    if (!next) return false;
    // Its new progress counts from nothing: keep what it counted so far.
    if (done) bankedBytes_ += done->GetDownloaded();
    const int64_t start = next->segment->GetStart();
    common::Log(common::kLogInfo, "worker " + std::to_string(index) + " helps segment " +
                                      std::to_string(next->segment->GetIndex()) + " from byte " +
                                      std::to_string(start + next->range->Begin()) + " to " +
                                      std::to_string(start + next->range->End()));
    entry.worker->StartNext(WorkerInfo(next->segment), next->range);
    // Recorded at once, as a start is: the task must not settle meanwhile.
    entry.state = kConnecting;
    return true;
}

void CDownloadTask::PassOnRemainder(int32_t index) {
    WorkerEntry& failed = workers_[index];
    const std::shared_ptr<CProgress> progress = failed.worker->GetProgress();
    const int32_t idle = IdleWorker(index);
    if (!progress || (idle == -1 && !OtherWorkerBusy(index))) return;
    const std::shared_ptr<CWorkRange> range = progress->GetRange();
    const int64_t rest = sharing_->Leave({progress->GetInfo().GetSegment(), range});
    // Bytes from where the rest begins are fetched again by the next worker.
    progress->SetDownloaded(rest - range->Begin());
    failed.retired = true;
    common::Log(common::kLogWarning,
                "worker " + std::to_string(index) +
                    " failed; another worker takes over the rest of segment " +
                    std::to_string(progress->GetInfo().GetSegment()->GetIndex()));
    if (idle != -1 && GiveWork(idle) && freeSlots_ > 0) --freeSlots_;
}

int32_t CDownloadTask::IdleWorker(int32_t index) const {
    for (size_t i = 0; i < workers_.size(); ++i) {
        const WorkerEntry& entry = workers_[i];
        if (static_cast<int32_t>(i) != index && !entry.retired && entry.state == kCompleted)
            return static_cast<int32_t>(i);
    }
    return -1;
}

bool CDownloadTask::OtherWorkerBusy(int32_t index) const {
    for (size_t i = 0; i < workers_.size(); ++i) {
        const WorkerEntry& entry = workers_[i];
        if (static_cast<int32_t>(i) == index || entry.retired) continue;
        if (entry.state == kDownloading || entry.state == kConnecting || entry.state == kForbidden)
            return true;
    }
    return false;
}

bool CDownloadTask::RefusedWorkerWaits() const {
    return std::any_of(workers_.begin(), workers_.end(), [](const WorkerEntry& entry) {
        return !entry.retired && entry.worker->GetState()->GetValue() == kForbidden;
    });
}

void CDownloadTask::ReportStateChange(int32_t index, int32_t state) {
    Report([this, index, state](IDownloadTaskListener& l) {
        if (index == -1) {
            l.OnTaskStateChange(taskId_, state);
        } else {
            l.OnWorkerStateChange(taskId_, index, state);
        }
    });
}

CDownloadTask::Settlement CDownloadTask::ClaimSettlement(bool finish) {
    // A writer signals its done event only while its thread runs: a second
    // settle would wait forever.
    if (writersSettled_) return {};
    writersSettled_ = true;
    fileWorkRunning_ = true;
    return {writers_, segmentHeader_, finish, true};
}

std::unique_lock<platform::RecursiveLock> CDownloadTask::LockForEvent() {
    std::unique_lock<platform::RecursiveLock> lock(lock_);
    fileWorkEnded_.wait(lock, [this] { return !fileWorkRunning_; });
    return lock;
}

void CDownloadTask::EndFileWork() {
    Guard guard(lock_);
    fileWorkRunning_ = false;
    fileWorkEnded_.notify_all();
}

void CDownloadTask::Settle(const Settlement& settlement) {
    if (!settlement.claimed) return;
    for (const auto& writer : settlement.writers) {
        platform::Event done(platform::Event::Reset::kManual);
        if (settlement.finish) {
            writer->Finish(&done);
        } else {
            writer->Stop(&done);
        }
        done.Wait(-1);
    }
    if (settlement.header) settlement.header->Close();
    EndFileWork();
}

void CDownloadTask::OnForbidden(CDownloader* worker, std::shared_ptr<common::CResult> result) {
    DeliveryOnReturn delivery(reports_);
    {
        auto lock = LockForEvent();
        if (restarting_) return;
        if (freeSlots_ >= 1) {
            const bool restarted = RestartFirstForbidden();
            --freeSlots_;
            if (restarted) {
                speedController_->Redistribute();
                return;
            }
        }
    }
    ReportWorkerError(worker, result);
    auto lock = LockForEvent();
    const int32_t live = LiveOverallState();
    if (live != kDownloading && live != kConnecting) {
        for (const auto& entry : workers_) entry.worker->Abort();
    }
}

void CDownloadTask::ReactToRemoteChange() {
    restarting_ = true;
    const bool startAgain = restarts_++ == 0;
    common::Log(common::kLogError, startAgain
                                       ? "The file on the server has changed; starting again"
                                       : "The file on the server has changed again; giving up");
    // An earlier restart's thread has released the lock, so it is only
    // returning: joined at once. The new one is started under the lock, so
    // StopWorkers finds it stored.
    if (restartThread_.joinable()) restartThread_.join();
    try {
        restartThread_ = std::thread([this, startAgain] { RestartAfterRemoteChange(startAgain); });
    } catch (const std::system_error& e) {
        restarting_ = false;
        common::Log(common::kLogError, std::string("Cannot start again: ") + e.what());
        ReportError(-1, SingleEntry(common::code::kRemoteChanged,
                                    common::code::Describe(common::code::kRemoteChanged)));
    }
}

void CDownloadTask::RestartAfterRemoteChange(bool startAgain) {
    DeliveryOnReturn delivery(reports_);
    StopCurrentWorkers();
    Settlement settlement;
    {
        Guard guard(lock_);
        settlement = ClaimSettlement(false);
    }
    Settle(settlement);
    Guard guard(lock_);
    // Nothing of the old version may join the new one: its files go.
    fileManager_->DiscardPlan();
    restarting_ = false;
    const std::wstring reason = common::code::Describe(common::code::kRemoteChanged);
    if (stopRequested_) return;  // the owner stopped the task meanwhile
    if (!startAgain) {
        ReportError(-1, SingleEntry(common::code::kRemoteChanged, reason + L" (twice)"));
        return;
    }
    const auto result = SingleEntry(common::code::kRemoteChanged, reason + L"; starting again");
    Report([this, result](IDownloadTaskListener& l) { l.OnTaskRestart(taskId_, result); });
    address_ = requestedAddress_;
    totalSize_ = 0;
    if (const int32_t code = StartPlan(); code != 0) {
        std::wstring text = common::code::Describe(code);
        if (!startFailure_.empty()) text += L": " + startFailure_;
        ReportError(-1, SingleEntry(code, text));
    }
}

}  // namespace downloader

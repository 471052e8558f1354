#include "downloader/task/DownloadTask.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/Log.h"
#include "common/Result.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/protocol/HttpAddress.h"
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

// How long a stopped worker's release waits before it cuts the connection.
constexpr long kStoppedWorkerExitWaitMs = 250;
// The loop's wait when no look is due: a message wakes it sooner.
constexpr std::chrono::milliseconds kIdleWait = std::chrono::hours(1);

std::shared_ptr<common::CResult> SingleEntry(int32_t code, const std::wstring& message) {
    auto result = std::make_shared<common::CResult>();
    result->AddItem(code, message);
    return result;
}

CTaskMessage WorkerMessage(CTaskMessage::Kind kind, CDownloader* worker) {
    CTaskMessage message;
    message.kind = kind;
    message.worker = worker;
    message.lastCode = worker->GetLastCode();
    message.receivingStarted = worker->IsReceivingStarted();
    return message;
}

}  // namespace

CDownloadTask::CDownloadTask(Parameters parameters)
    : clock_(&Clock::now),
      requestedAddress_(parameters.address),
      destination_(std::move(parameters.destination)),
      flag_(parameters.flag),
      taskId_(parameters.taskId),
      address_(std::move(parameters.address)),
      fileManager_(std::make_unique<CFileManager>()),
      speedController_(std::make_shared<CSpeedController>()) {
    snapshot_.address = address_;
    LaunchLoop();
}

CDownloadTask::~CDownloadTask() {
    StopWorkers();
    CTaskMessage quit;
    quit.kind = CTaskMessage::Kind::kQuit;
    mailbox_.Post(std::move(quit));
    loop_.Join();
    // The loop and the workers are gone: nothing reports into the task any more.
    fileManager_.reset();
    writers_.clear();
    segmentHeader_.reset();
}

void CDownloadTask::LaunchLoop() {
    try {
        loop_.Start([this] {
            loopThread_ = std::this_thread::get_id();
            Run();
        });
        loopStarted_ = true;
    } catch (const std::system_error& e) {
        // Without its loop the task cannot run: its start fails (see Start).
        common::Log(common::kLogError,
                    std::string("Cannot start the download's loop: ") + e.what());
    }
}

void CDownloadTask::SetConfig(const std::shared_ptr<CConfig>& config) { config_ = config; }

void CDownloadTask::SetListener(IDownloadTaskListener* listener) { listener_ = listener; }

void CDownloadTask::SetHeaders(const HeaderMap& headers) { headers_ = headers; }

void CDownloadTask::SetNamingCalls(NamingCalls calls) { namingCalls_ = std::move(calls); }

void CDownloadTask::SetClock(std::function<Clock::time_point()> clock) {
    clock_ = std::move(clock);
}

void CDownloadTask::Start() {
    if (!loopStarted_) {
        if (listener_) listener_->OnTaskStarted(taskId_, common::code::kUnexpected);
        return;
    }
    CTaskMessage start;
    start.kind = CTaskMessage::Kind::kStart;
    mailbox_.Post(std::move(start));
}

void CDownloadTask::StopWorkers() {
    if (!loopStarted_) return;  // nothing ever ran
    ++stopsPosted_;
    if (std::this_thread::get_id() == loopThread_.load()) {
        // A listener call stops the task: the loop is the caller.
        HandleStop();
        return;
    }
    CTaskMessage stop;
    stop.kind = CTaskMessage::Kind::kStop;
    stop.done = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
    const std::shared_ptr<platform::Event> done = stop.done;
    mailbox_.Post(std::move(stop));
    done->Wait(-1);
}

int32_t CDownloadTask::OnComplete(CDownloader* worker) {
    mailbox_.Post(WorkerMessage(CTaskMessage::Kind::kWorkerComplete, worker));
    return 0;
}

void CDownloadTask::OnError(CDownloader* worker, std::shared_ptr<common::CResult> result) {
    CTaskMessage message = WorkerMessage(CTaskMessage::Kind::kWorkerError, worker);
    message.result = std::move(result);
    mailbox_.Post(std::move(message));
}

void CDownloadTask::OnStateChange(CDownloader* worker, WorkerState state) {
    // On the worker's thread, before it reads: a worker that begins to
    // download has its share at once. Left to the loop, it would read at the
    // share of fewer workers until its message is taken, and the first ones
    // at no limit at all (none downloaded when the limit was handed out).
    speedController_->Redistribute();
    CTaskMessage message = WorkerMessage(CTaskMessage::Kind::kWorkerState, worker);
    if (state == WorkerState::kFailed && message.lastCode == common::code::kRemoteChanged)
        message.kind = CTaskMessage::Kind::kRemoteChanged;
    message.state = state;
    mailbox_.Post(std::move(message));
}

void CDownloadTask::OnForbidden(CDownloader* worker, std::shared_ptr<common::CResult> result) {
    CTaskMessage message = WorkerMessage(CTaskMessage::Kind::kWorkerRefused, worker);
    message.result = std::move(result);
    mailbox_.Post(std::move(message));
}

void CDownloadTask::OnReceivePass(CDownloader* worker, const CPassReport& report) {
    CTaskMessage message;
    message.kind = CTaskMessage::Kind::kReceivePass;
    message.worker = worker;
    message.pass = report;
    mailbox_.Post(std::move(message));
}

void CDownloadTask::OnWriterExit(const CFileWriter& writer) {
    CTaskMessage message;
    message.kind = CTaskMessage::Kind::kWriterSettled;
    message.writer = &writer;
    mailbox_.Post(std::move(message));
}

void CDownloadTask::Run() {
    for (;;) {
        std::optional<CTaskMessage> message = mailbox_.Take(LookIfDue());
        if (!message) continue;
        if (message->kind == CTaskMessage::Kind::kQuit) return;
        Handle(*message);
        Publish();
        DeliverReports();
        if (message->done) message->done->Set();
    }
}

std::chrono::milliseconds CDownloadTask::LookIfDue() {
    // A stalled connection cannot report (its read blocks): its silence is
    // seen from here, even when no other connection reports any more.
    if (!slowWatch_ || workers_.empty()) return kIdleWait;
    const Clock::time_point now = clock_();
    if (now >= nextLook_) {
        slowWatch_->Look(now);
        nextLook_ = now + CSlowConnectionWatch::kLookInterval;
    }
    return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(nextLook_ - now),
                      std::chrono::milliseconds(1), CSlowConnectionWatch::kLookInterval);
}

void CDownloadTask::Handle(const CTaskMessage& message) {
    switch (message.kind) {
        case CTaskMessage::Kind::kStart:
            return HandleStart();
        case CTaskMessage::Kind::kWorkerState:
        case CTaskMessage::Kind::kRemoteChanged:
            return HandleWorkerState(message);
        case CTaskMessage::Kind::kWorkerComplete:
            return HandleWorkerComplete(message);
        case CTaskMessage::Kind::kWorkerError:
            return HandleWorkerError(message);
        case CTaskMessage::Kind::kWorkerRefused:
            return HandleWorkerRefused(message);
        case CTaskMessage::Kind::kReceivePass:
            return HandleReceivePass(message);
        case CTaskMessage::Kind::kWriterSettled:
            // A writer's thread ended outside a settle: it failed to run on.
            settledWriters_.push_back(message.writer);
            return;
        case CTaskMessage::Kind::kStop:
            return HandleStop();
        case CTaskMessage::Kind::kQuit:
            return;
    }
}

void CDownloadTask::Publish() {
    Snapshot snapshot;
    for (const auto& entry : workers_) {
        if (!entry.retired) snapshot.states.push_back(entry.worker->GetState());
        if (auto progress = entry.worker->GetProgress())
            snapshot.progress.push_back(std::move(progress));
    }
    snapshot.bankedBytes = bankedBytes_;
    for (const SourceEntry& source : sources_)
        snapshot.sources.push_back({source.given, source.dropReason, source.bankedBytes, {}});
    for (const auto& entry : workers_) {
        if (auto progress = entry.worker->GetProgress(); progress && entry.source < sources_.size())
            snapshot.sources[entry.source].progress.push_back(std::move(progress));
    }
    snapshot.totalSize = totalSize_;
    snapshot.resumedSize = resumedSize_;
    snapshot.fileWorkRunning = fileWorkRunning_;
    snapshot.targetPath = targetPath_;
    snapshot.address = address_;
    snapshot.startFailure = startFailure_;
    snapshot.startFailureCause = startFailureCause_;
    if (const auto probe = fileManager_->GetServerFile()) {
        snapshot.lastModified = probe->GetLastModified();
        snapshot.etag = probe->GetETag();
    }
    std::lock_guard<std::mutex> guard(snapshotLock_);
    snapshot.plannedPath = snapshot_.plannedPath;
    snapshot_ = std::move(snapshot);
}

void CDownloadTask::Report(std::function<void(IDownloadTaskListener&)> call) {
    if (listener_) reports_.push_back(std::move(call));
}

void CDownloadTask::DeliverReports() {
    // A listener that stops the task from its call adds reports meanwhile.
    while (!reports_.empty()) {
        const auto reports = std::exchange(reports_, {});
        for (const auto& report : reports) report(*listener_);
    }
}

void CDownloadTask::HandleStart() {
    StopCurrentWorkers();  // of an earlier start
    stopRequested_ = false;
    restarts_ = 0;
    const int32_t code = StartPlan();
    {
        std::lock_guard<std::mutex> guard(snapshotLock_);
        snapshot_.plannedPath = targetPath_;
    }
    Report([this, code](IDownloadTaskListener& l) { l.OnTaskStarted(taskId_, code); });
}

int32_t CDownloadTask::StartPlan() {
    const auto factory = CDownloaderFactory::Instance();
    ReleaseWriters();
    segmentHeader_.reset();
    overallState_ = WorkerState::kIdle;
    completed_ = false;
    writersSettled_ = false;
    freeSlots_ = 0;
    startFailure_.clear();
    startFailureCause_ = 0;
    refusedConnections_ = 0;
    if (!config_) config_ = std::make_shared<CConfig>();
    sources_.clear();

    // The mirrors are asked while the loop probes the address and plans.
    CMirrorProbes mirrors;
    ProbeMirrors(mirrors);
    if (const int32_t code = Plan(); code != 0) return code;
    // Helpers write into the segment they help: one data file, ranges, a known end.
    sharing_.reset();
    if (config_->GetHelpSegments() && !segmentHeader_->IsPartMode() &&
        segmentHeader_->GetRangeFlag() && segmentHeader_->GetTotalSize() > 0) {
        sharing_ = std::make_unique<CWorkSharing>(config_->GetSmallestHelpedPiece());
    }
    slowWatch_ =
        config_->GetReplaceSlowConnections() ? std::make_unique<CSlowConnectionWatch>() : nullptr;
    nextLook_ = clock_() + CSlowConnectionWatch::kLookInterval;
    bankedBytes_ = 0;
    AdoptSources(mirrors.Wait());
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
    planResumed_ = code == common::code::kResumed;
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
    std::vector<size_t> live;
    for (size_t i = 0; i < sources_.size(); ++i)
        if (sources_[i].dropReason.empty()) live.push_back(i);
    // Spread over the sources, at most MaxPerSource on each when there are
    // several; the segments beyond wait for the first worker that is done.
    int32_t count = workerCount_;
    if (live.size() > 1 && config_->GetMaxPerSource() > 0)
        count = std::min<int32_t>(count,
                                  config_->GetMaxPerSource() * static_cast<int32_t>(live.size()));
    for (int32_t i = 0; i < count; ++i) {
        const size_t source = live[static_cast<size_t>(i) % live.size()];
        WorkerPtr worker = factory.CreateDownloader(sources_[source].version.address);
        if (!worker) {
            common::Log(common::kLogError, "Unsupported protocol");
            return common::code::kNoKindForScheme;
        }
        worker->SetMinReadSize(config_->GetMinReadSize());
        worker->SetReportsPasses(slowWatch_ != nullptr);
        workers_.push_back({worker, worker->GetState()->GetValue(), false, source});
        speedController_->Add(worker);
    }
    workerCount_ = count;
    return 0;
}

int32_t CDownloadTask::StartWorkers() {
    try {
        const auto segments = segmentHeader_->GetSegments();
        // The probe's answer, when it can carry the file on, goes to the
        // worker that starts from the file's first byte.
        std::shared_ptr<CHttpOpenAnswer> handed = fileManager_->TakeHandedAnswer();
        for (size_t i = 0; i < segments.size(); ++i) {
            const auto& segment = segments[i];
            if (i >= workers_.size()) {
                // No worker of its own (see CreateWorkers): the first done takes it.
                sharing_->Leave(sharing_->Whole(segment));
                continue;
            }
            if (!segmentHeader_->IsPartMode()) {
                const int64_t progress = segment->GetProgress();
                common::Log(
                    common::kLogDebug,
                    "Downloaded file size: " +
                        std::to_string(progress == -1 ? 0 : progress - segment->GetStart()) +
                        " Current offset: " + std::to_string(progress));
            }
            CInfo info = WorkerInfo(segment, workers_[i].source);
            if (segment->GetStart() == 0) info.SetHandedAnswer(std::exchange(handed, nullptr));
            const auto& worker = workers_[i].worker;
            worker->Attach(segmentHeader_->IsPartMode() ? writers_[i] : writers_.front());
            worker->Start(&info, sharing_ ? sharing_->Whole(segment).range : nullptr);
            // Until its first event arrives a started worker counts as
            // connecting: its creation state "idle" would let a fast segment's
            // completion make the whole task look idle and stop the writer.
            workers_[i].state = WorkerState::kConnecting;
        }
    } catch (const std::exception& e) {
        common::Log(common::kLogError, e.what());
        return common::code::kUnexpected;
    }
    return 0;
}

CInfo CDownloadTask::WorkerInfo(const std::shared_ptr<CFileSegmentInfo>& segment, size_t source) {
    const SourceEntry& entry = sources_[source];
    CInfo info;
    info.SetConfig(SourceRequest(entry.given).config);
    info.SetAddress(entry.version.address);
    info.SetSegment(segment);
    info.listener = this;
    info.SetFlag(flag_);
    info.SetHeaders(WorkerHeaders(source));
    info.SetPlannedVersion({entry.version.etag, entry.version.lastModified});
    return info;
}

CDownloadTask::HeaderMap CDownloadTask::WorkerHeaders(size_t source) const {
    const SourceEntry& entry = sources_[source];
    HeaderMap headers = SourceRequest(entry.given).headers;
    const std::wstring validator = entry.version.IfRangeValue();
    if (!validator.empty()) headers[L"If-Range"] = validator;
    return headers;
}

CSourceRequest CDownloadTask::SourceRequest(const std::wstring& address) const {
    CSourceRequest request{address, headers_, config_};
    if (address == requestedAddress_ ||
        OriginOf(common::ToUtf8(address)) == OriginOf(common::ToUtf8(requestedAddress_)))
        return request;
    // Credentials given for the address go to no other source.
    std::erase_if(request.headers,
                  [](const auto& header) { return IsCredentialHeader(header.first); });
    request.config = std::make_shared<CConfig>(*config_);
    request.config->SetFtpUser(L"");
    request.config->SetFtpPassword(L"");
    return request;
}

void CDownloadTask::ProbeMirrors(CMirrorProbes& probes) const {
    std::vector<CSourceRequest> requests;
    for (const std::wstring& mirror : config_->GetMirrors())
        requests.push_back(SourceRequest(mirror));
    if (!requests.empty()) probes.Start(std::move(requests));
}

void CDownloadTask::AdoptSources(const std::vector<CMirrorAnswer>& answers) {
    CRemoteVersion planned = fileManager_->GetRemoteVersion();
    planned.address = address_;
    sources_.push_back({requestedAddress_, planned, {}, 0});
    const std::vector<std::wstring> mirrors = config_->GetMirrors();
    for (size_t i = 0; i < answers.size(); ++i) {
        const CMirrorAnswer& answer = answers[i];
        sources_.push_back({mirrors[i], {answer.address, answer.etag, answer.lastModified}, {}, 0});
        // Only a plan whose ranges helpers share can take bytes from several sources.
        const std::wstring reason =
            sharing_ ? MirrorDisagreement(answer, segmentHeader_->GetTotalSize())
                     : L"the download cannot be shared between sources (no ranges or no size)";
        if (!reason.empty()) DropSource(sources_.size() - 1, reason);
    }
    if (sources_.size() > 1) KeepSourcesBesideThePlan();
    if (sources_.size() > 1)
        common::Log(common::kLogInfo, "Sources in use: " + std::to_string(LiveSourceCount()) +
                                          " of " + std::to_string(sources_.size()));
}

void CDownloadTask::KeepSourcesBesideThePlan() {
    const std::string path = SourcesFilePath(segmentHeader_->GetDataFilePath());
    if (planResumed_) {
        // The bytes on disk came from the versions recorded then.
        const auto recorded = LoadSourceVersions(path).value_or(std::vector<CRemoteVersion>{});
        for (size_t i = 1; i < sources_.size(); ++i) {
            for (const CRemoteVersion& earlier : recorded) {
                if (earlier.address != sources_[i].version.address) continue;
                const std::string difference = earlier.DifferenceFrom(sources_[i].version);
                if (!difference.empty())
                    DropSource(i, L"it changed since the earlier run (" +
                                      common::FromUtf8(difference) + L")");
            }
        }
    }
    std::vector<CRemoteVersion> inUse;
    for (const SourceEntry& source : sources_)
        if (source.dropReason.empty()) inUse.push_back(source.version);
    if (!SaveSourceVersions(path, inUse)) common::Log(common::kLogError, "Cannot write " + path);
}

bool CDownloadTask::DropSource(size_t index, const std::wstring& reason) {
    SourceEntry& source = sources_[index];
    if (!source.dropReason.empty()) return false;
    source.dropReason = reason;
    common::Log(common::kLogWarning, "Source " +
                                         common::RedactAddress(common::ToUtf8(source.given)) +
                                         " dropped: " + common::ToUtf8(reason));
    Report([this, address = source.given, reason](IDownloadTaskListener& l) {
        l.OnSourceDropped(taskId_, address, reason);
    });
    return true;
}

size_t CDownloadTask::LiveSourceCount() const {
    return static_cast<size_t>(std::count_if(sources_.begin(), sources_.end(),
                                             [](const auto& s) { return s.dropReason.empty(); }));
}

bool CDownloadTask::FailsSourceForGood(int32_t code) {
    using common::code::HttpStatus;
    return code == HttpStatus(404) || code == HttpStatus(403) || code == HttpStatus(410) ||
           code == HttpStatus(401) || code == common::code::kLoginFailed;
}

std::wstring CDownloadTask::GetStartFailureText() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    return snapshot_.startFailure;
}

int32_t CDownloadTask::GetStartFailureCause() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    return snapshot_.startFailureCause;
}

int64_t CDownloadTask::GetTotalSize() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    return snapshot_.totalSize;
}

int64_t CDownloadTask::GetDownloadedSize() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    std::vector<WorkerState> states;
    for (const auto& state : snapshot_.states) states.push_back(state->GetValue());
    // While the writers settle or the file is combined, an unknown size is
    // not learnt yet: the received bytes are the answer.
    if (OverallState(states) == WorkerState::kCompleted && !snapshot_.fileWorkRunning)
        return snapshot_.totalSize;
    int64_t downloaded = snapshot_.bankedBytes;
    for (const auto& progress : snapshot_.progress) downloaded += progress->GetDownloaded();
    return downloaded;
}

int64_t CDownloadTask::GetResumedSize() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    return snapshot_.resumedSize;
}

std::wstring CDownloadTask::GetLastModified() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    return snapshot_.lastModified;
}

std::wstring CDownloadTask::GetETag() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    return snapshot_.etag;
}

std::wstring CDownloadTask::GetTargetPath() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    return snapshot_.targetPath;
}

std::wstring CDownloadTask::GetPlannedPath() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    return snapshot_.plannedPath;
}

std::wstring CDownloadTask::GetAddress() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    return snapshot_.address;
}

WorkerState CDownloadTask::GetState() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    std::vector<WorkerState> states;
    for (const auto& state : snapshot_.states) states.push_back(state->GetValue());
    return OverallState(states);
}

std::vector<CDownloadTask::SourceReport> CDownloadTask::GetSources() {
    std::lock_guard<std::mutex> guard(snapshotLock_);
    std::vector<SourceReport> reports;
    for (const SourceSnapshot& source : snapshot_.sources) {
        int64_t bytes = source.bankedBytes;
        for (const auto& progress : source.progress) bytes += progress->GetDownloaded();
        reports.push_back({source.address, bytes, source.dropReason});
    }
    return reports;
}

void CDownloadTask::HandleStop() {
    stopRequested_ = true;  // no restart begins from now on
    ++stopsHandled_;
    StopCurrentWorkers();
}

void CDownloadTask::StopCurrentWorkers() {
    std::vector<WorkerPtr> workers;
    for (auto& entry : workers_) workers.push_back(std::move(entry.worker));
    workers_.clear();
    // The controller must not keep the last reference: the workers are
    // joined here, on the loop.
    speedController_->Clear();
    slowWatch_.reset();  // it calls the workers it follows
    StopAndRelease(std::move(workers));
    // They are joined: what they posted until then is handled now, so that a
    // stop returns with every report of its workers delivered.
    while (std::optional<CTaskMessage> message = mailbox_.TakeFromWorker()) Handle(*message);
}

WorkerState CDownloadTask::OverallState(const std::vector<WorkerState>& states) {
    if (std::ranges::find(states, WorkerState::kDownloading) != states.end())
        return WorkerState::kDownloading;
    for (const WorkerState state :
         {WorkerState::kConnecting, WorkerState::kFailed, WorkerState::kIdle,
          WorkerState::kForbidden, WorkerState::kCompleted}) {
        if (std::ranges::find(states, state) != states.end()) return state;
    }
    return WorkerState::kIdle;
}

WorkerState CDownloadTask::LiveOverallState() const {
    std::vector<WorkerState> states;
    for (const auto& entry : workers_) {
        if (!entry.retired) states.push_back(entry.worker->GetState()->GetValue());
    }
    return OverallState(states);
}

WorkerState CDownloadTask::RecordedOverallState() const {
    std::vector<WorkerState> states;
    for (const auto& entry : workers_) {
        if (!entry.retired) states.push_back(entry.state);
    }
    return OverallState(states);
}

int32_t CDownloadTask::IndexOf(const CDownloader* worker) const {
    for (size_t i = 0; i < workers_.size(); ++i) {
        if (workers_[i].worker.get() == worker) return static_cast<int32_t>(i);
    }
    return -1;
}

bool CDownloadTask::RestartFirstForbidden() {
    for (const auto& entry : workers_) {
        if (entry.worker->GetState()->GetValue() == WorkerState::kForbidden) {
            entry.worker->Restart();
            return true;
        }
    }
    return false;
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

void CDownloadTask::HandleWorkerComplete(const CTaskMessage& message) {
    if (restarting_) return;  // a worker of the plan being dropped
    common::Log(common::kLogDebug,
                "Receive OnComplete event expect download number:" + std::to_string(workerCount_) +
                    " size: " + std::to_string(workers_.size()));
    const int32_t index = IndexOf(message.worker);
    if (static_cast<int32_t>(workers_.size()) != workerCount_) return;
    // The recorded states, not the live ones: a worker sets its live state
    // to 2 before its state message has finished the writers, and the join
    // must not run while writes of that worker are still queued.
    const WorkerState overall = RecordedOverallState();
    common::Log(common::kLogDebug, "Receive OnComplete event overall state: " +
                                       std::to_string(static_cast<int32_t>(overall)));
    if (overall == WorkerState::kCompleted && !completed_) {
        CompleteTarget(index);
        return;
    }
    ReportWorkerComplete(index);
    // A worker that went on with another range keeps its connection's slot.
    const bool movedOn = index != -1 && workers_[index].state != WorkerState::kCompleted;
    if (!movedOn && !RestartFirstForbidden() && message.receivingStarted) ++freeSlots_;
    speedController_->Redistribute();
}

void CDownloadTask::CompleteTarget(int32_t index) {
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
    SetFileWorkRunning(true);
    CFileCombiner combiner(*fileManager_, namingCalls_);
    int32_t code;
    try {
        code = combiner.CombineFile(targetPath_, segments, config_->GetRenameIfExists());
    } catch (const Poco::Exception& e) {
        common::Log(common::kLogError, e.displayText());
        code = common::code::kWriteFailed;
    } catch (const std::exception& e) {
        common::Log(common::kLogError, e.what());
        code = common::code::kWriteFailed;
    }
    SetFileWorkRunning(false);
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

void CDownloadTask::HandleWorkerError(const CTaskMessage& message) {
    if (restarting_) return;
    // One error message per refused attempt; the refusal that may follow
    // repeats the last one and is not counted again.
    if (message.result && common::code::IsConnectionLimit(message.result->GetCode())) {
        common::Log(common::kLogWarning, "Connections refused by the server's connection limit: " +
                                             std::to_string(++refusedConnections_));
    }
    speedController_->Redistribute();
    ReportError(IndexOf(message.worker), message.result);
}

void CDownloadTask::HandleWorkerState(const CTaskMessage& message) {
    if (restarting_) return;
    const int32_t index = IndexOf(message.worker);
    const WorkerState state = message.state;
    if (index != -1 && state == WorkerState::kFailed && sources_.size() > 1) {
        // A source that changed or cannot serve the file is dropped; what its
        // worker left goes to the others (ShareWork).
        const size_t source = workers_[index].source;
        if (message.kind == CTaskMessage::Kind::kRemoteChanged) {
            DropSource(source, L"the file changed on it during the download");
        } else if (FailsSourceForGood(message.lastCode)) {
            DropSource(source, common::code::Describe(message.lastCode));
        }
    }
    // A worker already taken out by a stop no longer speaks for the plan.
    // Only when every source has changed does the plan start afresh.
    if (message.kind == CTaskMessage::Kind::kRemoteChanged && index != -1 && !stopRequested_ &&
        (sources_.size() <= 1 || LiveSourceCount() == 0)) {
        RestartAfterRemoteChange();
        return;
    }
    if (index != -1) {
        workers_[index].state = state;
        if (sharing_ && !stopRequested_) ShareWork(index, state);
    }
    const WorkerState overall = RecordedOverallState();
    std::optional<bool> settle;  // finish (true) or stop the writers
    if (overall != overallState_) {
        overallState_ = overall;
        if (overall == WorkerState::kIdle || overall == WorkerState::kFailed) settle = false;
        if (overall == WorkerState::kCompleted) {
            common::Log(common::kLogDebug, "Receive State change event to complete");
            ReportStateChange(-1, WorkerState::kCompleted);
            settle = true;
        }
        const bool refusedConnect = overall == WorkerState::kConnecting &&
                                    message.lastCode == common::code::HttpStatus(403);
        if (overall != WorkerState::kCompleted && !refusedConnect) ReportStateChange(-1, overall);
    }
    ReportStateChange(index, state);
    // Before the reports go out: an owner told of the end may delete the file.
    if (settle) SettleWriters(*settle);
}

void CDownloadTask::ShareWork(int32_t index, WorkerState state) {
    // A refused worker waiting for a slot gets the one this worker frees.
    if (state == WorkerState::kCompleted && !RefusedWorkerWaits()) GiveWork(index);
    if (state == WorkerState::kFailed) PassOnRemainder(index);
}

bool CDownloadTask::GiveWork(int32_t index) {
    WorkerEntry& entry = workers_[index];
    const std::shared_ptr<CProgress> done = entry.worker->GetProgress();
    const std::optional<CAssignment> next =
        sharing_->Next(done ? done->GetRange().get() : nullptr, CWorkRange::Clock::now());
    if (!next) return false;
    // Its new progress counts from nothing: keep what it counted so far.
    if (done) {
        bankedBytes_ += done->GetDownloaded();
        sources_[entry.source].bankedBytes += done->GetDownloaded();
    }
    const int64_t start = next->segment->GetStart();
    common::Log(common::kLogInfo, "worker " + std::to_string(index) + " helps segment " +
                                      std::to_string(next->segment->GetIndex()) + " from byte " +
                                      std::to_string(start + next->range->Begin()) + " to " +
                                      std::to_string(start + next->range->End()));
    entry.worker->StartNext(WorkerInfo(next->segment, entry.source), next->range);
    // Recorded at once, as a start is: the task must not settle meanwhile.
    entry.state = WorkerState::kConnecting;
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
    // Its connection is gone: a worker refused for the server's connection
    // limit takes the slot now, or the next one refused does. Else the rest
    // could wait for a refused worker that nothing ever restarts.
    if (!RestartFirstForbidden()) ++freeSlots_;
}

int32_t CDownloadTask::IdleWorker(int32_t index) const {
    for (size_t i = 0; i < workers_.size(); ++i) {
        const WorkerEntry& entry = workers_[i];
        if (static_cast<int32_t>(i) != index && !entry.retired &&
            entry.state == WorkerState::kCompleted)
            return static_cast<int32_t>(i);
    }
    return -1;
}

bool CDownloadTask::OtherWorkerBusy(int32_t index) const {
    for (size_t i = 0; i < workers_.size(); ++i) {
        const WorkerEntry& entry = workers_[i];
        if (static_cast<int32_t>(i) == index || entry.retired) continue;
        if (entry.state == WorkerState::kDownloading || entry.state == WorkerState::kConnecting ||
            entry.state == WorkerState::kForbidden)
            return true;
    }
    return false;
}

bool CDownloadTask::RefusedWorkerWaits() const {
    return std::any_of(workers_.begin(), workers_.end(), [](const WorkerEntry& entry) {
        return !entry.retired && entry.worker->GetState()->GetValue() == WorkerState::kForbidden;
    });
}

void CDownloadTask::ReportStateChange(int32_t index, WorkerState workerState) {
    // The owner hears the state's number, as the installer always told it.
    const auto state = static_cast<int32_t>(workerState);
    Report([this, index, state](IDownloadTaskListener& l) {
        if (index == -1) {
            l.OnTaskStateChange(taskId_, state);
        } else {
            l.OnWorkerStateChange(taskId_, index, state);
        }
    });
}

void CDownloadTask::SettleWriters(bool finish) {
    if (writersSettled_) return;
    writersSettled_ = true;
    SetFileWorkRunning(true);
    std::vector<const CFileWriter*> running;
    for (const auto& writer : writers_) {
        if (std::ranges::find(settledWriters_, writer.get()) != settledWriters_.end()) continue;
        running.push_back(writer.get());
        if (finish) {
            writer->Finish(nullptr);
        } else {
            writer->Stop(nullptr);
        }
    }
    // Other messages wait: nothing else runs on the loop while the writers settle.
    while (!running.empty()) {
        const std::optional<CTaskMessage> settled =
            mailbox_.TakeOf(CTaskMessage::Kind::kWriterSettled, kIdleWait);
        if (!settled) continue;
        settledWriters_.push_back(settled->writer);
        std::erase(running, settled->writer);
    }
    if (segmentHeader_) segmentHeader_->Close();
    SetFileWorkRunning(false);
}

void CDownloadTask::ReleaseWriters() {
    writers_.clear();  // the last references: each writer's thread is joined
    // Their settled messages are queued by now; a new writer may take the
    // address of an old one, so none of them may stay.
    while (mailbox_.TakeOf(CTaskMessage::Kind::kWriterSettled, std::chrono::milliseconds(0))) {
    }
    settledWriters_.clear();
}

void CDownloadTask::SetFileWorkRunning(bool running) {
    fileWorkRunning_ = running;
    Publish();
}

void CDownloadTask::HandleReceivePass(const CTaskMessage& message) {
    // A released worker's report arrives after its watch is gone.
    if (!slowWatch_ || IndexOf(message.worker) == -1) return;
    const CPassReport& report = message.pass;
    switch (report.kind) {
        case CPassReport::Kind::kBegan:
            return slowWatch_->Begin(*report.connection, report.pass, report.segment, report.at);
        case CPassReport::Kind::kRate:
            return slowWatch_->Sample(*report.connection, report.rate, report.at);
        case CPassReport::Kind::kEnded:
            return slowWatch_->End(*report.connection);
    }
}

void CDownloadTask::HandleWorkerRefused(const CTaskMessage& message) {
    if (restarting_) return;
    if (freeSlots_ >= 1) {
        const bool restarted = RestartFirstForbidden();
        --freeSlots_;
        if (restarted) {
            speedController_->Redistribute();
            return;
        }
    }
    speedController_->Redistribute();
    ReportError(IndexOf(message.worker), message.result);
    const WorkerState live = LiveOverallState();
    if (live != WorkerState::kDownloading && live != WorkerState::kConnecting) {
        for (const auto& entry : workers_) entry.worker->Abort();
    }
}

void CDownloadTask::RestartAfterRemoteChange() {
    restarting_ = true;
    const bool startAgain = restarts_++ == 0;
    common::Log(common::kLogError, startAgain
                                       ? "The file on the server has changed; starting again"
                                       : "The file on the server has changed again; giving up");
    StopCurrentWorkers();  // what the old plan's workers posted meanwhile is dropped
    SettleWriters(false);
    // Nothing of the old version may join the new one: its files go.
    fileManager_->DiscardPlan();
    restarting_ = false;
    const std::wstring reason = common::code::Describe(common::code::kRemoteChanged);
    if (stopsPosted_.load() != stopsHandled_) return;  // the owner stops the task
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

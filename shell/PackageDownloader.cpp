#include "shell/PackageDownloader.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "CompiledSettings.h"
#include "common/Log.h"
#include "common/Result.h"
#include "common/ResultCodes.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/task/DownloadTask.h"

namespace tessary {
namespace {

constexpr int32_t kStateIdle = 0;
constexpr int32_t kStateDownloading = 1;
constexpr int32_t kStateFailed = 5;

/// The last segment of the address's path: the name the download is saved
/// under, whatever name the server suggests.
std::wstring PackageFileName(const std::wstring& address) {
    const std::wstring path = address.substr(0, address.find(L'?'));
    return path.substr(path.rfind(L'/') + 1);
}

/// `mirrors`: further addresses of the same package, its sources beside
/// `address` when the download adapts to the network.
std::shared_ptr<downloader::CConfig> PackageConfig(const std::wstring& address,
                                                   std::vector<std::wstring> mirrors) {
    auto config = std::make_shared<downloader::CConfig>();
    config->SetConnectTimeout(30000);
    config->SetBufferSize(8192);
    config->SetReserved1(30000);
    config->SetRetryCount(5);
    config->SetRetryInterval(1);
    config->SetConnectionCount(3);
    config->SetRenameIfExists(0);
    // The server's answer names no file here: what the installer replaces,
    // and deletes after a failed check, is only ever its own download.
    config->SetFileName(PackageFileName(address));
    config->SetUseFileName(true);
    // Off unless the vendor or the user asks: the download as first designed.
    if (common::GetSetting("TESSARY_ADAPTIVE") == "1") {
        downloader::EnableAdaptiveTransfer(*config);
        config->SetMirrors(std::move(mirrors));
    }
    return config;
}

void DeleteFile(const std::wstring& path) {
    try {
        Poco::File file(common::ToUtf8(path));
        if (file.exists()) file.remove();
    } catch (const Poco::Exception& e) {
        common::Log(common::kLogError, "Fail to delete " + e.displayText());
    }
}

}  // namespace

CPackageDownloader::CPackageDownloader(std::wstring destination)
    : destination_(std::move(destination)) {}

CPackageDownloader::~CPackageDownloader() {
    {
        std::lock_guard<std::mutex> guard(eventLock_);
        closing_ = true;
    }
    // Outside the event lock: a worker reporting right now waits for it, and
    // stopping joins that worker. The segment files stay for resume.
    for (const auto& task : tasks_) task->StopWorkers();
}

std::vector<std::string> CPackageDownloader::DownloadHosts() {
    std::vector<std::string> hosts{common::GetSetting("TESSARY_DOWNLOAD_HOST")};
    const std::string mirrors = common::GetSetting("TESSARY_DOWNLOAD_MIRRORS");
    const char* separators = ", \t";
    for (size_t start = mirrors.find_first_not_of(separators); start != std::string::npos;) {
        const size_t end = mirrors.find_first_of(separators, start);
        hosts.push_back(mirrors.substr(start, end - start));
        start = mirrors.find_first_not_of(separators, end);
    }
    return hosts;
}

std::vector<std::wstring> CPackageDownloader::PackageAddresses(const std::string& host) {
    // Plain HTTP unless the setting asks for HTTPS; the signature check is the same.
    const wchar_t* scheme =
        common::GetSetting("TESSARY_DOWNLOAD_SCHEME") == "https" ? L"https://" : L"http://";
    return {scheme + common::FromUtf8(host) + L"/download/vlm/VarloManagerSetupFile.exe"};
}

std::vector<std::wstring> CPackageDownloader::PackageAddresses() {
    return PackageAddresses(DownloadHosts().front());
}

std::wstring CPackageDownloader::AddressWithVersion(const std::wstring& address,
                                                    const std::string& version) {
    if (address.empty()) return address;
    const wchar_t* separator = address.find(L'?') == std::wstring::npos ? L"?" : L"&";
    return address + separator + L"web_ver=" + common::FromUtf8(version);
}

std::vector<std::wstring> CPackageDownloader::TaskAddresses(const std::string& host) {
    std::vector<std::wstring> addresses = PackageAddresses(host);
    for (auto& address : addresses) address = AddressWithVersion(address, TESSARY_VERSION_TEXT);
    return addresses;
}

bool CPackageDownloader::IsUnreachable(int32_t code) {
    using namespace common::code;
    return code == kHostNotFound || code == kHostUnknown || code == kConnectFailed ||
           code == kHttpConnectFailed;
}

bool CPackageDownloader::StartDownload() {
    const std::vector<std::string> hosts = DownloadHosts();
    const size_t packages = PackageAddresses(hosts.front()).size();
    state_.Begin(static_cast<int32_t>(packages));
    bool started = false;
    for (size_t i = 0; i < packages; ++i) {
        // The dialog's start stays one step: the signal watcher ends the
        // process while it runs, and a task that failed to start is told
        // below, once, after every start.
        auto [task, code] = StartTask(i, hosts, 0);
        // A host that cannot be reached hands the package to the next one.
        for (size_t next = 1; code < 0 && IsUnreachable(code) && next < hosts.size(); ++next) {
            common::Log(common::kLogWarning,
                        "Cannot reach " +
                            common::RedactAddress(common::ToUtf8(task->GetAddress())) + " (error " +
                            std::to_string(code) + "), trying the next download host: " +
                            common::RedactAddress(common::ToUtf8(TaskAddresses(hosts[next])[i])));
            std::tie(task, code) = StartTask(i, hosts, next);
        }
        if (code >= 0) {
            started = true;
            continue;
        }
        std::lock_guard<std::mutex> guard(eventLock_);
        RecordEnd(task, code);
    }
    // Tasks that failed to start are told here, once, after every start: a
    // started task that already ended could not have seen them.
    std::lock_guard<std::mutex> guard(eventLock_);
    if (state_.IsAllDone()) NotifyFinished();
    return started;
}

std::pair<CPackageDownloader::TaskPtr, int32_t> CPackageDownloader::StartTask(
    size_t index, const std::vector<std::string>& hosts, size_t first) {
    const std::wstring address = TaskAddresses(hosts[first])[index];
    std::vector<std::wstring> mirrors;
    for (size_t host = first + 1; host < hosts.size(); ++host)
        mirrors.push_back(TaskAddresses(hosts[host])[index]);
    downloader::CDownloadTask::Parameters parameters;
    parameters.address = address;
    parameters.destination = destination_;
    parameters.taskId = static_cast<int64_t>(index);
    auto task = std::make_shared<downloader::CDownloadTask>(std::move(parameters));
    task->SetConfig(PackageConfig(address, std::move(mirrors)));
    task->SetListener(this);
    // Listed before it starts: a small file may complete before Start
    // returns, and its completion must find the task.
    {
        std::lock_guard<std::mutex> guard(taskLock_);
        tasks_.push_back(task);
    }
    task->Start();
    const int32_t code = WaitStarted(task->GetTaskId());
    if (code < 0) {
        std::lock_guard<std::mutex> guard(taskLock_);
        tasks_.erase(std::find(tasks_.begin(), tasks_.end(), task));
    }
    return {task, code};
}

double CPackageDownloader::GetProgress() {
    if (tasks_.empty()) return 0;
    const double share = 1.0 / static_cast<double>(tasks_.size());
    double progress = 0;
    for (const auto& task : tasks_) {
        progress += TaskPercent(task->GetDownloadedSize(), task->GetTotalSize()) * share;
    }
    return progress;
}

std::pair<int64_t, int64_t> CPackageDownloader::GetByteCounts() {
    std::pair<int64_t, int64_t> counts{0, 0};
    for (const auto& task : tasks_) {
        counts.first += task->GetDownloadedSize();
        counts.second += task->GetTotalSize();
    }
    return counts;
}

double CPackageDownloader::TaskPercent(int64_t downloaded, int64_t total) {
    if (total == 0) return 100;
    const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    return std::clamp(percent, 0.0, 100.0);
}

CPackageDownloader::TaskList CPackageDownloader::GetCompletedTasks() {
    std::lock_guard<std::mutex> guard(taskLock_);
    return completed_;
}

void CPackageDownloader::OnTaskStarted(int64_t taskId, int32_t code) {
    {
        std::lock_guard<std::mutex> guard(eventLock_);
        startCodes_[taskId] = code;
    }
    started_.notify_all();
}

int32_t CPackageDownloader::WaitStarted(int64_t taskId) {
    std::unique_lock<std::mutex> lock(eventLock_);
    started_.wait(lock, [&] { return startCodes_.count(taskId) != 0; });
    // Taken: the task of the next download host has the same id.
    return startCodes_.extract(taskId).mapped();
}

void CPackageDownloader::OnTaskComplete(int64_t taskId) {
    if (closing_) return;
    std::lock_guard<std::mutex> guard(eventLock_);
    if (closing_) return;
    TaskPtr task = FindTask(taskId);
    if (!task || ended_.count(taskId)) return;
    {
        std::lock_guard<std::mutex> taskGuard(taskLock_);
        completed_.push_back(task);
    }
    RecordEnd(task, common::code::kSuccess);
    if (state_.IsAllDone()) NotifyFinished();
}

void CPackageDownloader::OnTaskError(int64_t taskId, std::shared_ptr<common::CResult> result) {
    RecordCause(taskId, -1, result);
    const int32_t code = result ? result->GetCode() : common::code::kUnexpected;
    FailTask(taskId, code < 0 ? code : common::code::kTooManyRetries);
}

void CPackageDownloader::OnTaskStateChange(int64_t taskId, int32_t state) {
    if (state == kStateIdle || state == kStateFailed) {
        FailTask(taskId, common::code::kTooManyRetries);
    }
}

void CPackageDownloader::OnWorkerError(int64_t taskId, int32_t workerIndex,
                                       std::shared_ptr<common::CResult> result) {
    RecordCause(taskId, workerIndex, result);
}

void CPackageDownloader::OnWorkerStateChange(int64_t taskId, int32_t workerIndex, int32_t state) {
    if (state != kStateDownloading) return;
    std::lock_guard<std::mutex> guard(eventLock_);
    if (const auto task = failures_.find(taskId); task != failures_.end())
        task->second.erase(workerIndex);
}

void CPackageDownloader::OnTaskRestart(int64_t taskId, std::shared_ptr<common::CResult>) {
    std::lock_guard<std::mutex> guard(eventLock_);
    failures_.erase(taskId);
}

void CPackageDownloader::RecordCause(int64_t taskId, int32_t workerIndex,
                                     const std::shared_ptr<common::CResult>& result) {
    const int32_t code = result ? result->GetCode() : common::code::kSuccess;
    if (code >= 0 || code == common::code::kTooManyRetries ||
        common::code::IsConnectionLimit(code)) {
        return;
    }
    std::lock_guard<std::mutex> guard(eventLock_);
    failures_[taskId].emplace(workerIndex, Failure{code, failuresRecorded_++});
}

int32_t CPackageDownloader::FirstFailureOf(const TaskPtr& task) {
    // A worker tells of its failed state before the failure itself: once
    // its thread is joined, that report is in.
    task->StopWorkers();
    std::lock_guard<std::mutex> guard(eventLock_);
    const auto found = failures_.find(task->GetTaskId());
    if (found == failures_.end() || found->second.empty()) return common::code::kSuccess;
    const auto first = std::min_element(
        found->second.begin(), found->second.end(),
        [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    return first->second.code;
}

void CPackageDownloader::FailTask(int64_t taskId, int32_t code) {
    if (closing_) return;
    std::lock_guard<std::mutex> guard(eventLock_);
    if (closing_) return;
    TaskPtr task = FindTask(taskId);
    if (!task || ended_.count(taskId)) return;
    DeleteFile(task->GetTargetPath());
    RecordEnd(task, code);
    if (state_.IsAllDone()) NotifyFinished();
}

void CPackageDownloader::RecordEnd(const TaskPtr& task, int32_t code) {
    ended_.insert(task->GetTaskId());
    if (code != common::code::kSuccess) errors_.emplace(code, task);
    state_.OneDone();
}

void CPackageDownloader::NotifyFinished() {
    if (listener_) listener_->OnDownloadFinished(errors_);
}

CPackageDownloader::TaskPtr CPackageDownloader::FindTask(int64_t taskId) {
    std::lock_guard<std::mutex> guard(taskLock_);
    for (const auto& task : tasks_) {
        if (task->GetTaskId() == taskId) return task;
    }
    return nullptr;
}

}  // namespace tessary

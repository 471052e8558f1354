#include "shell/TessaryDlg.h"

#include <Poco/Timestamp.h>

#include <string>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/task/DownloadTask.h"
#include "shell/DataFolder.h"
#include "shell/DiagnosticLog.h"
#include "shell/PackageInstaller.h"

namespace tessary {
namespace {

constexpr const char* kProductName = "Varlo Manager";

/// The log line of one failure, or empty for codes that are not logged.
/// `name` is the target path, or the address when the task never had one.
std::string FailureLine(int32_t code, const std::string& name) {
    switch (code) {
        case -12404:
            return "Name: " + name + ": Server Response: 404";
        case -12500:
            return "Name: " + name + ": Server Response: 500";
        case -10609:
            return "Name: " + name + ": Reach retry limit";
        default:
            if (code >= -12999 && code <= -12000) return {};
            return "Name: " + name + ": Not connect to internet";
    }
}

/// The task's target path, or its address before it had one.
std::string NameOf(downloader::CDownloadTask& task) {
    const std::string path = common::ToUtf8(task.GetTargetPath());
    return path.empty() ? common::RedactAddress(common::ToUtf8(task.GetAddress())) : path;
}

}  // namespace

CTessaryDlg::CTessaryDlg(platform::DialogHost& host, Clock clock)
    : host_(host), clock_(std::move(clock)) {
    startTime_ = clock_();
    const std::string folder = DataFolderPath();
    dataFolder_ = common::FromUtf8(folder);
    if (!CreateDataFolder(folder)) host_.ShowError("Error when creating directory", "Installer");
    SetUpLog(dataFolder_);
    OpenLog();
}

CTessaryDlg::~CTessaryDlg() {
    launcher_.reset();
    controller_.reset();
    // Last, so that the shutdown's own lines still reach the file.
    CloseLog();
}

CTessaryDlg::Clock CTessaryDlg::SystemClock() {
    return [] { return static_cast<int64_t>(Poco::Timestamp().epochMicroseconds()); };
}

void CTessaryDlg::OnInitDialog() {
    host_.SetProgressRange(1, 100);
    host_.SetProgressPosition(1);
    title_ = std::string(kProductName) + " Installer";
    host_.SetTitle(title_);
    host_.SetMessageText("Please wait while the Install Wizard downloads " +
                         std::string(kProductName) + ". \nThis may take several minutes.");
    host_.SetTimer(kStartTimer, kStartDelayMs);
}

void CTessaryDlg::OnTimer(int id) {
    if (id == kStartTimer) {
        StartDownload();
    } else {
        ShowProgress(id);
    }
}

void CTessaryDlg::StartDownload() {
    host_.KillTimer(kStartTimer);
    if (common::GetSetting("TESSARY_SETUP_PUBLIC_KEY").empty()) {
        // Nothing unsigned is run: a download could never be used.
        Fail(
            "No public key configured (TESSARY_SETUP_PUBLIC_KEY): no setup program can be "
            "checked, so nothing is downloaded or run");
        return;
    }
    for (const auto& address : CPackageDownloader::PackageAddresses())
        common::Log(common::kLogInfo,
                    "Download started: " + common::RedactAddress(common::ToUtf8(address)));
    controller_ = std::make_unique<CPackageDownloader>(dataFolder_);
    controller_->SetListener(this);
    startTime_ = clock_();
    // When nothing starts, the finish message is already posted.
    if (controller_->StartDownload()) host_.SetTimer(kProgressTimer, kProgressIntervalMs);
}

void CTessaryDlg::ShowProgress(int id) {
    int position = 0;
    if (id == kProgressTimer && controller_) {
        position = ProgressPosition(controller_->GetProgress());
    }
    host_.SetProgressPosition(position);
    host_.SetPercentText(std::to_string(position) + "%");
}

void CTessaryDlg::OnDownloadFinished(ErrorSet errors) {
    // Window work stays on the dialog's thread: the timer is stopped when
    // the message arrives there.
    {
        std::lock_guard<std::mutex> guard(lock_);
        errors_ = std::move(errors);
    }
    host_.PostMessage(kDownloadFinishedMessage);
}

void CTessaryDlg::OnInstallFinished() { host_.PostMessage(kInstallFinishedMessage); }

void CTessaryDlg::OnMessage(unsigned message) {
    if (message == kDownloadFinishedMessage) FinishDownload();
    if (message == kInstallFinishedMessage) FinishInstall();
}

void CTessaryDlg::FinishInstall() {
    const std::string failure = launcher_ ? launcher_->GetFailure() : std::string();
    if (!HasRunSetupProgram() && !failure.empty()) {
        host_.ShowFailure(failure);  // the launcher logged it
    }
    host_.PostMessage(platform::kCloseMessage);
}

void CTessaryDlg::Fail(const std::string& reason) {
    common::Log(common::kLogError, reason);
    host_.ShowFailure(reason);
    host_.PostMessage(platform::kCloseMessage);
}

std::string CTessaryDlg::DownloadFailureText() {
    std::lock_guard<std::mutex> guard(lock_);
    if (errors_.empty()) return "Nothing was downloaded";
    const auto& [code, task] = *errors_.begin();
    std::string reason = common::ToUtf8(common::code::Describe(code));
    if (const std::wstring detail = task->GetStartFailureText(); !detail.empty())
        reason += ": " + common::ToUtf8(detail);
    return "Download of " + common::RedactAddress(common::ToUtf8(task->GetAddress())) +
           " failed: " + reason + " (error " + std::to_string(code) + ")";
}

void CTessaryDlg::FinishDownload() {
    // A second report (more than one task ending last) must not start a
    // second launcher.
    if (downloadFinished_) return;
    downloadFinished_ = true;
    const int64_t elapsed = clock_() - startTime_;
    host_.KillTimer(kProgressTimer);
    LogFailures();
    completed_ = controller_ ? controller_->GetCompletedTasks() : CPackageDownloader::TaskList();
    if (completed_.empty()) {
        Fail(DownloadFailureText());
        return;
    }
    for (const auto& task : completed_) {
        common::Log(common::kLogInfo,
                    "Downloaded " + common::RedactAddress(common::ToUtf8(task->GetAddress())) +
                        ": " + std::to_string(task->GetTotalSize()) + " bytes in " +
                        std::to_string(elapsed / 1000) + " ms");
    }
    // Every byte is in: the percentage says so before the setup program starts.
    host_.SetProgressPosition(100);
    host_.SetPercentText("100%");
    launcher_ = std::make_unique<CPackageInstaller>(completed_);
    launcher_->SetListener(this);
    host_.Hide();
    launcher_->SetElapsedText(std::to_string(elapsed / 1000));
    launcher_->Start();
}

void CTessaryDlg::LogFailures() {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [code, task] : errors_) {
        const std::string line = FailureLine(code, NameOf(*task));
        if (!line.empty()) common::Log(common::kLogWarning, line);
    }
}

bool CTessaryDlg::HasRunSetupProgram() const { return launcher_ && launcher_->GetRunCount() > 0; }

}  // namespace tessary

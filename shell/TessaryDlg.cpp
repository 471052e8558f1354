#include "shell/TessaryDlg.h"

#include <Poco/Timestamp.h>

#include <string>

#include "common/Log.h"
#include "common/Text.h"
#include "downloader/task/DownloadTask.h"
#include "shell/DataFolder.h"
#include "shell/DiagnosticLog.h"
#include "shell/PackageInstaller.h"

namespace tessary {
namespace {

constexpr const char* kProductName = "Varlo Manager";

/// The log line of one failure, or empty for codes that are not logged.
std::string FailureLine(int32_t code, const std::string& name) {
    switch (code) {
        case -12404:
            return "Name: " + name + "Server Response: 404";
        case -12500:
            return "Name: " + name + "Server Response: 500";
        case -10609:
            return "Name: " + name + ": Reach retry limit";
        default:
            if (code >= -12999 && code <= -12000) return {};
            return "Name: " + name + ": Not connect to internet";
    }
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

void CTessaryDlg::OnInstallFinished() { host_.PostMessage(platform::kCloseMessage); }

void CTessaryDlg::OnMessage(unsigned message) {
    if (message == kDownloadFinishedMessage) FinishDownload();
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
        host_.PostMessage(platform::kCloseMessage);
        return;
    }
    launcher_ = std::make_unique<CPackageInstaller>(completed_);
    launcher_->SetListener(this);
    host_.Hide();
    launcher_->SetElapsedText(std::to_string(elapsed / 1000));
    launcher_->Start();
}

void CTessaryDlg::LogFailures() {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [code, task] : errors_) {
        const std::string line = FailureLine(code, common::ToUtf8(task->GetTargetPath()));
        if (!line.empty()) common::Log(common::kLogWarning, line);
    }
}

bool CTessaryDlg::HasRunSetupProgram() const { return launcher_ && launcher_->GetRunCount() > 0; }

}  // namespace tessary

/*
 * Drives an installer dialog from its first timer tick to its close. The start timer leads to the
 * signature fetches and then to the downloader, and a second timer redraws the percentage while
 * the tasks run. The downloader and the launcher report back by posting a message, so their
 * results are handled in OnMessage: the first message logs the failures and starts the launcher,
 * the second closes the dialog. State that other threads touch is kept apart: errors_ is guarded
 * by lock_, while runningLauncher_ and starting_ are atomics. A run that ends before a launcher
 * exists goes through Fail, which logs, shows advice and posts the close.
 */
#include "shell/TessaryDlg.h"

#include <Poco/Timestamp.h>

#include <algorithm>
#include <string>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Settings.h"
#include "common/SizeText.h"
#include "common/Text.h"
#include "downloader/task/DownloadTask.h"
#include "shell/DataFolder.h"
#include "shell/DiagnosticLog.h"
#include "shell/FailureAdvice.h"
#include "shell/PackageInstaller.h"

namespace tessary {
namespace {

constexpr const char* kProductName = "Varlo Manager";

/// The log line of one failure, or empty for codes that are not logged.
/// `name` is the target path, or the address when the task never had one.
std::string FailureLine(int32_t code, const std::string& name) {
    // Two of the codes with a line of their own lie inside the range that the default case drops:
    // -12404 gives a line, while -12403 gives an empty string and LogFailures skips it. A code
    // outside that range and without a case of its own, such as -5, gets the connection line.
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
    // Only the address is redacted; a target path goes into the log as it is.
    return path.empty() ? common::RedactAddress(common::ToUtf8(task.GetAddress())) : path;
}

}  // namespace

CTessaryDlg::CTessaryDlg(platform::DialogHost& host, Clock clock)
    : host_(host), clock_(std::move(clock)) {
    startTime_ = clock_();
    const std::string folder = DataFolderPath();
    dataFolder_ = common::FromUtf8(folder);
    // A failed creation does not end the constructor. The folder is checked next in either case,
    // and a problem found there makes StartDownload refuse to go on.
    if (!CreateDataFolder(folder)) host_.ShowError("Error when creating directory", "Installer");
    // A folder another user can change gets neither the log (its name could
    // be pointed at any file) nor the download; the start says why.
    folderProblem_ = DataFolderProblem(folder);
    if (!folderProblem_.empty()) return;
    SetUpLog(dataFolder_);
    OpenLog();
}

CTessaryDlg::~CTessaryDlg() {
    // Cleared before the launcher is destroyed, so that a ForwardSignal that begins after this
    // point finds null and does nothing.
    runningLauncher_ = nullptr;
    launcher_.reset();
    controller_.reset();
    // Last, so that the shutdown's own lines still reach the file.
    CloseLog();
}

CTessaryDlg::Clock CTessaryDlg::SystemClock() {
    // This is wall-clock time, so setting the system clock during a download shifts the elapsed
    // time that FinishDownload works out. The transfer rate is not affected, since SampleTransfer
    // reads the steady clock.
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
    // Stopped before the checks, so that the paths that fail also leave no start timer behind to
    // begin the download again.
    host_.KillTimer(kStartTimer);
    if (!folderProblem_.empty()) {
        Fail("Data folder refused: " + folderProblem_, advice::ForUnsafeFolder(folderProblem_));
        return;
    }
    // Nothing unsigned is run: without a usable key or signature a download
    // could never be used, so both are settled before the download starts.
    const SetupSignature check;
    if (const std::string problem = check.KeyProblem(); !problem.empty()) {
        Fail("Setup program key (TESSARY_SETUP_PUBLIC_KEY): " + problem +
                 ", so nothing is downloaded or run",
             advice::kNoValidKey);
        return;
    }
    // The flag covers just the part that blocks this thread on the network. StartTasks may return
    // early after a failed signature, and the flag is still cleared then.
    starting_ = true;
    StartTasks();
    starting_ = false;
}

void CTessaryDlg::StartTasks() {
    const std::vector<std::string> hosts = CPackageDownloader::DownloadHosts();
    // The first host stands for all of them: FetchSignature uses the same package index in each
    // host's address list, so the lists must have the same length and order.
    const size_t packages = CPackageDownloader::TaskAddresses(hosts.front()).size();
    for (size_t i = 0; i < packages; ++i) {
        // One missing signature ends the start before controller_ exists. FetchSignature has
        // already shown the failure and posted the close.
        if (!FetchSignature(i, hosts)) return;
    }
    controller_ = std::make_unique<CPackageDownloader>(dataFolder_);
    controller_->SetListener(this);
    // Taken again here, so that the elapsed time leaves out the start delay and the signature
    // fetches.
    startTime_ = clock_();
    // When nothing starts, the finish message is already posted.
    if (controller_->StartDownload()) host_.SetTimer(kProgressTimer, kProgressIntervalMs);
}

bool CTessaryDlg::FetchSignature(size_t package, const std::vector<std::string>& hosts) {
    // Only an unreachable server moves on to the next host. A server that is not trusted, or an
    // answer without a usable signature, fails at once, even when other hosts remain.
    for (size_t host = 0; host < hosts.size(); ++host) {
        const std::string address =
            common::ToUtf8(CPackageDownloader::TaskAddresses(hosts[host])[package]);
        const std::string failure =
            "Setup program of " + common::RedactAddress(address) + " not downloaded, ";
        try {
            // Stored under the package's index; the whole map goes to the launcher once the
            // download has finished.
            signatures_[static_cast<int64_t>(package)] = SetupSignature::FetchSignature(address);
            common::Log(common::kLogInfo, "Download started: " + common::RedactAddress(address));
            return true;
        } catch (const ServerUnreachable& e) {
            // The next download host serves the same file; whichever serves
            // it, the signature check is the same.
            if (host + 1 < hosts.size()) {
                common::Log(common::kLogWarning,
                            "Cannot reach " + common::RedactAddress(address) +
                                ", trying the next download host: " + e.what());
                continue;
            }
            Fail(failure + e.what(), advice::kCannotReachServer);
        } catch (const ServerNotTrusted& e) {
            Fail(failure + e.what(), advice::kServerNotTrusted);
        } catch (const std::exception& e) {
            Fail(failure + e.what(), advice::kNoSignature);
        }
        return false;
    }
    return false;
}

void CTessaryDlg::ShowProgress(int id) {
    // Stays 0 for a timer other than the progress timer, and for a tick that comes before the
    // controller exists.
    int position = 0;
    if (id == kProgressTimer && controller_) {
        position = ProgressPosition(controller_->GetProgress());
        host_.SetProgressDetails(SampleTransfer());
    }
    host_.SetProgressPosition(position);
    host_.SetPercentText(std::to_string(position) + "%");
}

std::string CTessaryDlg::SampleTransfer() {
    const auto [downloaded, total] = controller_->GetByteCounts();
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - sampledAt_).count();
    // The first call has no earlier sample (-1), and a count that fell gives no meaningful
    // difference; both yield 0, which TransferText shows as no rate. Going from 1 MiB to 4 MiB in
    // 2 seconds gives 1.5 MiB/s.
    const double rate = sampledBytes_ >= 0 && downloaded >= sampledBytes_ && seconds > 0
                            ? static_cast<double>(downloaded - sampledBytes_) / seconds
                            : 0.0;
    // Each call replaces the sample, so a second caller would shorten the interval that the next
    // rate is measured over.
    sampledBytes_ = downloaded;
    sampledAt_ = now;
    return TransferText(downloaded, total, rate);
}

std::string CTessaryDlg::TransferText(int64_t downloaded, int64_t total, double bytesPerSecond) {
    std::string text = common::ByteSizeText(static_cast<double>(downloaded));
    if (total > 0) text += " / " + common::ByteSizeText(static_cast<double>(total));
    // Returning here also keeps the division below from meeting a rate of 0.
    if (bytesPerSecond <= 0) return text;
    text += "  " + common::ByteSizeText(bytesPerSecond) + "/s";
    if (total > 0) {
        // More bytes than the announced total count as nothing left, not as a negative time. With
        // 12 of 32 MiB at 1.5 MiB/s, 20 / 1.5 + 0.5 is 13.8, cut to 13 seconds.
        const double left = static_cast<double>(std::max<int64_t>(total - downloaded, 0));
        text += "  left " + common::DurationText(static_cast<int64_t>(left / bytesPerSecond + 0.5));
    }
    return text;
}

void CTessaryDlg::OnDownloadFinished(ErrorSet errors) {
    // Window work stays on the dialog's thread: the timer is stopped when
    // the message arrives there.
    {
        // The set is stored before the message is posted, so FinishDownload finds it when the
        // message arrives. The lock is released first, because the post does not need it.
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
    // The launcher's failure is shown only when no setup program was started; once one has run,
    // the dialog closes without a word. The close is posted in both cases.
    if (!HasRunSetupProgram() && !failure.empty()) {
        host_.ShowFailure(failure);  // the launcher logged the details
    }
    host_.PostMessage(platform::kCloseMessage);
}

void CTessaryDlg::OnInterrupted(int signal) {
    LogInterrupted(signal);
    host_.ShowFailure(advice::kInterrupted);
}

void CTessaryDlg::LogInterrupted(int signal) {
    common::Log(common::kLogWarning, "Interrupted by signal " + std::to_string(signal) +
                                         "; the partial download stays for the next run");
}

void CTessaryDlg::ForwardSignal(int signal) {
    // The pointer is loaded once, so the null test and the call use the same value even if the
    // destructor clears the atomic in between.
    if (CPackageInstaller* launcher = runningLauncher_.load()) launcher->Interrupt(signal);
}

void CTessaryDlg::Fail(const std::string& reason, const std::string& advice) {
    common::Log(common::kLogError, reason);
    host_.ShowFailure(advice);
    // Posted, not carried out here, so the caller can still return through its own code before the
    // dialog closes.
    host_.PostMessage(platform::kCloseMessage);
}

void CTessaryDlg::FailDownload() {
    std::unique_lock<std::mutex> guard(lock_);
    if (errors_.empty()) {
        // Released before Fail, so that the lock is not held while the failure is shown to the
        // person.
        guard.unlock();
        Fail("Nothing was downloaded", advice::kCannotReachServer);
        return;
    }
    const auto [code, task] = *errors_.begin();
    guard.unlock();
    // The screen follows what went wrong first (a full disk, a refused
    // certificate), not the code the attempts ended with; the log keeps that.
    const int32_t cause = controller_ ? controller_->FirstFailureOf(task) : 0;
    std::string reason = common::ToUtf8(common::code::Describe(code));
    if (const std::wstring detail = task->GetStartFailureText(); !detail.empty())
        reason += ": " + common::ToUtf8(detail);
    Fail("Download of " + common::RedactAddress(common::ToUtf8(task->GetAddress())) +
             " failed: " + reason + " (error " + std::to_string(code) + ")",
         advice::ForDownloadFailure(cause != 0 ? cause : code));
}

void CTessaryDlg::FinishDownload() {
    // A second report (more than one task ending last) must not start a
    // second launcher.
    if (downloadFinished_) return;
    // A plain bool is enough, as only the dialog's thread gets here, through OnMessage.
    downloadFinished_ = true;
    // In microseconds, as the clock counts: 2500000 is logged as 2500 ms, and the launcher gets
    // the same figure as text.
    const int64_t elapsed = clock_() - startTime_;
    host_.KillTimer(kProgressTimer);
    LogFailures();
    completed_ = controller_ ? controller_->GetCompletedTasks() : CPackageDownloader::TaskList();
    // One completed task is enough to go on. Failures of the others have been logged above but are
    // not shown.
    if (completed_.empty()) {
        FailDownload();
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
    // controller_ cannot be null here, because without it the task list is empty and the method
    // has already returned.
    const auto [downloaded, total] = controller_->GetByteCounts();
    host_.SetProgressDetails(TransferText(downloaded, total, 0));
    host_.SetPercentText("100%");
    launcher_ = std::make_unique<CPackageInstaller>(completed_, SetupSignature(), signatures_);
    launcher_->SetListener(this);
    host_.Hide();
    launcher_->SetElapsedText(std::to_string(elapsed / 1000));
    // Published before Start, so that a signal arriving while the launcher starts can already be
    // passed on.
    runningLauncher_ = launcher_.get();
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

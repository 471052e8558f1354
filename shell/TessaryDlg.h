// The progress dialog's logic: opens, starts the download after a second,
// shows the percentage every two seconds, logs the run and its failures, hands
// the downloaded setup programs to the launcher and closes, saying why when
// nothing could be run. It reaches the window only through a DialogHost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialog/DialogHost.h"
#include "shell/PackageDownloadListener.h"
#include "shell/PackageDownloader.h"
#include "shell/PackageInstallListener.h"
#include "shell/SetupSignature.h"

namespace tessary {

class CPackageInstaller;

class CTessaryDlg : public platform::DialogClient,
                    public IPackageDownloadListener,
                    public IPackageInstallListener {
public:
    /// Microseconds since 1970-01-01 UTC.
    using Clock = std::function<int64_t()>;

    static constexpr int kStartTimer = 3;
    static constexpr int kStartDelayMs = 1000;
    static constexpr int kProgressTimer = 1;
    static constexpr int kProgressIntervalMs = 2000;
    static constexpr unsigned kDownloadFinishedMessage = platform::kUserMessage + 2;
    static constexpr unsigned kInstallFinishedMessage = platform::kUserMessage + 3;

    /// Creates the data folder (an error box when it cannot) and sets up and
    /// opens the log there. `clock` gives the time (tests pass their own).
    explicit CTessaryDlg(platform::DialogHost& host, Clock clock = SystemClock());
    /// Waits for the launcher, stops the download, then closes the log.
    ~CTessaryDlg() override;
    CTessaryDlg(const CTessaryDlg&) = delete;
    CTessaryDlg& operator=(const CTessaryDlg&) = delete;

    /// The system's clock.
    static Clock SystemClock();
    /// The progress bar's position for a percentage: truncated toward zero.
    static int ProgressPosition(double progress) { return static_cast<int>(progress); }
    /// "12.0 MiB / 32.0 MiB  1.50 MiB/s  left 0:13": what has arrived of
    /// the total (0: not known yet), and with a rate above 0 the rate and
    /// the time left.
    static std::string TransferText(int64_t downloaded, int64_t total, double bytesPerSecond);

    void OnInitDialog() override;
    void OnTimer(int id) override;
    void OnMessage(unsigned message) override;

    /// Logs that `signal` ended the run and tells the person how to go on;
    /// called on the dialog's thread once the modal loop has ended.
    void OnInterrupted(int signal);
    /// Logs that `signal` ended the run; any thread.
    void LogInterrupted(int signal);
    /// Passes `signal` on to a setup program that runs; any thread.
    void ForwardSignal(int signal);
    /// True while the dialog's thread waits in the start of the download
    /// (the signature, the engine's probe): it does not see a quit then.
    bool IsStarting() const { return starting_.load(); }

    /// Takes the failures over and posts the download-finished message; any
    /// thread.
    void OnDownloadFinished(ErrorSet errors) override;
    /// Posts the install-finished message; any thread.
    void OnInstallFinished() override;

    /// True once a setup program was started.
    bool HasRunSetupProgram() const;
    /// Where the download and the log go, ending in "/".
    const std::wstring& GetDataFolder() const { return dataFolder_; }
    /// The launcher, once the download finished with something to run.
    const CPackageInstaller* GetLauncher() const { return launcher_.get(); }

private:
    void StartDownload();
    /// Fetches the signatures and starts the tasks; the part of the start
    /// that waits for the network.
    void StartTasks();
    /// Fetches the signature of package `package` from the first of `hosts`
    /// that can be reached; false, with the failure shown, when none served it.
    bool FetchSignature(size_t package, const std::vector<std::string>& hosts);
    void ShowProgress(int id);
    /// The transfer text now, with the rate since the last call.
    std::string SampleTransfer();
    void FinishDownload();
    void LogFailures();
    /// Logs `reason`, shows `advice` (the plain words), then closes.
    void Fail(const std::string& reason, const std::string& advice);
    /// Fails with the first of the download's failures.
    void FailDownload();
    void FinishInstall();

    platform::DialogHost& host_;
    const Clock clock_;
    std::string title_ = "Installer";
    CPackageDownloader::TaskList completed_;
    ErrorSet errors_;
    std::mutex lock_;
    std::wstring dataFolder_;
    /// Why the data folder must not be used; empty when it may.
    std::string folderProblem_;
    Signatures signatures_;
    int64_t startTime_ = 0;
    bool downloadFinished_ = false;
    /// The last progress sample, for the rate: bytes (-1: none yet) and when.
    int64_t sampledBytes_ = -1;
    std::chrono::steady_clock::time_point sampledAt_;
    std::unique_ptr<CPackageDownloader> controller_;
    std::unique_ptr<CPackageInstaller> launcher_;
    /// launcher_ for other threads, null until it exists.
    std::atomic<CPackageInstaller*> runningLauncher_{nullptr};
    std::atomic<bool> starting_{false};
};

}  // namespace tessary

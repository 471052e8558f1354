// Runs the downloaded setup programs, one after the other, on a thread of
// its own: checks each one's signature, starts the bytes it checked with the
// installer's identification switches, waits for it and deletes it.
#pragma once

#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "shell/SetupSignature.h"

namespace downloader {
class CDownloadTask;
}

namespace tessary {

class IPackageInstallListener;

class CPackageInstaller : public Poco::Runnable {
public:
    using TaskList = std::vector<std::shared_ptr<downloader::CDownloadTask>>;

    /// Starts the "Worker Thread", which waits for Start. The file of each
    /// task is checked with `check` against its entry in `signatures` (by
    /// task id).
    CPackageInstaller(TaskList tasks, SetupSignature check, Signatures signatures);
    /// Releases the thread if it still waits and joins it.
    ~CPackageInstaller() override;
    CPackageInstaller(const CPackageInstaller&) = delete;
    CPackageInstaller& operator=(const CPackageInstaller&) = delete;

    /// The switches every setup program gets: "/SUBAID" value, "/AID" value,
    /// "/D1" elapsed milliseconds, each pair only when its value is not empty.
    static std::vector<std::string> Arguments(const std::string& subAid, const std::string& aid,
                                              const std::string& elapsedText);
    /// The identification value of a setting, cut to the 19 bytes its field
    /// holds.
    static std::string IdentificationValue(const std::string& setting);

    /// The download time in milliseconds, as decimal text; set before Start.
    void SetElapsedText(const std::string& text) { elapsedText_ = text; }
    const std::string& GetElapsedText() const { return elapsedText_; }
    /// Told when the work is done (not owned); set before Start.
    void SetListener(IPackageInstallListener* listener) { listener_ = listener; }
    /// Releases the thread to run the programs.
    void Start() { startEvent_.Set(); }
    /// Sends `signal` to the setup program that runs, if one does; any
    /// thread. Ctrl+C on a terminal reaches it anyway; a SIGTERM for the
    /// installer then ends it too instead of leaving the installer waiting.
    void Interrupt(int signal);
    /// The number of setup programs that were started.
    int GetRunCount() const { return runCount_.load(); }
    /// What the person at the screen reads about the last setup program that
    /// could not be run (the details are in the log); empty when none failed.
    std::string GetFailure() const;

    void run() override;

private:
    void RunSetupPrograms();
    /// Checks, starts and waits for one program; false when later programs
    /// must not run.
    bool RunOne(const std::string& path, const std::string& signature,
                const std::vector<std::string>& arguments);
    static void DeleteProgram(const std::string& path);
    /// Logs `reason` and keeps `advice` for GetFailure.
    void RecordFailure(const std::string& reason, const std::string& advice);

    const TaskList tasks_;
    std::string elapsedText_;
    const SetupSignature check_;
    const Signatures signatures_;
    Poco::Thread thread_{"Worker Thread"};
    platform::Event startEvent_{platform::Event::Reset::kAuto};
    std::atomic<bool> finished_{false};
    IPackageInstallListener* listener_ = nullptr;
    std::atomic<int> runCount_{0};
    std::mutex runningLock_;
    /// The setup program that runs and is not reaped yet, or 0.
    pid_t running_ = 0;
    mutable std::mutex failureLock_;
    std::string failure_;
};

}  // namespace tessary

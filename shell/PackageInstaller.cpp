#include "shell/PackageInstaller.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/Log.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/task/DownloadTask.h"
#include "shell/FailureAdvice.h"
#include "shell/PackageInstallListener.h"
#include "shell/SetupProgramFile.h"

namespace tessary {
namespace {

// Each identification value has a 20-byte field: 19 bytes and a NUL.
constexpr size_t kIdentificationBytes = 19;

}  // namespace

CPackageInstaller::CPackageInstaller(TaskList tasks, SetupSignature check, Signatures signatures)
    : tasks_(std::move(tasks)), check_(std::move(check)), signatures_(std::move(signatures)) {
    thread_.start(*this);
}

CPackageInstaller::~CPackageInstaller() {
    finished_ = true;
    startEvent_.Set();
    thread_.join();
}

std::vector<std::string> CPackageInstaller::Arguments(const std::string& subAid,
                                                      const std::string& aid,
                                                      const std::string& elapsedText) {
    std::vector<std::string> arguments;
    for (const auto& [name, value] :
         {std::pair{"/SUBAID", subAid}, std::pair{"/AID", aid}, std::pair{"/D1", elapsedText}}) {
        if (value.empty()) continue;
        arguments.emplace_back(name);
        arguments.push_back(value);
    }
    return arguments;
}

std::string CPackageInstaller::IdentificationValue(const std::string& setting) {
    return setting.substr(0, std::min(kIdentificationBytes, setting.find('\0')));
}

void CPackageInstaller::run() {
    while (!finished_) {
        startEvent_.Wait(-1);
        // Released by the destructor: nothing was asked to run.
        if (finished_) break;
        RunSetupPrograms();
        finished_ = true;
        if (listener_) listener_->OnInstallFinished();
    }
}

void CPackageInstaller::RunSetupPrograms() {
    const std::vector<std::string> arguments =
        Arguments(IdentificationValue(common::GetSetting("TESSARY_SUBAID")),
                  IdentificationValue(common::GetSetting("TESSARY_AID")), elapsedText_);
    for (const auto& task : tasks_) {
        const auto signature = signatures_.find(task->GetTaskId());
        if (!RunOne(common::ToUtf8(task->GetTargetPath()),
                    signature == signatures_.end() ? std::string() : signature->second,
                    arguments)) {
            return;
        }
    }
}

bool CPackageInstaller::RunOne(const std::string& path, const std::string& signature,
                               const std::vector<std::string>& arguments) {
    // Downloaded code runs only when its publisher signed it, and becomes
    // executable (for its owner only) only then. The file stays open from
    // the check to the start, so a name swapped in between changes nothing.
    const SetupProgramFile program(path);
    std::string reason = signature.empty() ? "no signature" : program.Problem();
    if (reason.empty()) {
        // Checked where it lies, through a read-only mapping of the same
        // descriptor: a large download is not copied into memory.
        const MappedFile bytes = program.Map();
        reason = bytes.IsMapped() ? check_.CheckBytes(bytes.Bytes(), signature)
                                  : "cannot read the downloaded file";
    }
    const bool genuine = reason.empty();
    if (genuine && !program.MakeExecutable()) reason = std::strerror(errno);
    if (!reason.empty()) {
        RecordFailure("Setup program not run, " + reason + ": " + path,
                      genuine ? advice::kCannotStart : advice::kNotGenuine);
        DeleteProgram(path);
        return false;
    }
    pid_t pid;
    try {
        common::Log(common::kLogInfo, "Starting setup program " + path);
        pid = program.Start(arguments);
    } catch (const std::system_error& e) {
        RecordFailure("Setup program cannot be run, " +
                          std::string(std::strerror(e.code().value())) + ": " + path,
                      advice::kCannotStart);
        DeleteProgram(path);
        return false;
    }
    ++runCount_;
    {
        std::lock_guard<std::mutex> lock(runningLock_);
        running_ = pid;
    }
    SetupProgramFile::WaitUntilEnded(pid);
    {
        std::lock_guard<std::mutex> lock(runningLock_);
        running_ = 0;
    }
    const int status = SetupProgramFile::Wait(pid);
    common::Log(common::kLogInfo, "Setup program ended with status " + std::to_string(status));
    DeleteProgram(path);
    return true;
}

void CPackageInstaller::Interrupt(int signal) {
    // The ended program is reaped only after running_ is cleared under the
    // lock, so its pid cannot belong to another process here.
    std::lock_guard<std::mutex> lock(runningLock_);
    if (running_ > 0) ::kill(running_, signal);
}

std::string CPackageInstaller::GetFailure() const {
    std::lock_guard<std::mutex> lock(failureLock_);
    return failure_;
}

void CPackageInstaller::RecordFailure(const std::string& reason, const std::string& advice) {
    common::Log(common::kLogError, reason);
    std::lock_guard<std::mutex> lock(failureLock_);
    failure_ = advice;
}

void CPackageInstaller::DeleteProgram(const std::string& path) {
    try {
        Poco::File(path).remove();
    } catch (const Poco::Exception& e) {
        common::Log(common::kLogError, e.displayText() + ": Fail to delete" + path);
    }
}

}  // namespace tessary

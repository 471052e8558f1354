#include "shell/PackageInstaller.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Process.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Log.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/task/DownloadTask.h"
#include "shell/PackageInstallListener.h"

namespace tessary {
namespace {

// Each identification value has a 20-byte field: 19 bytes and a NUL.
constexpr size_t kIdentificationBytes = 19;

}  // namespace

CPackageInstaller::CPackageInstaller(TaskList tasks, SetupSignature signature)
    : tasks_(std::move(tasks)), signature_(std::move(signature)) {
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
        if (!RunOne(common::ToUtf8(task->GetTargetPath()), common::ToUtf8(task->GetAddress()),
                    arguments)) {
            return;
        }
    }
}

bool CPackageInstaller::RunOne(const std::string& path, const std::string& address,
                               const std::vector<std::string>& arguments) {
    // Downloaded code runs only when its publisher signed it, and becomes
    // executable (for its owner only) only then.
    const std::string reason = signature_.Check(path, address);
    if (!reason.empty()) {
        RecordFailure("Setup program not run, " + reason + ": " + path);
        DeleteProgram(path);
        return false;
    }
    if (::chmod(path.c_str(), S_IRWXU) != 0) {
        RecordFailure("Setup program not run, " + std::string(std::strerror(errno)) + ": " + path);
        DeleteProgram(path);
        return false;
    }
    // The library reports an exec that failed (a folder mounted noexec, say)
    // only as the child's exit code 72, which a setup program may return too;
    // asking first keeps a program that cannot run from counting as run.
    if (::access(path.c_str(), X_OK) != 0) {
        RecordFailure("Setup program cannot be run, " + std::string(std::strerror(errno)) + ": " +
                      path);
        DeleteProgram(path);
        return false;
    }
    try {
        common::Log(common::kLogInfo, "Starting setup program " + path);
        Poco::ProcessHandle process = Poco::Process::launch(path, arguments);
        ++runCount_;
        const int status = process.wait();
        common::Log(common::kLogInfo, "Setup program ended with status " + std::to_string(status));
    } catch (const Poco::Exception& e) {
        RecordFailure("Setup program cannot be run, " + e.displayText() + ": " + path);
        DeleteProgram(path);
        return false;
    }
    DeleteProgram(path);
    return true;
}

std::string CPackageInstaller::GetFailure() const {
    std::lock_guard<std::mutex> lock(failureLock_);
    return failure_;
}

void CPackageInstaller::RecordFailure(const std::string& reason) {
    common::Log(common::kLogError, reason);
    std::lock_guard<std::mutex> lock(failureLock_);
    failure_ = reason;
}

void CPackageInstaller::DeleteProgram(const std::string& path) {
    try {
        Poco::File(path).remove();
    } catch (const Poco::Exception& e) {
        common::Log(common::kLogError, e.displayText() + ": Fail to delete" + path);
    }
}

}  // namespace tessary

#include "tests/chaos/ScenarioRun.h"

#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/Text.h"
#include "downloader/task/DownloadTask.h"
#include "downloader/writer/FinalName.h"
#include "tests/chaos/ChaosServer.h"
#include "tests/chaos/Destination.h"
#include "tests/chaos/GetRun.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TmpfsFolder.h"
#include "tests/task/TaskHarness.h"

namespace chaostest {
namespace {

constexpr int kRetryWaitMs = 10;
// The smallest piece tessary-get lets a helper take.
constexpr int64_t kSmallestHelpedPiece = 256 * 1024;

/// The naming step of a file system that refuses RENAME_NOREPLACE.
downloader::NamingCalls WithoutNoReplace() {
    downloader::NamingCalls calls;
    calls.rename = [](const std::string& from, const std::string& to, unsigned int flags) {
        if (flags & RENAME_NOREPLACE) {
            errno = EINVAL;
            return -1;
        }
        return downloader::SystemRename(from, to, flags);
    };
    return calls;
}

/// The names in the folder of `target`, for the report.
std::string FolderNames(const std::string& target) {
    std::string names;
    std::error_code error;
    const auto folder = std::filesystem::path(target).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names += "\"" + entry.path().filename().string() + "\" ";
    return names.empty() ? "nothing" : names;
}

/// The verdict on a download that ended: reported complete, the final name
/// must hold the server's current bytes; reported failed, it must hold nothing.
Outcome Judge(bool completed, const std::string& target, const std::string& body,
              const std::string& how) {
    std::error_code error;
    const bool exists = std::filesystem::exists(target, error);
    if (completed) {
        if (!exists)
            return {false, true,
                    how + ", but no file under the final name; the folder holds " +
                        FolderNames(target)};
        const std::string bytes = testsupport::ReadFile(target);
        if (bytes != body)
            return {false, true, how + " with wrong bytes: " + FirstDifference(bytes, body)};
        return {true, true, how};
    }
    if (exists) {
        const std::string bytes = testsupport::ReadFile(target);
        return {false, false,
                how + ", but left a file under the final name (" +
                    (bytes == body ? std::string("exact bytes") : FirstDifference(bytes, body)) +
                    ")"};
    }
    return {true, false, how};
}

Outcome RunTask(const Scenario& scenario, ChaosServer& server, const std::string& destination) {
    auto config = tasktest::LocalConfig(scenario.connections);
    config->SetRetryCount(scenario.retries);
    config->SetRetryInterval(kRetryWaitMs);
    config->SetConnectTimeout(scenario.timeoutMs);
    if (scenario.adaptive) {
        downloader::EnableAdaptiveTransfer(*config);
        config->SetSmallestHelpedPiece(kSmallestHelpedPiece);
    }

    tasktest::RecordingListener listener;
    bool ended = true;
    int32_t startCode = 0;
    {
        std::optional<testsupport::FileSizeLimit> limit;
        if (scenario.writerFault == WriterFault::kFileSizeLimit)
            limit.emplace(scenario.writerLimit);
        auto task =
            std::make_unique<downloader::CDownloadTask>(downloader::CDownloadTask::Parameters{
                common::FromUtf8(server.Url()), common::FromUtf8(destination), 0, false});
        task->SetConfig(config);
        task->SetListener(&listener);
        if (scenario.namingWithoutNoReplace) task->SetNamingCalls(WithoutNoReplace());
        const int32_t code = tasktest::StartAndWait(*task, listener);
        startCode = code;
        if (code == 0) ended = listener.WaitForEnd();
        task.reset();
    }
    const std::string target = destination + "f.bin";
    const std::string body = server.CurrentBytes();
    if (!ended) return {false, false, "the task did not end within a minute"};
    if (startCode != 0)
        return Judge(false, target, body, "start failed with " + std::to_string(startCode));
    std::string how = "task ended";
    for (const auto& event : listener.Events()) {
        if (event.rfind("task ", 0) == 0 && event.rfind("task state", 0) != 0) how = event;
    }
    // Every worker handed over its whole range, yet the file is said to miss bytes.
    if (how.rfind("task error 10608", 0) == 0 && scenario.writerFault == WriterFault::kNone)
        return {false, false, how + ": a complete download reported as failed"};
    return Judge(listener.Saw("task complete"), target, body, how);
}

/// True when a download of "f.bin" left its plan (segment or part files).
bool HasPlanFiles(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename().string().rfind("f.bin.", 0) == 0) return true;
    }
    return false;
}

}  // namespace

std::string FirstDifference(const std::string& got, const std::string& want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) +
           ", first wrong byte at " + std::to_string(at);
}

Outcome RunScenario(const Scenario& scenario, const std::string& tessaryGet) {
    ChaosServer server(scenario);
    testsupport::TempDir folder;
    std::optional<testsupport::TmpfsFolder> disk;
    std::string destination = folder.Path();
    if (scenario.writerFault == WriterFault::kFullDisk) {
        disk.emplace(scenario.writerLimit);
        // Where mounting is not allowed the scenario runs without its fault.
        if (disk->Mounted()) destination = disk->Folder().Path();
    }
    std::optional<GetRun> get;
    if (scenario.runner == Runner::kGet) get.emplace(scenario, server, tessaryGet, destination);
    int run = 0;
    const auto runOnce = [&](bool first) {
        if (get) return get->Run(first);
        if (!first) LoseValidators(scenario, destination);
        server.StartRun(run++);
        Scenario how = scenario;
        if (!first) how.writerFault = WriterFault::kNone;
        return RunTask(how, server, destination);
    };

    Outcome outcome = runOnce(true);
    // A clean failure that left a plan leaves it resumable: once the server
    // is healthy, the same download completes (a full disk stays full). A
    // digest the content need not match, two downloads of one name at once,
    // and a content that changes during that run may still fail it, but
    // only cleanly.
    if (outcome.sound && !outcome.completed && scenario.writerFault != WriterFault::kFullDisk &&
        HasPlanFiles(destination)) {
        server.Heal();
        const Outcome again = runOnce(false);
        const bool mustComplete =
            scenario.checksum == Checksum::kNone && !server.ChangedDuringRun();
        outcome.sound = again.sound && (again.completed || !mustComplete);
        outcome.completed = again.completed;
        outcome.what += "; run again against a healthy server: " + again.what;
    }
    if (!outcome.sound) {
        outcome.what += "\n  server answers:";
        for (const std::string& line : server.AnswerLog()) outcome.what += "\n    " + line;
    }
    return outcome;
}

}  // namespace chaostest

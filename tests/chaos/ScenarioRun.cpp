#include "tests/chaos/ScenarioRun.h"

#include <cctype>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/chaos/ChaosServer.h"
#include "tests/get/ChildProcess.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TmpfsFolder.h"
#include "tests/task/TaskHarness.h"

namespace chaostest {
namespace {

constexpr int kRetryWaitMs = 10;
// Connect and receive time-out: a stalled answer costs this much.
constexpr int kTimeoutMs = 300;
// Far beyond what any scenario needs; a run still going then is blocked.
constexpr auto kLongestRun = std::chrono::seconds(60);

/// Where the first difference of two byte strings lies, for the report.
std::string FirstDifference(const std::string& got, const std::string& want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) +
           ", first wrong byte at " + std::to_string(at);
}

/// The verdict on a download that ended: reported complete, the final name
/// must hold the exact bytes; reported failed, it must hold nothing.
Outcome Judge(bool completed, const std::string& target, const std::string& body,
              const std::string& how) {
    std::error_code error;
    const bool exists = std::filesystem::exists(target, error);
    if (completed) {
        if (!exists) return {false, true, how + ", but no file under the final name"};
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

Outcome RunTask(const Scenario& scenario, const std::string& url, const std::string& body,
                const std::string& destination) {
    auto config = tasktest::LocalConfig(scenario.connections);
    config->SetRetryCount(scenario.retries);
    config->SetRetryInterval(kRetryWaitMs);
    config->SetConnectTimeout(kTimeoutMs);

    tasktest::RecordingListener listener;
    bool ended = true;
    int32_t startCode = 0;
    {
        std::optional<testsupport::FileSizeLimit> limit;
        if (scenario.writerFault == WriterFault::kFileSizeLimit)
            limit.emplace(scenario.writerLimit);
        auto [task, code] = tasktest::StartTask(url, destination, config, listener);
        startCode = code;
        if (code == 0) ended = listener.WaitForEnd();
        task.reset();
    }
    const std::string target = destination + "f.bin";
    if (!ended) return {false, false, "the task did not end within a minute"};
    if (startCode != 0)
        return Judge(false, target, body, "start failed with " + std::to_string(startCode));
    std::string how = "task ended";
    for (const auto& event : listener.Events()) {
        if (event.rfind("task ", 0) == 0 && event.rfind("task state", 0) != 0) how = event;
    }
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

/// Waits for the child's end for at most `wait`; true when it ended.
bool WaitFor(gettest::ChildProcess& child, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!child.HasEnded()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// The verdict on a tessary-get run that ended by itself.
Outcome JudgeExit(gettest::ChildProcess& child, const std::string& target, const std::string& body,
                  const std::string& runs) {
    const gettest::ChildEnd end = child.Wait();
    if (!end.exited) {
        return {false, false, runs + "tessary-get died of signal " + std::to_string(end.code)};
    }
    // A sanitizer build's report ends the child with exit 1 too.
    if (child.Errors().find("Sanitizer") != std::string::npos ||
        child.Errors().find("runtime error:") != std::string::npos) {
        return {false, false, runs + "tessary-get reported a sanitizer error: " + child.Errors()};
    }
    if (end.code != 0 && end.code != 1) {
        return {false, false,
                runs + "tessary-get exited " + std::to_string(end.code) + ": " + child.Errors()};
    }
    Outcome outcome = Judge(end.code == 0, target, body, runs + "exit " + std::to_string(end.code));
    if (outcome.sound && end.code == 0) {
        const std::string output = child.Output();
        if (output.find(target + "\n") == std::string::npos) {
            return {false, true, runs + "exit 0 without the final path on standard output"};
        }
    }
    if (end.code != 0) {
        std::string errors = child.Errors();
        while (!errors.empty() && std::isspace(static_cast<unsigned char>(errors.back()))) {
            errors.pop_back();
        }
        outcome.what += ": " + errors;
    }
    return outcome;
}

Outcome RunKillResume(const Scenario& scenario, const std::string& tessaryGet,
                      const std::string& url, const std::string& body,
                      const std::string& destination) {
    testsupport::TempDir logs;
    const std::string target = destination + "f.bin";
    const std::vector<std::string> arguments = {"-q",
                                                "-c",
                                                std::to_string(scenario.connections),
                                                "--retries",
                                                std::to_string(scenario.retries),
                                                "--retry-wait",
                                                std::to_string(kRetryWaitMs) + "ms",
                                                "--timeout",
                                                std::to_string(kTimeoutMs) + "ms",
                                                "-d",
                                                destination,
                                                url};
    std::string runs;
    for (const int delay : scenario.killDelaysMs) {
        gettest::ChildProcess child(tessaryGet, arguments, logs.Path());
        if (WaitFor(child, std::chrono::milliseconds(delay))) {
            return JudgeExit(child, target, body, runs + "ended before its kill, ");
        }
        child.Signal(SIGKILL);
        child.Wait();
        runs += "killed after " + std::to_string(delay) + "ms, ";
        // A run killed after naming the file has completed it.
        std::error_code error;
        if (std::filesystem::exists(target, error)) {
            return Judge(true, target, body, runs + "the file was named before the kill");
        }
    }
    gettest::ChildProcess last(tessaryGet, arguments, logs.Path());
    if (!WaitFor(last, kLongestRun))
        return {false, false, runs + "the last run did not end within a minute"};
    return JudgeExit(last, target, body, runs + "resumed: ");
}

}  // namespace

Outcome RunScenario(const Scenario& scenario, const std::string& tessaryGet) {
    const std::string body = testsupport::PatternBytes(scenario.size, scenario.seed);
    ChaosServer server(scenario, body);
    testsupport::TempDir folder;
    std::optional<testsupport::TmpfsFolder> disk;
    std::string destination = folder.Path();
    if (scenario.writerFault == WriterFault::kFullDisk) {
        disk.emplace(scenario.writerLimit);
        // Where mounting is not allowed the scenario runs without its fault.
        if (disk->Mounted()) destination = disk->Folder().Path();
    }
    const auto run = [&](const Scenario& how) {
        return how.runner == Runner::kKillResume
                   ? RunKillResume(how, tessaryGet, server.Url(), body, destination)
                   : RunTask(how, server.Url(), body, destination);
    };

    Outcome outcome = run(scenario);
    // A clean failure that left a plan leaves it resumable: once the server
    // is healthy, the same download completes (a full disk stays full).
    if (outcome.sound && !outcome.completed && scenario.writerFault != WriterFault::kFullDisk &&
        HasPlanFiles(destination)) {
        server.Heal();
        Scenario healthy = scenario;
        healthy.writerFault = WriterFault::kNone;
        healthy.killDelaysMs.clear();
        const Outcome again = run(healthy);
        outcome.sound = again.sound && again.completed;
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

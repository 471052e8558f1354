#include "tests/chaos/GetRun.h"

#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/chaos/Destination.h"
#include "tests/chaos/NamingWatch.h"
#include "tests/get/ChildProcess.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace chaostest {
namespace {

constexpr int kRetryWaitMs = 10;
// Far beyond what any scenario needs; a run still going then is blocked.
constexpr auto kLongestRun = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr const char* kSecondPath = "/b/f.bin";

/// How one download of the last run ended, as tessary-get reported it.
struct Reported {
    std::string url;
    std::string path;   ///< empty when it failed
    bool kept = false;  ///< the file was there and called complete; nothing was fetched
};

/// The value of `"key":"..."` in one JSON line (no escapes in our paths).
std::string JsonField(const std::string& line, const std::string& key) {
    const std::string open = "\"" + key + "\":\"";
    const auto start = line.find(open);
    if (start == std::string::npos) return {};
    const auto end = line.find('"', start + open.size());
    return line.substr(start + open.size(), end - start - open.size());
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string Trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

}  // namespace

// The folder after tessary-get must show the following, or the scenario is
// unsound:
// - A download reported complete names a file under a final name ("f.bin",
//   "f (N).bin", "f (N) (M).bin") that holds its address's current bytes and, with
//   --checksum, bytes of that digest. An earlier content that no client
//   can tell from the current one (the same size and validators: a change
//   between runs of a file without validators) is right for a run that had
//   fetched it in full before the change.
// - A final name that was not there before a run holds the whole bytes of
//   one content its address served (and the --checksum digest): a completed
//   download named it, in that run or in a run killed after the naming. A
//   run whose download failed names nothing.
// - A file that was there before keeps its bytes. Only --overwrite (for the
//   file under the download's own name) and --continue (for a shorter file
//   it takes over as its first bytes) may replace it with the complete
//   current bytes, or take it away.
// - A download reported kept ("kept":true: --continue found a file as long
//   as the server's with no record saying otherwise, as curl -C -, wget -c
//   and aria2c -c do) wrote nothing: the file holds the bytes it had when
//   the run began, and those are the user's own file or the address's
//   current bytes.
// - tessary-get exits 0 when every download completed, else 1.
class GetRun::Impl {
public:
    Impl(const Scenario& scenario, ChaosServer& server, std::string tessaryGet, std::string folder)
        : scenario_(scenario),
          server_(server),
          tessaryGet_(std::move(tessaryGet)),
          folder_(std::move(folder)),
          secondBytes_(testsupport::PatternBytes(
              scenario.secondSameSize ? scenario.size : scenario.size / 2 + 17,
              scenario.seed ^ 0x2d2du)) {
        PlantFiles(scenario_, server_.Remote(), folder_);
        before_ = ListFinalFiles(folder_);
        if (scenario_.secondAddress && scenario_.secondOnSameServer) {
            secondUrl_ = server_.AddPlainFile(kSecondPath, secondBytes_);
        } else if (scenario_.secondAddress) {
            second_.AddBytes(kSecondPath, secondBytes_);
            secondUrl_ = second_.Url(kSecondPath);
        }
        if (scenario_.checksum != Checksum::kNone) {
            const RemoteFile& remote = server_.Remote();
            digest_ = testsupport::Sha256Hex(scenario_.checksum == Checksum::kRight
                                                 ? remote.Bytes(remote.Count() - 1)
                                                 : std::string("another file"));
        }
        if (scenario_.inputList) {
            std::string list = server_.Url() + "\n";
            // With a list, a digest belongs to its address (--checksum fits one address only).
            if (!digest_.empty()) list += "  checksum=sha-256=" + digest_ + "\n";
            if (scenario_.secondAddress) list += secondUrl_ + "\n";
            testsupport::WriteFile(logs_.Path() + "list.txt", list);
        }
    }

    Outcome Run(bool withKills) {
        std::string runs;
        if (withKills) {
            for (const Kill& kill : scenario_.kills) {
                StartRun();
                const FinalFiles start = ListFinalFiles(folder_);
                gettest::ChildProcess child(tessaryGet_, Arguments(), logs_.Path());
                if (!WaitForKill(child, kill)) {
                    return JudgeLast(child, start, runs + "ended before its kill, ");
                }
                child.Signal(SIGKILL);
                child.Wait();
                runs += kill.atNaming ? "killed at naming, "
                                      : "killed after " + std::to_string(kill.delayMs) + "ms, ";
                if (auto wrong = NamedByKilledRun(start)) return {false, false, runs + *wrong};
            }
        }
        StartRun();
        const FinalFiles start = ListFinalFiles(folder_);
        gettest::ChildProcess last(tessaryGet_, Arguments(), logs_.Path());
        const auto until = std::chrono::steady_clock::now() + kLongestRun;
        while (!last.HasEnded()) {
            if (std::chrono::steady_clock::now() >= until)
                return {false, false, runs + "the last run did not end within a minute"};
            std::this_thread::sleep_for(kPoll);
        }
        return JudgeLast(last, start, runs + (run_ > 1 ? "run again: " : ""));
    }

private:
    /// The next run begins: its validators files may be lost, and the
    /// content due by then takes over.
    void StartRun() {
        if (run_ > 0) LoseValidators(scenario_, folder_);
        server_.StartRun(run_++);
    }

    std::vector<std::string> Arguments() const {
        std::vector<std::string> arguments = {
            "-q",           "--json",
            "-c",           std::to_string(scenario_.connections),
            "--retries",    std::to_string(scenario_.retries),
            "--retry-wait", std::to_string(kRetryWaitMs) + "ms",
            "--timeout",    std::to_string(scenario_.timeoutMs) + "ms",
            "-d",           folder_};
        if (scenario_.continuePartial) arguments.push_back("--continue");
        if (scenario_.overwrite) arguments.push_back("--overwrite");
        if (!digest_.empty() && !scenario_.inputList)
            arguments.push_back("--checksum=sha256=" + digest_);
        if (scenario_.inputList) {
            arguments.insert(arguments.end(), {"-j", std::to_string(scenario_.jobs), "-i",
                                               logs_.Path() + "list.txt"});
        } else {
            arguments.push_back(server_.Url());
        }
        return arguments;
    }

    /// Waits for the moment of the kill; false when the child ended first.
    bool WaitForKill(gettest::ChildProcess& child, const Kill& kill) {
        if (kill.atNaming) {
            NamingWatch watch(folder_);
            const auto until = std::chrono::steady_clock::now() + kLongestRun;
            while (!child.HasEnded() && std::chrono::steady_clock::now() < until) {
                if (watch.WaitForNaming(kPoll)) return true;
            }
            return !child.HasEnded();
        }
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kill.delayMs);
        while (!child.HasEnded()) {
            if (std::chrono::steady_clock::now() >= until) return true;
            std::this_thread::sleep_for(kPoll);
        }
        return false;
    }

    /// Names the content `bytes` are, for the report.
    std::string WhatItHolds(const std::string& bytes) {
        if (scenario_.secondAddress && bytes == secondBytes_) return "the other address's bytes";
        const auto served = server_.ServedContents();
        for (std::size_t i = 0; i < served.size(); ++i)
            if (bytes == served[i]) return "content " + std::to_string(i) + " of the file";
        return "bytes of no served content";
    }

    bool DigestFits(const std::string& bytes) const {
        return digest_.empty() || testsupport::Sha256Hex(bytes) == digest_;
    }

    /// Why a file a killed run named is wrong; nullopt when every one holds
    /// a whole served content.
    std::optional<std::string> NamedByKilledRun(const FinalFiles& start) {
        const auto served = server_.ServedContents();
        for (const auto& [name, bytes] : ListFinalFiles(folder_)) {
            if (start.count(name) && start.at(name) == bytes) continue;
            if (scenario_.secondAddress && bytes == secondBytes_) continue;
            bool whole = false;
            for (const auto& content : served) whole = whole || bytes == content;
            if (!whole)
                return "the killed run left " + name + " with bytes of no served content (" +
                       std::to_string(bytes.size()) + " bytes)";
            if (!DigestFits(bytes))
                return "the killed run left " + name + " whose digest is not the --checksum";
        }
        return std::nullopt;
    }

    std::vector<Reported> ReadReports(gettest::ChildProcess& child) {
        std::vector<Reported> reports;
        std::istringstream lines(child.Output());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            const bool failed = line.find("\"error\":") != std::string::npos;
            reports.push_back({JsonField(line, "url"), failed ? "" : JsonField(line, "path"),
                               line.find("\"kept\":true") != std::string::npos});
        }
        return reports;
    }

    Outcome JudgeLast(gettest::ChildProcess& child, const FinalFiles& start,
                      const std::string& runs) {
        const gettest::ChildEnd end = child.Wait();
        const std::string errors = Trimmed(child.Errors());
        if (!end.exited)
            return {false, false, runs + "tessary-get died of signal " + std::to_string(end.code)};
        if (errors.find("Sanitizer") != std::string::npos ||
            errors.find("runtime error:") != std::string::npos)
            return {false, false, runs + "tessary-get reported a sanitizer error: " + errors};
        if (end.code != 0 && end.code != 1)
            return {false, false,
                    runs + "tessary-get exited " + std::to_string(end.code) + ": " + errors};
        std::string how =
            runs + "exit " + std::to_string(end.code) + (errors.empty() ? "" : ": " + errors);
        if (errors.find("error 10608") != std::string::npos)
            return {false, false, how + ": a complete download reported as failed"};

        const std::vector<Reported> reports = ReadReports(child);
        const std::size_t expected = scenario_.secondAddress ? 2 : 1;
        bool allComplete = reports.size() == expected;
        std::set<std::string> named;
        const FinalFiles now = ListFinalFiles(folder_);
        for (const Reported& report : reports) {
            if (report.path.empty()) {
                allComplete = false;
                continue;
            }
            const bool second = report.url.find(kSecondPath) != std::string::npos;
            const std::string name = Basename(report.path);
            named.insert(name);
            const auto file = now.find(name);
            if (report.path != folder_ + name || file == now.end())
                return {false, true,
                        how + ", but " + report.path + " is not a final name in the folder"};
            const std::string want = second ? secondBytes_ : server_.CurrentBytes();
            const std::string other = second ? server_.CurrentBytes() : secondBytes_;
            // With --overwrite the later of two downloads of one name replaces the earlier's file.
            const bool replacedByTheOther =
                scenario_.overwrite && file->second == other &&
                std::count_if(reports.begin(), reports.end(),
                              [&](const Reported& r) { return r.path == report.path; }) == 2;
            if (replacedByTheOther) continue;
            const bool right = second ? file->second == want : server_.LooksCurrent(file->second);
            if (report.kept) {
                const bool untouched = start.count(name) && start.at(name) == file->second;
                const bool usersOwn = before_.count(name) && before_.at(name) == file->second;
                if (!untouched || !(usersOwn || right))
                    return {false, true,
                            how + ", but " + report.url + " called " + name +
                                " kept, which holds " + WhatItHolds(file->second) + ": " +
                                FirstDifference(file->second, want)};
                continue;
            }
            if (!right)
                return {false, true,
                        how + ", but " + report.url + " was saved as " + name + ", which holds " +
                            WhatItHolds(file->second) + ": " + FirstDifference(file->second, want)};
            if (!second && !DigestFits(file->second))
                return {false, true,
                        how + ", but " + name + " does not have the --checksum digest"};
            if (before_.count(name) && !(scenario_.overwrite || scenario_.continuePartial))
                return {false, true, how + ", but it replaced " + name + " without --overwrite"};
        }
        if (allComplete != (end.code == 0))
            return {false, end.code == 0, how + ", but the reports do not fit the exit code"};
        for (const auto& [name, bytes] : now) {
            if (named.count(name) || (start.count(name) && start.at(name) == bytes)) continue;
            if (before_.count(name) && before_.at(name) == bytes) continue;
            return {false, allComplete,
                    how + ", but " + name + " changed without a completed download (" +
                        std::to_string(bytes.size()) + " bytes)"};
        }
        for (const auto& [name, bytes] : before_) {
            if (now.count(name) || scenario_.overwrite || scenario_.continuePartial) continue;
            return {false, allComplete, how + ", but the earlier file " + name + " is gone"};
        }
        return {true, allComplete, how};
    }

    const Scenario& scenario_;
    ChaosServer& server_;
    const std::string tessaryGet_;
    const std::string folder_;
    const std::string secondBytes_;
    testsupport::TestHttpServer second_;
    testsupport::TempDir logs_;
    FinalFiles before_;
    std::string digest_;
    std::string secondUrl_;
    int run_ = 0;
};

GetRun::GetRun(const Scenario& scenario, ChaosServer& server, std::string tessaryGet,
               std::string folder)
    : impl_(std::make_unique<Impl>(scenario, server, std::move(tessaryGet), std::move(folder))) {}

GetRun::~GetRun() = default;

Outcome GetRun::Run(bool withKills) { return impl_->Run(withKills); }

}  // namespace chaostest

#include "apps/get/GetCommand.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <thread>

#include "apps/get/Credentials.h"
#include "apps/get/GetListener.h"
#include "apps/get/InputList.h"
#include "apps/get/PartialAdoption.h"
#include "apps/get/ProgressLine.h"
#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/model/Config.h"
#include "downloader/task/DownloadTask.h"

namespace tessaryget {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTickMs = 250;

enum class Wake { kEnded, kInterrupted, kTick };

/// Waits for the task's end or an interruption, at most one tick.
Wake WaitForWake(int endDescriptor, int interruptDescriptor) {
    pollfd descriptors[2] = {{interruptDescriptor, POLLIN, 0}, {endDescriptor, POLLIN, 0}};
    if (poll(descriptors, 2, kTickMs) <= 0) return Wake::kTick;
    if (descriptors[0].revents != 0) return Wake::kInterrupted;
    if (descriptors[1].revents != 0) return Wake::kEnded;
    return Wake::kTick;
}

bool Interrupted(int interruptDescriptor) {
    pollfd descriptor = {interruptDescriptor, POLLIN, 0};
    return poll(&descriptor, 1, 0) > 0;
}

/// The exit code of the interruption waiting on `descriptor`: 143 for a
/// SIGTERM read from a signalfd, 130 otherwise.
int InterruptionExitCode(int descriptor) {
    signalfd_siginfo information{};
    const ssize_t count = read(descriptor, &information, sizeof information);
    if (count == static_cast<ssize_t>(sizeof information) && information.ssi_signo == SIGTERM)
        return kExitTerminated;
    return kExitInterrupted;
}

/// Output lines from several downloads at once, and the one progress line.
class Console {
public:
    explicit Console(const RunContext& context) : context_(context) {}

    void Error(const std::string& line) { Write(context_.err, "tessary-get: " + line); }
    void Note(const std::string& line) { Write(context_.err, line); }
    void Output(const std::string& line) { Write(context_.out, line); }

    void Progress(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        context_.err << "\r" << line << "\x1b[K" << std::flush;
        progressShown_ = true;
    }

private:
    void Write(std::ostream& stream, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clears the progress line so that the text starts on a clean line.
        if (progressShown_) context_.err << "\r\x1b[K";
        progressShown_ = false;
        stream << line << std::endl;
    }

    const RunContext& context_;
    std::mutex mutex_;
    bool progressShown_ = false;
};

/// How one download ended.
struct Outcome {
    bool complete = false;
    bool interrupted = false;
    int32_t code = 0;  ///< the engine's result code (0 when complete)
    std::string url;
    std::string path;
    std::string reason;  ///< why it failed
    std::string sha256;  ///< when computed
    int64_t size = 0;
    double seconds = 0;
    int32_t connections = 0;
};

/// A download's request, ready for its task.
struct Request {
    std::string url;
    std::map<std::wstring, std::wstring> headers;
    std::shared_ptr<downloader::CConfig> config;
    std::string folder;
};

std::string JsonText(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    quoted += escaped;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

std::string JsonLine(const Outcome& outcome) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", outcome.seconds);
    std::string line = "{\"url\":" + JsonText(outcome.url) + ",\"path\":" + JsonText(outcome.path) +
                       ",\"size\":" + std::to_string(outcome.size);
    if (!outcome.sha256.empty()) line += ",\"sha256\":" + JsonText(outcome.sha256);
    line += std::string(",\"seconds\":") + seconds +
            ",\"connections\":" + std::to_string(outcome.connections) +
            ",\"result\":" + std::to_string(outcome.code);
    if (!outcome.complete) line += ",\"error\":" + JsonText(outcome.reason);
    return line + "}";
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

/// "saved PATH [SIZE] in 3.2 s, 18.4 MiB/s, 3 connections"
std::string SavedLine(const Outcome& outcome) {
    const double rate =
        outcome.seconds > 0 ? static_cast<double>(outcome.size) / outcome.seconds : 0;
    return "saved " + outcome.path + " [" +
           CProgressLine::FormatBytes(static_cast<double>(outcome.size)) + "] in " +
           SecondsText(outcome.seconds) + ", " + CProgressLine::FormatBytes(rate) + "/s, " +
           std::to_string(outcome.connections) +
           (outcome.connections == 1 ? " connection" : " connections");
}

class DownloadRun {
public:
    DownloadRun(const GetOptions& options, const RunContext& context, Console& console,
                bool showProgress)
        : options_(options), context_(context), console_(console), showProgress_(showProgress) {}

    Outcome Run(const Job& job) {
        Outcome outcome;
        outcome.url = common::RedactAddress(job.url);  // shown and printed: no secret
        const auto start = Clock::now();
        try {
            Download(job, outcome);
        } catch (const std::exception& e) {
            Fail(outcome, common::code::kUnexpected, e.what());
        }
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Report(outcome);
        return outcome;
    }

private:
    void Fail(Outcome& outcome, int32_t code, const std::string& reason) {
        outcome.code = code;
        outcome.reason = reason;
    }

    /// The folder, headers, login, proxy and configuration of `job`; false
    /// (with the reason in `outcome`) when one of them cannot be used.
    bool Prepare(const Job& job, Request& request, Outcome& outcome) {
        const Destination destination = ResolveDestination(job.directory, job.output);
        request.folder = destination.folder;
        std::error_code error;
        fs::create_directories(request.folder, error);
        if (error) {
            Fail(outcome, common::code::kNoDirectory,
                 "cannot create folder " + request.folder + ": " + error.message());
            return false;
        }
        if (access(request.folder.c_str(), W_OK) != 0) {
            Fail(outcome, common::code::kNoDirectory,
                 "cannot write in folder " + request.folder + ": " + std::strerror(errno));
            return false;
        }

        request.url = job.url;
        request.headers = options_.headers;
        const bool agentGiven = std::any_of(
            request.headers.begin(), request.headers.end(),
            [](const auto& header) { return SameHeaderName(header.first, L"User-Agent"); });
        if (!agentGiven) request.headers[L"User-Agent"] = common::FromUtf8(UserAgent());
        if (!Login(request, outcome)) return false;

        GetOptions options = options_;
        options.outputName = destination.name;
        const std::optional<ProxyAddress> commandLineProxy =
            options_.proxyPort != 0
                ? std::optional<ProxyAddress>(ProxyAddress{options_.proxyHost, options_.proxyPort})
                : std::nullopt;
        const ProxyChoice proxy = ChooseProxy(job.url, commandLineProxy, context_.environment);
        if (!proxy.error.empty()) {
            Fail(outcome, common::code::kHostNotFound, proxy.error);
            return false;
        }
        if (!proxy.note.empty()) Note(proxy.note);
        options.proxyHost = proxy.proxy ? proxy.proxy->host : std::string();
        options.proxyPort = proxy.proxy ? proxy.proxy->port : 0;
        request.config = MakeConfig(options);
        return true;
    }

    /// --user, else the netrc entry of the host for an address without user-info.
    bool Login(Request& request, Outcome& outcome) {
        std::optional<tessaryget::Login> login;
        if (options_.user) {
            login = SplitUserOption(*options_.user);
        } else if (!HasUserInfo(request.url)) {
            const std::string path = NetrcPath(options_.netrcFile);
            std::ifstream file(path);
            if (!file && !options_.netrcFile.empty()) {
                Fail(outcome, common::code::kLoginFailed,
                     "cannot read " + path + ": " + std::strerror(errno));
                return false;
            }
            const std::string text((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
            login = NetrcLogin(text, HostOf(request.url));
        }
        if (!login) return true;
        const LoggedInRequest applied = ApplyLogin(request.url, *login, request.headers);
        if (!applied.error.empty()) {
            Fail(outcome, common::code::kLoginFailed, applied.error);
            return false;
        }
        request.url = applied.url;
        return true;
    }

    void Download(const Job& job, Outcome& outcome) {
        Request request;
        if (!Prepare(job, request, outcome)) return;
        if (options_.adoptPartial) {
            const Adoption adoption =
                AdoptPartialFile(request.url, request.headers, request.config, request.folder);
            if (!adoption.error.empty())
                return Fail(outcome, common::code::kWriteFailed, adoption.error);
            if (!adoption.note.empty()) Note(adoption.note);
        }

        CGetListener listener;
        downloader::CDownloadTask task(
            {common::FromUtf8(request.url), common::FromUtf8(request.folder), 0, false});
        task.SetConfig(request.config);
        task.SetHeaders(request.headers);
        task.SetListener(&listener);
        if (const int32_t code = task.Start(); code < 0) {
            std::string reason = common::ToUtf8(common::code::Describe(code));
            if (const std::wstring detail = task.GetStartFailureText(); !detail.empty())
                reason += ": " + common::ToUtf8(detail);
            return Fail(outcome, code, reason);
        }
        for (const std::string& note : listener.TakeNotes()) Note(note);
        NoteResume(task);

        CProgressLine progress;
        for (;;) {
            const Wake wake = WaitForWake(listener.EndDescriptor(), context_.interruptDescriptor);
            if (wake == Wake::kInterrupted) {
                // The workers stop, the writer keeps what reached the disk, and
                // the segment files stay for the next run to resume from.
                task.StopWorkers();
                outcome.interrupted = true;
                outcome.code = common::code::kFileStop;
                return;
            }
            if (wake == Wake::kEnded) break;
            for (const std::string& note : listener.TakeNotes()) Note(note);
            const auto now = CProgressLine::Clock::now();
            if (showProgress_ && progress.TakeTurn(now)) {
                console_.Progress(progress.Update(task.GetDownloadedSize(), task.GetTotalSize(),
                                                  listener.DownloadingCount(), now));
            }
        }
        outcome.connections = listener.WorkerCount();
        if (listener.GetOutcome() != CGetListener::Outcome::kComplete) {
            // A worker's state change can end the task before that worker
            // reports its error: once the workers are stopped all reports are in.
            task.StopWorkers();
            const auto error = listener.GetLastError();
            const std::string reason = listener.FailureText();
            return Fail(outcome, error ? error->GetCode() : common::code::kUnexpected,
                        reason.empty() ? "download failed" : reason);
        }
        outcome.path = common::ToUtf8(task.GetTargetPath());
        outcome.size = task.GetTotalSize();
        outcome.complete = true;
        Verify(outcome);
    }

    /// The engine checked --checksum before it named the file.
    void Verify(Outcome& outcome) {
        if (options_.checksum && options_.checksum->algorithm == "sha256")
            outcome.sha256 = options_.checksum->hex;
    }

    void NoteResume(downloader::CDownloadTask& task) {
        const int64_t downloaded = task.GetDownloadedSize();
        const int64_t total = task.GetTotalSize();
        if (downloaded <= 0 || total <= 0) return;
        Note("resuming: " + std::to_string(100 * downloaded / total) + " % already on disk");
        const int32_t planned = downloader::ReadRecordedSegmentCount(
            downloader::SegmentDataFilePath(task.GetTargetPath(), task.GetTaskId()));
        if (planned > 0 && planned != options_.connections)
            Note("resuming with the earlier plan's " + std::to_string(planned) +
                 " connections, not " + std::to_string(options_.connections));
    }

    void Note(const std::string& line) {
        if (!options_.quiet) console_.Note(line);
    }

    void Report(const Outcome& outcome) {
        if (outcome.interrupted) return;
        if (options_.json) console_.Output(JsonLine(outcome));
        if (!outcome.complete) {
            console_.Error(outcome.url + ": " + outcome.reason + " (error " +
                           std::to_string(outcome.code) + ")");
            return;
        }
        if (!options_.json) console_.Output(outcome.path);
        Note(SavedLine(outcome));
    }

    static std::string UserAgent() {
        const std::string version = VersionText();
        const auto space = version.find(' ');
        return space == std::string::npos
                   ? version
                   : version.substr(0, space) + "/" + version.substr(space + 1);
    }

    const GetOptions& options_;
    const RunContext& context_;
    Console& console_;
    const bool showProgress_;
};

/// The jobs of the command line's addresses and of the input file.
InputList CollectJobs(const GetOptions& options, const RunContext& context) {
    InputList list;
    for (const auto& url : options.urls)
        list.jobs.push_back({url, options.directory, options.outputName});
    if (options.inputFile.empty()) return list;
    InputList read;
    if (options.inputFile == "-") {
        if (!context.input) return {{}, "no standard input to read addresses from"};
        read = ParseInputList(*context.input, options.directory);
    } else {
        std::ifstream file(options.inputFile);
        if (!file) return {{}, "cannot read " + options.inputFile + ": " + std::strerror(errno)};
        read = ParseInputList(file, options.directory);
    }
    if (!read.error.empty()) return read;
    list.jobs.insert(list.jobs.end(), read.jobs.begin(), read.jobs.end());
    return list;
}

int RunJobs(const GetOptions& options, const std::vector<Job>& jobs, const RunContext& context) {
    Console console(context);
    const auto start = Clock::now();
    // One progress line needs one download at a time.
    DownloadRun run(options, context, console, context.showProgress && options.jobs == 1);
    std::vector<Outcome> outcomes(jobs.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            if (Interrupted(context.interruptDescriptor)) {
                outcomes[i].interrupted = true;
                continue;
            }
            outcomes[i] = run.Run(jobs[i]);
        }
    };
    std::vector<std::thread> workers;
    const size_t threads = std::min<size_t>(static_cast<size_t>(options.jobs), jobs.size());
    for (size_t i = 1; i < threads; ++i) workers.emplace_back(work);
    work();
    for (auto& worker : workers) worker.join();

    int done = 0, failed = 0;
    int64_t bytes = 0;
    bool interrupted = false;
    for (const auto& outcome : outcomes) {
        interrupted = interrupted || outcome.interrupted;
        done += outcome.complete;
        failed += !outcome.complete && !outcome.interrupted;
        if (outcome.complete) bytes += outcome.size;
    }
    if (interrupted) {
        const int code = InterruptionExitCode(context.interruptDescriptor);
        console.Error(std::string(code == kExitTerminated ? "terminated" : "interrupted") +
                      "; run the same command again to resume");
        return code;
    }
    if (jobs.size() > 1 && !options.quiet) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        console.Note(std::to_string(done) + " done, " + std::to_string(failed) + " failed, " +
                     CProgressLine::FormatBytes(static_cast<double>(bytes)) + " in " +
                     SecondsText(seconds));
    }
    return failed == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace

int RunGet(const GetOptions& options, const RunContext& context) {
    try {
        const InputList list = CollectJobs(options, context);
        if (!list.error.empty()) {
            context.err << "tessary-get: " << list.error << std::endl;
            return kExitUsage;
        }
        if (list.jobs.empty()) {
            context.err << "tessary-get: no address to download" << std::endl;
            return kExitUsage;
        }
        return RunJobs(options, list.jobs, context);
    } catch (const std::exception& e) {
        context.err << "tessary-get: " << e.what() << std::endl;
        return kExitFailure;
    }
}

int GetMain(const std::vector<std::string>& arguments, const RunContext& context) {
    const ParsedOptions parsed = ParseGetOptions(arguments);
    if (!parsed.options) {
        context.err << "tessary-get: " << parsed.error << "\n" << kUsage << std::endl;
        return kExitUsage;
    }
    if (parsed.options->help) {
        context.out << kHelp << std::flush;
        return kExitSuccess;
    }
    if (parsed.options->version) {
        context.out << VersionText() << std::endl;
        return kExitSuccess;
    }
    if (parsed.options->connections > kMaxConnections) {
        context.err << "tessary-get: " << parsed.options->connections << " connections asked for; "
                    << "using at most " << kMaxConnections << std::endl;
    }
    RunContext run = context;
    run.showProgress = context.showProgress && !parsed.options->quiet;
    return RunGet(*parsed.options, run);
}

}  // namespace tessaryget

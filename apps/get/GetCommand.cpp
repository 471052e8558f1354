#include "apps/get/GetCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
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
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "apps/get/Credentials.h"
#include "apps/get/FailureWords.h"
#include "apps/get/FinishingDownloads.h"
#include "apps/get/GetListener.h"
#include "apps/get/InputList.h"
#include "apps/get/MetalinkJobs.h"
#include "apps/get/OutsideText.h"
#include "apps/get/PartialAdoption.h"
#include "apps/get/PasswordPrompt.h"
#include "apps/get/ProgressLine.h"
#include "apps/get/RemoteFile.h"
#include "apps/get/RemoteTime.h"
#include "apps/get/RunProgress.h"
#include "apps/get/SavedRecord.h"
#include "apps/get/TaskStart.h"
#include "apps/get/TransferBounds.h"
#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/SizeText.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/OwnFile.h"
#include "downloader/layout/TargetLock.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/AddressText.h"
#include "downloader/protocol/HttpConnection.h"
#include "downloader/protocol/HttpServerFile.h"
#include "downloader/protocol/Metalink.h"
#include "downloader/protocol/ServerChosenName.h"
#include "downloader/protocol/SourceHeaders.h"
#include "downloader/task/DownloadTask.h"
#include "downloader/writer/UniqueFileName.h"

namespace tessaryget {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTickMs = 250;
// Starts of one address that may meet another address of the run at its
// name before it finds one of its own.
constexpr int kOwnNameTries = 8;

enum class Wake { kEnded, kInterrupted, kReceived, kTick };

/// Waits for the task's end, an interruption or (unless -1) every byte
/// having arrived, at most one tick.
Wake WaitForWake(int endDescriptor, int interruptDescriptor, int receivedDescriptor) {
    pollfd descriptors[3] = {{interruptDescriptor, POLLIN, 0},
                             {endDescriptor, POLLIN, 0},
                             {receivedDescriptor, POLLIN, 0}};
    if (poll(descriptors, 3, kTickMs) <= 0) return Wake::kTick;
    if (descriptors[0].revents != 0) return Wake::kInterrupted;
    if (descriptors[1].revents != 0) return Wake::kEnded;
    if (descriptors[2].revents != 0) return Wake::kReceived;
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

/// Columns of the terminal on standard error; 80 when it cannot say.
size_t TerminalColumns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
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
        context_.err << "\r" << Printable(line) << "\x1b[K" << std::flush;
        progressShown_ = true;
    }

private:
    /// Writes `line` with whatever came from outside (server replies, file
    /// names, addresses) escaped, so that it cannot steer the terminal.
    void Write(std::ostream& stream, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clears the progress line so that the text starts on a clean line.
        if (progressShown_) context_.err << "\r\x1b[K";
        progressShown_ = false;
        stream << Printable(line) << std::endl;
    }

    const RunContext& context_;
    std::mutex mutex_;
    bool progressShown_ = false;
};

/// How one download ended.
struct Outcome {
    bool complete = false;
    bool kept = false;  ///< complete because the file there was kept: nothing fetched
    bool interrupted = false;
    int32_t code = 0;  ///< the engine's result code (0 when complete)
    std::string url;
    std::string path;
    std::string reason;  ///< why it failed
    std::string sha256;  ///< when computed
    int64_t size = 0;
    int64_t resumed = 0;  ///< bytes that earlier runs had left on disk
    double seconds = 0;
    int32_t connections = 0;
    /// The file's sources when it had several (the address first).
    std::vector<downloader::CDownloadTask::SourceReport> sources;
};

/// A download's request, ready for its task.
struct Request {
    std::string url;
    std::map<std::wstring, std::wstring> headers;
    std::shared_ptr<downloader::CConfig> config;
    std::string folder;
    std::string name;                   ///< empty: the server's
    std::optional<ProxyAddress> proxy;  ///< the proxy the first address is reached through
    std::optional<Login> ftpLogin;      ///< for FtpUser and FtpPassword
    bool savedByThisRun = false;        ///< an earlier address of this run saved the name
};

/// The files the addresses of one run saved. Such a file is that address's
/// result: a later address of the same name never continues or replaces it,
/// or the earlier address's report would name bytes that are gone.
class SavedFiles {
public:
    void Add(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.insert(path);
    }
    bool Contains(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_.count(path) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> paths_;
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
                quoted += c;
        }
    }
    // Controls, DEL and bidirectional marks as JSON escapes.
    return Printable(quoted, EscapeStyle::kJson) + "\"";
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
    if (!outcome.sources.empty()) {
        line += ",\"sources\":[";
        for (size_t i = 0; i < outcome.sources.size(); ++i) {
            const auto& source = outcome.sources[i];
            line += std::string(i == 0 ? "" : ",") +
                    "{\"url\":" + JsonText(common::RedactAddress(common::ToUtf8(source.address))) +
                    ",\"bytes\":" + std::to_string(source.bytes) +
                    ",\"dropped\":" + (source.dropReason.empty() ? "false" : "true");
            if (!source.dropReason.empty())
                line += ",\"reason\":" + JsonText(common::ToUtf8(source.dropReason));
            line += "}";
        }
        line += "]";
    }
    if (outcome.kept) line += ",\"kept\":true";
    if (!outcome.complete) line += ",\"error\":" + JsonText(outcome.reason);
    return line + "}";
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

/// "saved PATH [SIZE] in 3.2 s, 18.4 MiB/s, 3 connections"; the rate counts
/// the bytes of this run only.
std::string SavedLine(const Outcome& outcome) {
    const double rate = outcome.seconds > 0
                            ? static_cast<double>(outcome.size - outcome.resumed) / outcome.seconds
                            : 0;
    return "saved " + outcome.path + " [" +
           common::ByteSizeText(static_cast<double>(outcome.size)) + "] in " +
           SecondsText(outcome.seconds) + ", " + common::ByteSizeText(rate) + "/s, " +
           std::to_string(outcome.connections) +
           (outcome.connections == 1 ? " connection" : " connections");
}

/// A download whose every byte has arrived, handed over while its writer
/// ends, its data is flushed and it takes its name.
struct Received {
    Request request;
    std::shared_ptr<StartingTask> starting;
    std::string planned;
    Outcome outcome;
};

class DownloadRun {
public:
    /// Takes a download's outcome once it is known.
    using Delivery = std::function<void(const Outcome&)>;

    /// `runProgress`: the one line of downloads that go on at once; null
    /// when there is one at a time, which draws its own. `finishing`: where
    /// a download goes once every byte has arrived, so that its slot takes
    /// the next address; null to wait for each download's end.
    DownloadRun(const GetOptions& options, const RunContext& context, Console& console,
                bool showProgress, CRunProgress* runProgress, CFinishingDownloads* finishing)
        : options_(options),
          context_(context),
          console_(console),
          showProgress_(showProgress),
          runProgress_(runProgress),
          finishing_(finishing) {}

    /// Runs `job`; `deliver` gets its outcome, before the return or, for a
    /// download handed over to finish, later from the finishing thread.
    void Run(const Job& job, Delivery deliver) {
        Outcome outcome;
        outcome.url = common::RedactAddress(job.url);  // shown and printed: no secret
        const auto start = Clock::now();
        std::shared_ptr<Received> received;
        try {
            CTransferBounds bounds(options_, start);
            Download(job, outcome, bounds, options_.followMetalink, received);
        } catch (const std::exception& e) {
            Fail(outcome, common::code::kUnexpected, e.what());
        }
        if (!received) return Conclude(job, outcome, start, deliver);
        const int end = received->starting->listener.EndDescriptor();
        finishing_->Add(end, [this, &job, received, start, deliver](bool interrupted) {
            Outcome& outcome = received->outcome;
            try {
                if (interrupted) {
                    Interrupt(received->starting->task, outcome);
                } else {
                    Settle(job, received->request, *received->starting, received->planned, outcome);
                }
            } catch (const std::exception& e) {
                Fail(outcome, common::code::kUnexpected, e.what());
            }
            Conclude(job, outcome, start, deliver);
        });
    }

private:
    /// Records and reports how `job` ended, and hands its outcome on.
    void Conclude(const Job& job, Outcome& outcome, Clock::time_point start,
                  const Delivery& deliver) {
        if (outcome.complete) saved_.Add(outcome.path);
        if (runProgress_) runProgress_->Finish(&job);
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Report(outcome);
        deliver(outcome);
    }

    /// The workers stop, the writer keeps what reached the disk, and the
    /// segment files stay for the next run to resume from.
    static void Interrupt(downloader::CDownloadTask& task, Outcome& outcome) {
        task.StopWorkers();
        outcome.interrupted = true;
        outcome.code = common::code::kFileStop;
    }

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

        // Others could swap the download's files there; once a run is enough to say so.
        if (downloader::FolderOpenToOthers(request.folder) && !folderWarned_.exchange(true))
            Note("warning: others can write in " + request.folder +
                 " (no sticky bit), so they could replace files of the download");

        request.url = job.url;
        request.headers = options_.headers;
        const bool agentGiven = std::any_of(
            request.headers.begin(), request.headers.end(),
            [](const auto& header) { return SameHeaderName(header.first, L"User-Agent"); });
        if (!agentGiven) request.headers[L"User-Agent"] = common::FromUtf8(UserAgent());
        if (!Login(request, outcome)) return false;

        GetOptions options = options_;
        request.name = destination.name;
        // What acts on an existing file names it from the address, never
        // from a server's answer.
        if (request.name.empty() && (options_.adoptPartial || options_.overwrite ||
                                     options_.skipExisting || options_.timestamping))
            request.name = AddressFileName(job.url);
        options.outputName = request.name;
        request.savedByThisRun =
            !request.name.empty() && saved_.Contains(request.folder + request.name);
        if (request.savedByThisRun)
            Note(request.folder + request.name +
                 " was saved by an earlier address of this run; this one gets a name of its own");
        // A newer server file replaces the local one under -N.
        options.overwrite = (options_.overwrite || options_.timestamping) &&
                            !request.name.empty() && !request.savedByThisRun &&
                            !fs::is_directory(request.folder + request.name);
        const ProxyChoice proxy = ChooseProxy(job.url, options_.proxy, context_.environment);
        if (!proxy.error.empty()) {
            Fail(outcome, common::code::kHostNotFound, proxy.error);
            return false;
        }
        if (!proxy.note.empty()) Note(proxy.note);
        options.proxy = proxy.proxy;
        options.checksum = job.checksum;
        options.mirrors = job.mirrors;
        request.proxy = proxy.proxy;
        request.config = MakeConfig(options);
        request.config->SetNoProxy(common::FromUtf8(proxy.noProxy));
        if (request.ftpLogin) {
            request.config->SetFtpUser(common::FromUtf8(request.ftpLogin->user));
            request.config->SetFtpPassword(common::FromUtf8(request.ftpLogin->password));
        }
        return true;
    }

    /// The file name the address itself gives, as the engine would make it.
    static std::string AddressFileName(const std::string& url) {
        return downloader::SanitiseFileName(
            common::ToUtf8(downloader::AddressFileName(common::FromUtf8(url))), false);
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
        request.ftpLogin = applied.ftpLogin;
        return true;
    }

    /// Downloads `job` into `outcome`; or, once every byte has arrived and
    /// there is a place to finish, leaves the rest to `received` (the
    /// outcome goes with it). `follow`: with --follow-metalink, what the
    /// address's answer says of other sources is read (a Metalink it serves
    /// is downloaded as with --metalink, its "Link: rel=duplicate" addresses
    /// become mirrors).
    void Download(const Job& job, Outcome& outcome, CTransferBounds& bounds, bool follow,
                  std::shared_ptr<Received>& received) {
        Request request;
        if (!Prepare(job, request, outcome)) return;
        if (!job.size && !follow) return Transfer(job, request, outcome, bounds, received);
        const std::optional<RemoteFile> remote =
            ProbeRemoteFile(request.url, request.headers, request.config);
        // A probe that fails leaves the download to fail the same way and say why.
        if (!remote) return Transfer(job, request, outcome, bounds, received);
        if (job.size && remote->size >= 0 && remote->size != *job.size)
            return Fail(outcome, common::code::kFileStop,
                        "the server's file has " + std::to_string(remote->size) +
                            " bytes, the Metalink says " + std::to_string(*job.size));
        if (!follow) return Transfer(job, request, outcome, bounds, received);
        if (downloader::IsMetalinkMediaType(remote->contentType)) {
            const std::optional<Job> described = DescribedJob(job, request, outcome);
            return described ? Download(*described, outcome, bounds, false, received) : void();
        }
        Job linked = job;
        for (const auto& address : downloader::DuplicateLinks(remote->links, remote->url)) {
            if (address.url != job.url && std::find(linked.mirrors.begin(), linked.mirrors.end(),
                                                    address.url) == linked.mirrors.end())
                linked.mirrors.push_back(address.url);
        }
        Transfer(linked, request, outcome, bounds, received);
    }

    /// The job of the first file the Metalink at `job`'s address describes;
    /// none (with the reason in `outcome`) when it cannot be fetched or used.
    std::optional<Job> DescribedJob(const Job& job, const Request& request, Outcome& outcome) {
        const std::optional<std::string> text =
            FetchMetalinkText(request.url, request.headers, *request.config);
        const downloader::MetalinkReading reading =
            text ? downloader::ReadMetalink(*text)
                 : downloader::MetalinkReading{{}, "the Metalink cannot be fetched in one answer"};
        if (!reading.error.empty()) {
            Fail(outcome, common::code::kFileStop, reading.error);
            return std::nullopt;
        }
        if (reading.files.size() > 1)
            Note(common::RedactAddress(job.url) + " describes " +
                 std::to_string(reading.files.size()) + " files; only the first, " +
                 common::ToUtf8(reading.files.front().name) + ", is downloaded");
        return MetalinkJob(reading.files.front(), job.directory, job.output, job.checksum);
    }

    void Transfer(const Job& job, Request& request, Outcome& outcome, CTransferBounds& bounds,
                  std::shared_ptr<Received>& received) {
        if (options_.skipExisting && fs::exists(request.folder + request.name)) {
            Keep(outcome, request.folder + request.name);
            Note("kept " + outcome.path + ": it exists (--skip-existing)");
            return;
        }
        if (options_.timestamping && !request.savedByThisRun &&
            !IsRemoteNewer(request.url, request.headers, request.config,
                           request.folder + request.name)) {
            Keep(outcome, request.folder + request.name);
            Note("not newer; kept " + outcome.path);
            return;
        }
        // Asked before the download starts: a small file would be saved
        // before the first look at its size.
        if (options_.maxFileSize) {
            const int64_t size = AnnouncedSize(request.url, request.headers, request.config);
            if (std::string breach = bounds.Breach(Clock::now(), 0, size); !breach.empty())
                return Fail(outcome, common::code::kFileStop, breach);
        }
        // Past -N the local file is older than the server's: nothing to go on from.
        if (options_.adoptPartial && !options_.timestamping && !request.savedByThisRun) {
            const Adoption adoption =
                AdoptPartialFile(request.url, request.headers, request.config, request.folder);
            if (!adoption.error.empty())
                return Fail(outcome, common::code::kWriteFailed, adoption.error);
            if (!adoption.note.empty()) Note(adoption.note);
            if (adoption.completePath) return Keep(outcome, *adoption.completePath);
        }
        if (KeepsUnchangedCopy(job, request, outcome)) return;

        StartWait started;
        std::shared_ptr<StartingTask> starting = Start(request, bounds, started);
        // Another address of this run plans the same name at once (-j): this
        // one takes a name of its own, as it does once that one is saved.
        for (int tries = 0; started.end == StartWait::End::kStarted &&
                            started.code == common::code::kFileLocked && tries < kOwnNameTries;
             ++tries) {
            const std::wstring locked = starting->task.GetTargetPath();
            const std::optional<std::wstring> own = OwnName(locked);
            if (!own) break;
            Note(common::ToUtf8(locked) +
                 " is being saved by another address of this run; this one gets a name of its own");
            request.config->SetFileName(fs::path(*own).filename().wstring());
            request.config->SetUseFileName(true);
            request.config->SetRenameIfExists(1);
            starting = Start(request, bounds, started);
        }
        CGetListener& listener = starting->listener;
        downloader::CDownloadTask& task = starting->task;
        if (started.end == StartWait::End::kInterrupted) {
            outcome.interrupted = true;
            outcome.code = common::code::kFileStop;
            return;
        }
        if (started.end == StartWait::End::kOutOfTime)
            return Fail(outcome, common::code::kFileStop, bounds.OutOfTime());
        if (const int32_t code = started.code; code < 0) {
            const int32_t cause = task.GetStartFailureCause();
            if (cause == common::code::kHostUnknown)
                return Fail(outcome, cause,
                            HostUnknownText(common::ToUtf8(task.GetStartFailureText())));
            // Every first contact timed out: nothing of the file is on disk.
            if (cause == common::code::kTimedOut)
                return Fail(outcome, cause,
                            TimedOutText(options_.timeoutMs, std::max(options_.retries, 1), false));
            std::string reason = common::ToUtf8(common::code::Describe(code));
            if (const std::wstring detail = task.GetStartFailureText(); !detail.empty())
                reason += ": " + common::ToUtf8(detail);
            return Fail(outcome, code, Explained(request, code, reason, 0));
        }
        for (const std::string& note : listener.TakeNotes()) Note(note);
        const std::string planned = common::ToUtf8(task.GetPlannedPath());
        outcome.resumed = task.GetResumedSize();
        NoteResume(task, outcome.resumed);
        NotePartialFile(planned, task.GetTotalSize());
        // A size the server announced may break --max-filesize before any byte.
        if (std::string breach = bounds.Breach(Clock::now(), 0, task.GetTotalSize());
            !breach.empty()) {
            task.StopWorkers();
            return Fail(outcome, common::code::kFileStop, breach);
        }

        CProgressLine progress;
        const std::string name = fs::path(planned).filename().string();
        for (;;) {
            const Wake wake = WaitForWake(listener.EndDescriptor(), context_.interruptDescriptor,
                                          finishing_ ? listener.ReceivedDescriptor() : -1);
            if (wake == Wake::kInterrupted) return Interrupt(task, outcome);
            if (wake == Wake::kEnded) break;
            if (wake == Wake::kReceived) {
                received = std::make_shared<Received>(
                    Received{std::move(request), std::move(starting), planned, outcome});
                return;
            }
            for (const std::string& note : listener.TakeNotes()) Note(note);
            const auto now = CProgressLine::Clock::now();
            if (std::string breach =
                    bounds.Breach(now, task.GetDownloadedSize(), task.GetTotalSize());
                !breach.empty()) {
                // As an interruption: what reached the disk stays for a later run.
                task.StopWorkers();
                return Fail(outcome, common::code::kFileStop, breach);
            }
            if (!showProgress_) continue;
            // A line as wide as the terminal would wrap before the cursor returns.
            const size_t width = TerminalColumns() - 1;
            const std::optional<std::string> line =
                runProgress_
                    ? runProgress_->Report(&job, task.GetDownloadedSize(), task.GetTotalSize(),
                                           listener.DownloadingCount(), now, width)
                : progress.TakeTurn(now)
                    ? std::optional<std::string>(progress.Update(
                          name, task.GetDownloadedSize(), task.GetTotalSize(),
                          listener.DownloadingCount(), now, width, SourcesInUse(task)))
                    : std::nullopt;
            if (line) console_.Progress(*line);
        }
        Settle(job, request, *starting, planned, outcome);
    }

    /// How the ended download of `job` went, into `outcome`.
    void Settle(const Job& job, const Request& request, StartingTask& starting,
                const std::string& planned, Outcome& outcome) {
        CGetListener& listener = starting.listener;
        downloader::CDownloadTask& task = starting.task;
        for (const std::string& note : listener.TakeNotes()) Note(note);
        outcome.connections = listener.WorkerCount();
        if (const auto sources = task.GetSources(); sources.size() > 1) outcome.sources = sources;
        if (listener.GetOutcome() != CGetListener::Outcome::kComplete) {
            // A worker's state change can end the task before that worker
            // reports its error: once the workers are stopped all reports are in.
            task.StopWorkers();
            if (const auto cause = listener.GiveUpCause();
                cause && cause->code == common::code::kTimedOut)
                return Fail(outcome, cause->code,
                            TimedOutText(options_.timeoutMs, cause->attempts, true));
            const auto error = listener.GetLastError();
            const int32_t code = error ? error->GetCode() : common::code::kUnexpected;
            const std::string reason = listener.FailureText();
            return Fail(outcome, code,
                        Explained(request, code, reason.empty() ? "download failed" : reason,
                                  task.GetDownloadedSize() - outcome.resumed));
        }
        outcome.path = common::ToUtf8(task.GetTargetPath());
        outcome.size = task.GetTotalSize();
        outcome.complete = true;
        if (outcome.path != planned)
            Note(planned + " exists; saved as " + outcome.path +
                 " (--overwrite replaces it, --skip-existing keeps it)");
        Verify(outcome, job.checksum);
    }

    /// A rerun of the same command goes on past what it finished: a file of
    /// the download's name that this program saved from the same address,
    /// unchanged since and still the server's version, is kept. Asks the
    /// server only when such a file is there.
    bool KeepsUnchangedCopy(const Job& job, const Request& request, Outcome& outcome) {
        if (options_.overwrite || options_.timestamping || options_.adoptPartial ||
            request.savedByThisRun)
            return false;
        const std::string name = request.name.empty() ? AddressFileName(job.url) : request.name;
        const std::string path = request.folder + name;
        const std::optional<SavedRecord> record = ReadSavedRecord(path);
        if (!record || record->url != outcome.url) return false;
        const std::optional<RemoteFile> remote =
            ProbeRemoteFile(request.url, request.headers, request.config);
        if (!remote || remote->name != name ||
            !SameOnServer(*record, remote->size, remote->etag, remote->lastModified))
            return false;
        Keep(outcome, path);
        Note("kept " + path + ": saved earlier from this address, and unchanged on the server");
        return true;
    }

    /// Ends the download with the file at `path` as it is: nothing fetched,
    /// and the file's own size reported.
    static void Keep(Outcome& outcome, const std::string& path) {
        outcome.path = path;
        outcome.complete = true;
        outcome.kept = true;
        std::error_code error;
        const auto size = fs::file_size(path, error);
        outcome.size = error ? 0 : static_cast<int64_t>(size);
    }

    /// Starts the task of `request` within the run's time bound; `started`
    /// says how the start ended.
    std::shared_ptr<StartingTask> Start(const Request& request, const CTransferBounds& bounds,
                                        StartWait& started) {
        const auto starting = std::make_shared<StartingTask>(downloader::CDownloadTask::Parameters{
            common::FromUtf8(request.url), common::FromUtf8(request.folder), 0, false});
        starting->task.SetConfig(request.config);
        starting->task.SetHeaders(request.headers);
        starting->task.SetListener(&starting->listener);
        // The server's time and this program's record go on the finished file
        // before it is named: a kill just after the naming leaves a file that
        // a rerun knows as its own, never one that looks like someone else's.
        downloader::NamingCalls naming;
        naming.beforeNaming = [this, task = &starting->task,
                               url = common::RedactAddress(request.url)](const std::string& file) {
            MarkAsSaved(file, url, *task);
        };
        starting->task.SetNamingCalls(std::move(naming));
        started = StartUnlessInterrupted(starting, context_.interruptDescriptor, bounds.Deadline());
        return starting;
    }

    /// The first numbered name of `target` that is free on disk and planned by
    /// no download of this run; none when `target` itself is not planned by
    /// one (another process holds it: that stays a failure).
    static std::optional<std::wstring> OwnName(const std::wstring& target) {
        const auto plannedHere = [](const std::wstring& path) {
            return downloader::CTargetLock::IsHeldInThisProcess(
                common::ToUtf8(downloader::SegmentDataFilePath(path, 0) + L"_lock"));
        };
        if (target.empty() || !plannedHere(target)) return std::nullopt;
        for (unsigned long number = 1;; ++number) {
            const std::wstring candidate = downloader::NumberedFileName(target, number);
            if (!downloader::PathExists(candidate) && !plannedHere(candidate)) return candidate;
        }
    }

    /// The engine checked the digest before it named the file.
    static void Verify(Outcome& outcome, const std::optional<ExpectedDigest>& expected) {
        if (expected && expected->algorithm == "sha256") outcome.sha256 = expected->hex;
    }

    /// `reason` with the option that would help, or the proxy named when it
    /// is the proxy that cannot be reached (`received`: bytes of this run).
    static std::string Explained(const Request& request, int32_t code, const std::string& reason,
                                 int64_t received) {
        if (code == common::code::kCertificateRejected)
            return reason +
                   "; use --ca-certificate FILE to trust its issuer, or --insecure at your risk";
        // The probe's text tells these apart: the code alone is the redirect's
        // status, or the login's refusal wherever it came from.
        if (reason.find(common::ToUtf8(downloader::CHttpServerFile::kDowngradeRefused)) !=
            std::string::npos)
            return reason + "; --allow-downgrade follows it";
        if (code == common::code::kLoginFailed &&
            reason.find(common::ToUtf8(downloader::CHttpServerFile::kCredentialsWithheld)) !=
                std::string::npos)
            return reason + "; --location-trusted sends them there too";
        if (request.proxy && code == common::code::HttpStatus(407))
            return "the proxy " + request.proxy->host + ":" + std::to_string(request.proxy->port) +
                   " refused the login (HTTP 407); check the user and password in --proxy or "
                   "http_proxy";
        // Through a proxy, every connection this program opens goes to the proxy.
        if (request.proxy && code == common::code::kHostNotFound && received <= 0 &&
            !downloader::BypassesProxy(request.config->GetNoProxy(), HostOf(request.url))) {
            // "cannot reach the server: Connection refused": the server is the proxy.
            std::string detail = reason;
            const std::string server = common::ToUtf8(common::code::Describe(code)) + ": ";
            if (detail.rfind(server, 0) == 0) detail.erase(0, server.size());
            // The engine names the proxy itself where it knows the connect failed there.
            if (detail.rfind("cannot reach the proxy", 0) == 0) return detail;
            return "cannot reach the proxy " + request.proxy->host + ":" +
                   std::to_string(request.proxy->port) + ": " + detail;
        }
        return reason;
    }

    /// Gives the finished file at `path` the server's time and the record of
    /// what it is.
    void MarkAsSaved(const std::string& path, const std::string& url,
                     downloader::CDownloadTask& task) {
        if (!options_.noRemoteTime) TakeRemoteTime(path, task.GetLastModified());
        // After the time is set: the record holds the file's final time.
        WriteSavedRecord(path, {url, task.GetTotalSize(), common::ToUtf8(task.GetETag()),
                                common::ToUtf8(task.GetLastModified())});
    }

    /// Gives the file at `path` the server's time, as wget does; a date that
    /// cannot be read, lies ahead or does not fit the file system leaves the
    /// file's own. Through the open file: a link swapped in is not followed.
    void TakeRemoteTime(const std::string& path, const std::wstring& lastModified) {
        const std::optional<std::time_t> time = FileTimeFrom(lastModified, std::time(nullptr));
        if (!time) return;
        const downloader::COwnFile file = downloader::OpenOwnFile(path, O_RDONLY);
        if (!file.IsOpen() || !SetFileTime(file.Get(), *time))
            Note("cannot set the time of " + path + ": " + std::strerror(errno));
    }

    /// A file of the planned name that no run of ours left (shorter than the
    /// remote file) may be another program's partial download.
    void NotePartialFile(const std::string& planned, int64_t total) {
        if (options_.adoptPartial || total <= 0) return;
        std::error_code error;
        if (!fs::is_regular_file(planned, error)) return;
        if (ReadSavedRecord(planned)) return;  // a whole file this program saved
        const auto size = fs::file_size(planned, error);
        if (!error && static_cast<int64_t>(size) < total)
            Note(planned + " exists; use --continue to go on from it");
    }

    static int32_t SourcesInUse(downloader::CDownloadTask& task) {
        const auto sources = task.GetSources();
        return static_cast<int32_t>(std::count_if(
            sources.begin(), sources.end(), [](const auto& s) { return s.dropReason.empty(); }));
    }

    void NoteResume(downloader::CDownloadTask& task, int64_t resumed) {
        const int64_t total = task.GetTotalSize();
        if (resumed <= 0 || total <= 0) return;
        Note("resuming: " + std::to_string(100 * resumed / total) + " % already on disk");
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
        if (!outcome.kept) Note(SavedLine(outcome));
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
    CRunProgress* const runProgress_;
    CFinishingDownloads* const finishing_;
    SavedFiles saved_;
    std::atomic<bool> folderWarned_{false};
};

/// The jobs of the command line's addresses and of the input file.
InputList CollectJobs(const GetOptions& options, const RunContext& context) {
    InputList list;
    for (const auto& url : options.urls)
        list.jobs.push_back(
            {url, options.directory, options.outputName, options.checksum, options.mirrors});
    if (!options.metalinkFile.empty()) {
        const InputList described = ReadMetalinkJobs(options.metalinkFile, options);
        if (!described.error.empty()) return described;
        list.jobs.insert(list.jobs.end(), described.jobs.begin(), described.jobs.end());
    }
    if (options.inputFile.empty()) return list;
    InputList read;
    if (options.inputFile == "-") {
        if (!context.input) return {{}, "no standard input to read addresses from", {}};
        read = ParseInputList(*context.input, options.directory);
    } else {
        std::ifstream file(options.inputFile);
        if (!file)
            return {{}, "cannot read " + options.inputFile + ": " + std::strerror(errno), {}};
        read = ParseInputList(file, options.directory);
    }
    if (!read.error.empty()) return read;
    list.jobs.insert(list.jobs.end(), read.jobs.begin(), read.jobs.end());
    list.warnings = read.warnings;
    return list;
}

/// The jobs to run: an address without a scheme is an http:// one.
InputList JobsToRun(const GetOptions& options, const RunContext& context) {
    InputList list = CollectJobs(options, context);
    for (Job& job : list.jobs) {
        job.url = WithDefaultScheme(job.url);
        for (std::string& mirror : job.mirrors) mirror = WithDefaultScheme(mirror);
    }
    return list;
}

int RunJobs(const GetOptions& options, const std::vector<Job>& jobs, const RunContext& context) {
    Console console(context);
    if (options.insecure)
        console.Error(
            "warning: --insecure: HTTPS certificates are not checked, so anyone on "
            "the way can read and change the downloads");
    const auto start = Clock::now();
    // Downloads that go on at once share one line.
    CRunProgress runProgress;
    const bool atOnce = options.jobs > 1 && jobs.size() > 1;
    const size_t threads = std::min<size_t>(static_cast<size_t>(options.jobs), jobs.size());
    std::vector<Outcome> outcomes(jobs.size());
    // A slot goes on with its next address while its last file is flushed
    // and named; as many files as slots may be finishing so.
    std::optional<CFinishingDownloads> finishing;
    if (atOnce) finishing.emplace(threads, context.interruptDescriptor);
    DownloadRun run(options, context, console, context.showProgress,
                    atOnce ? &runProgress : nullptr, finishing ? &*finishing : nullptr);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            if (Interrupted(context.interruptDescriptor)) {
                outcomes[i].interrupted = true;
                continue;
            }
            run.Run(jobs[i], [&outcomes, i](const Outcome& outcome) { outcomes[i] = outcome; });
        }
    };
    std::vector<std::thread> workers;
    for (size_t i = 1; i < threads; ++i) workers.emplace_back(work);
    work();
    for (auto& worker : workers) worker.join();
    if (finishing) finishing->WaitAll();

    int done = 0, failed = 0;
    int64_t bytes = 0;
    bool interrupted = false;
    for (const auto& outcome : outcomes) {
        interrupted = interrupted || outcome.interrupted;
        done += outcome.complete;
        failed += !outcome.complete && !outcome.interrupted;
        if (outcome.complete && !outcome.kept) bytes += outcome.size;  // bytes saved in this run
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
                     common::ByteSizeText(static_cast<double>(bytes)) + " in " +
                     SecondsText(seconds));
    }
    return failed == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace

int RunGet(const GetOptions& options, const RunContext& context) {
    try {
        const InputList list = JobsToRun(options, context);
        if (!list.error.empty()) {
            context.err << "tessary-get: " << list.error << std::endl;
            return kExitUsage;
        }
        for (const auto& warning : list.warnings)
            context.err << "tessary-get: " << Printable(warning) << std::endl;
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

namespace {

/// "-u alice" without a password asks for it on the terminal, as curl does;
/// without a terminal that is a bad command line. kExitSuccess to go on.
int AskForPassword(GetOptions& options, const RunContext& context) {
    if (!options.user || options.user->find(':') != std::string::npos) return kExitSuccess;
    const PromptAnswer answer = AskOnTerminal(
        "Enter the password for " + Printable(*options.user) + ": ", context.interruptDescriptor);
    switch (answer.kind) {
        case PromptAnswer::Kind::kAnswered:
            if (HasControlCharacter(answer.text)) {
                context.err << "tessary-get: bad password: control characters are not allowed"
                            << std::endl;
                return kExitUsage;
            }
            *options.user += ":" + answer.text;
            return kExitSuccess;
        case PromptAnswer::Kind::kInterrupted:
            return InterruptionExitCode(context.interruptDescriptor);
        case PromptAnswer::Kind::kNoTerminal:
            break;
    }
    context.err << "tessary-get: -u " << Printable(*options.user)
                << " has no password and there is no terminal to ask for it; give -u USER:PASSWORD "
                   "or --netrc-file FILE\n"
                << kUsage << std::endl;
    return kExitUsage;
}

}  // namespace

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
    GetOptions options = *parsed.options;
    if (const int code = AskForPassword(options, context); code != kExitSuccess) return code;
    RunContext run = context;
    run.showProgress = context.showProgress && !options.quiet;
    return RunGet(options, run);
}

}  // namespace tessaryget

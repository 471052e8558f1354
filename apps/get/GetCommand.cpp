#include "apps/get/GetCommand.h"

#include <poll.h>

#include <exception>
#include <ostream>

#include "apps/get/FirstLoggedError.h"
#include "apps/get/GetListener.h"
#include "apps/get/ProgressLine.h"
#include "common/Result.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/task/DownloadTask.h"

namespace tessaryget {
namespace {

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

void ReportFailure(std::ostream& err, int32_t code, const std::string& message) {
    err << "tessary-get: error " << code << ": " << message << std::endl;
}

/// Clears the progress line so that the next output starts on a clean line.
void EndProgress(const RunContext& context, bool drawn) {
    if (context.showProgress && drawn) context.err << "\r\x1b[K" << std::flush;
}

int RunTask(const GetOptions& options, const RunContext& context) {
    // Before the task: its workers are gone before the logger gets its channel back.
    const CFirstLoggedError firstError;
    CGetListener listener;
    downloader::CDownloadTask task({common::FromUtf8(options.url),
                                    common::FromUtf8(DestinationFolder(options.directory)), 0,
                                    false});
    task.SetConfig(MakeConfig(options));
    task.SetHeaders(options.headers);
    task.SetListener(&listener);
    if (const int32_t code = task.Start(); code != 0) {
        // Only the log knows why a certificate was refused.
        const std::string reason =
            code == common::code::kCertificateRejected ? ": " + firstError.Text() : std::string();
        ReportFailure(context.err, code, StartFailureText(code) + reason);
        return kExitFailure;
    }

    CProgressLine progress;
    bool drawn = false;
    for (;;) {
        const Wake wake = WaitForWake(listener.EndDescriptor(), context.interruptDescriptor);
        if (wake == Wake::kInterrupted) {
            // The workers stop, the writer keeps what reached the disk, and
            // the segment files stay for the next run to resume from.
            task.StopWorkers();
            EndProgress(context, drawn);
            context.err << "tessary-get: interrupted; run the same command again to resume"
                        << std::endl;
            return kExitInterrupted;
        }
        if (wake == Wake::kEnded) break;
        const auto now = CProgressLine::Clock::now();
        if (context.showProgress && progress.TakeTurn(now)) {
            context.err << "\r"
                        << progress.Update(task.GetDownloadedSize(), task.GetTotalSize(),
                                           listener.DownloadingCount(), now)
                        << "\x1b[K" << std::flush;
            drawn = true;
        }
    }
    EndProgress(context, drawn);
    if (listener.GetOutcome() == CGetListener::Outcome::kComplete) {
        context.out << common::ToUtf8(task.GetTargetPath()) << std::endl;
        return kExitSuccess;
    }
    const auto error = listener.GetLastError();
    if (error) {
        ReportFailure(context.err, error->GetCode(),
                      common::ToUtf8(error->GetItem()->GetMessageText()));
    } else {
        ReportFailure(context.err, common::code::kUnexpected, "download failed");
    }
    return kExitFailure;
}

}  // namespace

std::string StartFailureText(int32_t code) {
    namespace c = common::code;
    if (code <= c::HttpStatus(100) && code > c::HttpStatus(1000))
        return "server answered HTTP " + std::to_string(c::kLibraryException - code);
    switch (code) {
        case c::kFileLocked:
            return "file is locked (another download of the same file is running?)";
        case c::kNoDirectory:
            return "destination folder missing";
        case c::kHostNotFound:
            return "cannot reach the server";
        case c::kLoginFailed:
            return "login refused";
        case c::kCertificateRejected:
            return "server certificate refused (--ca-certificate FILE trusts another CA)";
        case c::kNoKindForScheme:
        case c::kSchemeNotFound:
            return "unsupported address";
        case c::kNoSegments:
            return "cannot plan the download";
        case c::kConnectFailed:
        case c::kHttpConnectFailed:
            return "failed to connect to the server";
        case c::kFtpFileNotFound:
            return "file not found on the server";
        case c::kTooManyRepeats:
            return "too many redirects";
        case c::kCreateFilesFailed:
            return "cannot create the download files";
        default:
            return "download could not start";
    }
}

int RunGet(const GetOptions& options, const RunContext& context) {
    try {
        return RunTask(options, context);
    } catch (const std::exception& e) {
        ReportFailure(context.err, common::code::kUnexpected, e.what());
        return kExitFailure;
    }
}

int GetMain(const std::vector<std::string>& arguments, const RunContext& context) {
    const ParsedOptions parsed = ParseGetOptions(arguments);
    if (!parsed.options) {
        context.err << "tessary-get: " << parsed.error << "\n" << kUsage << std::endl;
        return kExitUsage;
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

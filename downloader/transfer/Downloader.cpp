/*
 * Runs one worker thread that takes requests from state_ and turns each start into a Download
 * call. Start publishes a new CProgress and then queues the request; Download loops through
 * Validate, LoginImpl, DownloadImpl and LogoutImpl, with RetryPeep as the wait between failed
 * attempts. Other threads steer the worker mainly through the request queue, while retryCounter_,
 * noted_ and forbiddenOutcome_ are used by the worker thread alone. Attach has to come before
 * Start, and a subclass has to call ShutdownThread before its own members go.
 */
#include "downloader/transfer/Downloader.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/protocol/RetryWait.h"
#include "downloader/transfer/Progress.h"
#include "downloader/transfer/WorkRange.h"

namespace downloader {
namespace {

namespace code = common::code;

// What the task is told failed: the decisive entry's message, or for an HTTP
// status (whose message only says it is one) the status itself.
std::wstring ReasonOf(const common::CResult& result) {
    // Codes for HTTP statuses fall as the status rises, so the lower status is the upper bound:
    // the test accepts statuses 100 to 999.
    const int32_t failure = result.GetCode();
    if (failure <= code::HttpStatus(100) && failure > code::HttpStatus(1000))
        return code::Describe(failure);
    return result.GetItem()->GetMessageText();
}

// A record of one entry raised outside any named step: it carries no context.
common::CResult SingleItem(int32_t itemCode, const wchar_t* message) {
    common::CResult result;
    result.AddItem(itemCode, message);
    return result;
}

}  // namespace

CDownloader::CDownloader() : state_(std::make_shared<CState>()) {}

// BreakConnection is pure virtual at this level and must not be reached from here, hence the
// false. The once flag is shared with ShutdownThread, so this does nothing after a subclass has
// called it.
CDownloader::~CDownloader() {
    // A subclass that did not end the thread is already gone: its connection
    // can no longer be broken, so only wait for the thread.
    std::call_once(shutdownOnce_, [this] { JoinThread(false); });
}

void CDownloader::ShutdownThread() {
    std::call_once(shutdownOnce_, [this] { JoinThread(true); });
}

void CDownloader::JoinThread(bool mayBreakConnection) {
    if (!threadStarted_.load()) return;
    // Without the break, Join would last as long as the network call that blocks the thread.
    if (!state_->RequestExit(exitWaitMs_) && mayBreakConnection) BreakConnection();
    job_.Join();
}

void CDownloader::run() {
    for (;;) {
        CState::RequestPtr request = state_->WaitRequest();
        if (!request) continue;
        const int32_t type = request->GetType();
        if (type == CChangeStateRequest::kStop) continue;
        // Leaving the loop destroys `request`, which can signal its reply event before the lines
        // after the loop have run. An answered exit therefore does not mean the thread is done,
        // and JoinThread still has to join.
        if (type == CChangeStateRequest::kExit) break;
        if (type == CChangeStateRequest::kAbort) {
            state_->SetValue(WorkerState::kFailed);
            if (auto progress = GetProgress())
                progress->FireStateChangeEvent(this, WorkerState::kFailed);
            continue;
        }
        // Gives up this reference before the transfer; held until the next turn, it would keep the
        // request from counting as consumed for the whole download.
        request.reset();
        Download();
        // A forbidden worker stays to be restarted, aborted or told to exit.
        // The outcome is remembered rather than read back from the state: the
        // task may already have called Restart from the forbidden event.
        if (!forbiddenOutcome_ && !StaysForMoreWork()) break;
    }
    state_->Close();
    writer_.reset();
}

void CDownloader::Attach(std::shared_ptr<CFileWriter> writer) {
    if (threadStarted_.load()) {
        common::Log(common::kLogError, "Worker is already attached");
        return;
    }
    // Set before the thread starts, so run and the passes find the writer in place. If the start
    // throws, it is dropped again and threadStarted_ stays false, which lets a later Attach try
    // again and makes JoinThread return at once.
    writer_ = std::move(writer);
    try {
        job_.Start([this] { run(); });
    } catch (const std::exception& e) {
        writer_.reset();
        common::Log(common::kLogError, std::string("Failed to start worker thread: ") + e.what());
        return;
    }
    threadStarted_.store(true);
    state_->WaitIdle();
}

void CDownloader::Start(const CInfo* info, std::shared_ptr<CWorkRange> range) {
    if (!info || !job_.IsRunning()) return;
    if (!range) {
        const std::shared_ptr<CFileSegmentInfo> segment = info->GetSegment();
        // Without a segment the start fails its validation; the range is never read.
        range =
            segment ? CWorkRange::WholeOf(*segment) : std::make_shared<CWorkRange>(0, 0, 0, true);
    }
    auto progress = std::make_shared<CProgress>(*info, range);
    // A range that was partly handed out keeps its count: with Begin 1000 and Handed 1600 the new
    // progress opens at 600 bytes. This matters for Restart, which passes the old range again.
    progress->SetDownloaded(range->Handed() - range->Begin());
    {
        std::lock_guard<std::mutex> guard(progressLock_);
        progress_ = progress;
    }
    // Queued last, because Download reads progress_ as soon as the worker takes the request and
    // would otherwise work on the previous segment.
    state_->RequestStart(*info);
}

void CDownloader::Stop() {
    // The request goes in before the wake, so a pass roused from its throttle sleep can already
    // find it.
    state_->RequestStop();
    WakeThrottle();
}

void CDownloader::StartNext(const CInfo& info, std::shared_ptr<CWorkRange> range) {
    state_->SetValue(WorkerState::kConnecting);
    Start(&info, std::move(range));
}

void CDownloader::Restart() {
    // This local reference must live to the end of the call: StartNext receives a reference to the
    // info inside this progress, and Start replaces progress_ before its last use of that info.
    const std::shared_ptr<CProgress> progress = GetProgress();
    if (!progress) return;
    StartNext(progress->GetInfo(), progress->GetRange());
}

void CDownloader::Abort() {
    // An abort queued in another state could be taken later by run or RetryPeep and turn that work
    // into kFailed.
    if (state_->GetValue() == WorkerState::kForbidden) state_->RequestAbort();
}

bool CDownloader::IsActive() const { return state_->GetValue() == WorkerState::kDownloading; }

std::shared_ptr<CProgress> CDownloader::GetProgress() const {
    std::lock_guard<std::mutex> guard(progressLock_);
    return progress_;
}

// When this is false, run ends the thread after a download that did not end forbidden, and later
// calls to Start are ignored.
bool CDownloader::StaysForMoreWork() const {
    const std::shared_ptr<CProgress> progress = GetProgress();
    if (!progress) return false;
    const std::shared_ptr<CConfig> config = progress->GetInfo().GetConfig();
    const std::shared_ptr<CFileSegmentInfo> segment = progress->GetInfo().GetSegment();
    return config && config->GetHelpSegments() && segment && !segment->IsPartBacked();
}

int64_t CDownloader::GetRemoteBase(const CFileSegmentInfo& segment) {
    return segment.IsPartBacked() ? segment.GetTargetOffset() : segment.GetStart();
}

int64_t CDownloader::GetLength(const CFileSegmentInfo& segment) {
    return segment.GetEnd() - segment.GetStart();
}

void CDownloader::ChangeState(CProgress& progress, WorkerState state) {
    // The state is set before the listener hears of it. The other way round, a Restart made inside
    // the event would have its kConnecting overwritten.
    state_->SetValue(state);
    progress.FireStateChangeEvent(this, state);
}

common::CResult CDownloader::Fail(CProgress& progress, const common::CResult& result,
                                  int32_t failureCode) {
    ChangeState(progress, WorkerState::kFailed);
    progress.FireErrorEvent(this, failureCode, ReasonOf(result));
    return result;
}

// Both branches return the same kTooManyRetries record; only the state, the event and
// forbiddenOutcome_ tell them apart. The state precedes the forbidden event because Abort has an
// effect only in kForbidden.
common::CResult CDownloader::GiveUp(CProgress& progress, int32_t refusalCode) {
    if (refusalCode != code::kSuccess) {
        forbiddenOutcome_ = true;
        ChangeState(progress, WorkerState::kForbidden);
        progress.FireForbiddenEvent(this, refusalCode);
    } else {
        ChangeState(progress, WorkerState::kFailed);
        progress.FireErrorEvent(this, code::kTooManyRetries);
    }
    common::Log(common::kLogError, "Excessive number of retries");
    return SingleItem(code::kTooManyRetries, L"Excessive number of retries");
}

common::CResult CDownloader::Download() {
    const std::shared_ptr<CProgress> progress = GetProgress();
    if (!progress) return common::CResult(L"Download");
    retryCounter_ = 0;
    forbiddenOutcome_ = false;
    // The code of the last refusing answer (403, a connection limit); 0 while
    // there was none.
    int32_t refusalCode = code::kSuccess;
    const std::shared_ptr<CConfig> config = progress->GetInfo().GetConfig();
    // Without a configuration the count is 0, which means one attempt and no wait.
    const int32_t retryCount = config ? config->GetRetryCount() : 0;
    const int32_t retryInterval = config ? config->GetRetryInterval() : 0;

    // False before the first attempt and after a connection replaced for its
    // slowness, which is no failed attempt.
    for (bool afterFailure = false;;) {
        // With a retry count of 3, failed attempts raise the counter to 1, 2 and 3, and the fourth
        // turn gives up here: the count limits attempts, not extra tries. Counts of 0 and 1 both
        // allow a single attempt.
        if (afterFailure && retryCounter_ >= retryCount) return GiveUp(*progress, refusalCode);
        afterFailure = true;

        // Validation and login: a library exception here is not retried.
        common::CResult attempt;
        // A failure left from the previous attempt could match this attempt's code and be taken
        // for its own.
        noted_.reset();
        try {
            const common::CResult validation = Validate();
            if (validation.GetCode() < 0) {
                return Fail(*progress, validation, validation.GetCode());
            }
            const std::shared_ptr<CFileSegmentInfo> segment = progress->GetInfo().GetSegment();
            // Only an exact 0 skips the server; a negative length means the size is unknown and
            // has to be fetched.
            if (GetLength(*segment) == 0) {
                // Nothing to fetch: record it as complete without asking the server.
                segment->SetProgress(segment->GetEnd());
                // Set without an event: the completed branch below turns it into kSuccess, and the
                // final switch then fires the state change and the completion once.
                state_->SetValue(WorkerState::kCompleted);
            } else {
                ChangeState(*progress, WorkerState::kConnecting);
                attempt = LoginImpl();
            }
        } catch (const std::exception& e) {
            common::Log(common::kLogError, "Login Implement fail");
            ChangeState(*progress, WorkerState::kFailed);
            progress->FireErrorEvent(this, code::kLoginImplFailed,
                                     L"cannot connect or log in: " + common::FromUtf8(e.what()));
            return SingleItem(code::kLoginImplFailed, L"Login Implement fail");
        }

        int32_t passCode = attempt.GetCode();
        if (passCode == code::kRemoteChanged) {
            // Another version answers: retrying would only fetch it again.
            lastCode_.store(passCode);
            return Fail(*progress, attempt, passCode);
        }
        if (passCode < 0) {
            // FTP refuses at login; any failed login is tried again.
            const std::optional<CExchangeFailure> failure = NotedFailure(passCode);
            // refusalCode is not cleared by later attempts, so a refusal followed by plain
            // connection failures still makes GiveUp end in kForbidden.
            if (failure && failure->WaitsForSlot()) refusalCode = passCode;
            progress->FireErrorEvent(this, passCode, ReasonOf(attempt), CauseOf(attempt));
        } else if (state_->GetValue() == WorkerState::kCompleted) {
            passCode = code::kSuccess;
        } else {
            receivingStarted_.store(true);
            ChangeState(*progress, WorkerState::kDownloading);
            try {
                attempt = DownloadImpl();
            } catch (const std::exception&) {
                common::Log(common::kLogError, "Failed to connect server");
                attempt = SingleItem(code::kConnectFailed, L"Failed to connect server");
                // The note is what makes this retryable: a negative code with no matching note
                // goes to Fail below.
                NoteFailure({code::kConnectFailed, CExchangeFailure::Action::kRetry});
            }
            // A completed state outranks the record, so a pass that finished its segment counts as
            // success whatever code it returned.
            passCode =
                state_->GetValue() == WorkerState::kCompleted ? code::kSuccess : attempt.GetCode();
            // Goes straight to a new login with no wait, event or counter change. Clearing
            // afterFailure matters for a retry count of 0, where the next turn would otherwise
            // give up.
            if (passCode == code::kConnectionReplaced) {
                afterFailure = false;
                continue;
            }
            const std::optional<CExchangeFailure> failure = NotedFailure(passCode);
            // A refused range answer says nothing about the connection's health.
            const int status = failure ? failure->httpStatus : 0;
            // With nothing noted the status is 0, so the pass's code is stored, success included.
            // A noted failure with status 200 or 206 leaves the earlier value.
            if (status != 200 && status != 206) lastCode_.store(passCode);
            if (failure && failure->IsRetried()) {
                if (failure->WaitsForSlot()) refusalCode = passCode;
                progress->FireErrorEvent(this, passCode, ReasonOf(attempt), CauseOf(attempt));
            } else if (passCode < 0) {
                return Fail(*progress, attempt, passCode);
            }
        }

        // Success, stop and exit arrive here as non-negative codes. A logout that throws is only
        // logged, since the outcome is already settled.
        if (passCode >= 0) {
            retryCounter_ = 0;
            try {
                LogoutImpl();
            } catch (const std::exception& e) {
                common::Log(common::kLogError, std::string("Logout failed: ") + e.what());
            }
            switch (passCode) {
                case code::kSuccess:
                    ChangeState(*progress, WorkerState::kCompleted);
                    progress->FireCompleteEvent(this);
                    return attempt;
                case code::kFileStop:
                    ChangeState(*progress, WorkerState::kIdle);
                    return attempt;
                case code::kExit:
                    return attempt;
                default:
                    return common::CResult(L"Download");
            }
        }

        // Retry decision for a failed login or a retryable pass.
        if (retryCount == 0) continue;
        // The wait also follows the last allowed attempt, so a stop arriving then still ends in
        // kIdle instead of GiveUp. On false, `attempt` already holds the record of the request
        // that ended the wait.
        if (!RetryPeep(attempt, *progress,
                       RetryWait(retryInterval, NotedFailure(attempt.GetCode())))) {
            return attempt;
        }
        ++retryCounter_;
    }
}

int32_t CDownloader::RetryWait(int32_t retryInterval,
                               const std::optional<CExchangeFailure>& failure) const {
    // A 403 waits for a slot in the forbidden state but names no limit: only
    // a limit's refusal asks for the pause a server needs to count a slot free.
    const bool limit = failure && failure->WaitsForSlot() && failure->httpStatus != 403;
    return RetryWaitMs(retryInterval, limit, ServerRetryWaitMs());
}

std::optional<CExchangeFailure> CDownloader::NotedFailure(int32_t failedCode) const {
    // Comparing the codes keeps a note from being applied to a different outcome, such as a stop
    // that came after the failure was noted.
    if (noted_ && noted_->code == failedCode) return noted_;
    return std::nullopt;
}

bool CDownloader::RetryPeep(common::CResult& result, CProgress& progress, int32_t retryInterval) {
    // The wait between attempts happens in this call, so a request can cut it short; null means
    // none came and the next attempt may begin.
    const CState::RequestPtr request = state_->PeekRequest(retryInterval);
    if (!request) return true;
    // The wait's outcome replaces the failed attempt's record, under its own name.
    const auto end = [&result](int32_t endCode, const wchar_t* message) {
        result = common::CResult();
        result.SetName(L"RetryPeep");
        result.AddItem(endCode, message);
    };
    switch (request->GetType()) {
        case CChangeStateRequest::kStop:
            end(code::kFileStop, L"File Stop");
            ChangeState(progress, WorkerState::kIdle);
            return false;
        case CChangeStateRequest::kExit:
            ChangeState(progress, WorkerState::kIdle);
            end(code::kExit, L"");
            return false;
        case CChangeStateRequest::kAbort:
            // Shares kFileStop with a stop; the kFailed state is what distinguishes the two.
            end(code::kFileStop, L"File Abort");
            ChangeState(progress, WorkerState::kFailed);
            return false;
        default:
            return true;  // a start request while downloading changes nothing
    }
}

common::CResult CDownloader::Validate() {
    common::CResult result(L"Validate");
    const auto fail = [&result](const std::wstring& message) {
        // This code reaches Download as a negative result and ends the worker without a retry,
        // since the same information would fail again.
        result.AddItem(code::kInvalidInfo, message);
        common::Log(common::kLogError, common::ToUtf8(message));
        return result;
    };
    try {
        const std::shared_ptr<CProgress> progress = GetProgress();
        if (progress->GetInfo().GetAddress().empty()) {
            return fail(L"Failed to get download Url from INFO");
        }
        const std::shared_ptr<CFileSegmentInfo> segment = progress->GetInfo().GetSegment();
        if (!segment || segment->GetFilePath().empty()) {
            return fail(L"Failed to get Part File Name from FilePart");
        }
        if (GetRemoteBase(*segment) < 0) return fail(L"Failed to get Start Offset from FilePart");
    } catch (const std::exception& e) {
        // Caught here, a throwing getter is reported as invalid information; left to Download's
        // handler, it would appear as a failed login.
        return fail(common::FromUtf8(e.what()));
    }
    return result;
}

}  // namespace downloader

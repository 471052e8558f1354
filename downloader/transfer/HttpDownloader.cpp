#include "downloader/transfer/HttpDownloader.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <algorithm>
#include <optional>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/protocol/HeaderLog.h"
#include "downloader/protocol/HttpAnswerCheck.h"
#include "downloader/protocol/HttpClientSession.h"
#include "downloader/protocol/HttpConnection.h"
#include "downloader/protocol/HttpConnectionPool.h"
#include "downloader/protocol/HttpExchange.h"
#include "downloader/protocol/HttpOpenAnswer.h"
#include "downloader/protocol/RetryWait.h"
#include "downloader/protocol/TlsClient.h"
#include "downloader/transfer/Progress.h"

namespace downloader {
namespace {

namespace code = common::code;
using Poco::Net::HTTPRequest;

void AddFailure(common::CResult& result, int32_t code, const std::wstring& message) {
    result.AddItem(code, message);
    common::Log(common::kLogError, common::ToUtf8(message));
}

// The size of the whole remote file the plan was made for; -1 when unknown.
int64_t PlannedTotal(const CFileSegmentInfo& segment) {
    if (segment.IsPartBacked()) return segment.GetTotalSize();
    const std::shared_ptr<CFileSegmentHeader> owner = segment.GetOwner().lock();
    return owner ? owner->GetTotalSize() : -1;
}

// What this attempt asked for, with the version every answer must show.
CAskedRange Asked(const CInfo& info, const std::string& method, int64_t firstByte,
                  int64_t plannedTotal, bool sentIfRange) {
    const CPlannedVersion& version = info.GetPlannedVersion();
    return {method,
            firstByte,
            -1,
            plannedTotal,
            sentIfRange,
            common::ToUtf8(version.etag),
            common::ToUtf8(version.lastModified)};
}

// Reads and drops the `count` bytes before the first one wanted; false when
// the body ends first.
bool SkipBytes(std::istream& body, int64_t count) {
    body.ignore(static_cast<std::streamsize>(count));
    return body.gcount() == static_cast<std::streamsize>(count);
}

std::string ChosenMethod(const CInfo& info) {
    const std::shared_ptr<CConfig> config = info.GetConfig();
    const std::shared_ptr<CDownloaderConfig> section =
        config ? config->GetDownloaderSection() : nullptr;
    if (section && IsHonouredMethod(section->GetMethod())) {
        return common::ToUtf8(section->GetMethod());
    }
    return HTTPRequest::HTTP_GET;
}

}  // namespace

CHttpDownloader::CHttpDownloader() = default;

CHttpDownloader::~CHttpDownloader() {
    ShutdownThread();
    GetSocketBreaker().Forget();
}

void CHttpDownloader::DropSession() {
    GetSocketBreaker().Forget();
    body_ = nullptr;
    handedResponse_.reset();
    handedBody_ = nullptr;
    session_.reset();
}

void CHttpDownloader::OpenSession(const Poco::URI& uri, bool mayReuse) {
    DropSession();
    if (mayReuse) session_ = CHttpConnectionPool::Instance().Take(connectionKey_);
    if (!session_) session_ = NewHttpSession(uri, *config_);
    // The socket object is shared with the session, so it follows the
    // session's connects.
    GetSocketBreaker().Watch(session_->socket());
}

bool CHttpDownloader::TakeHandedAnswer(int64_t position) {
    const std::shared_ptr<CHttpOpenAnswer>& handed = GetProgress()->GetInfo().GetHandedAnswer();
    if (!handed || !handed->session) return false;
    // Taken once, by the first attempt: one the worker cannot use is closed.
    std::unique_ptr<Poco::Net::HTTPClientSession> session = std::move(handed->session);
    // The probe asked with GET for the whole file from its first byte.
    if (position != 0 || remoteBase_ != 0 || method_ != HTTPRequest::HTTP_GET ||
        handed->address != address_ || handed->key != connectionKey_)
        return false;
    DropSession();
    session_ = std::move(session);
    GetSocketBreaker().Watch(session_->socket());
    handedResponse_ = std::make_unique<Poco::Net::HTTPResponse>(handed->response);
    handedBody_ = handed->body;
    // The probe asked without "If-Range".
    sentIfRange_ = false;
    return true;
}

common::CResult CHttpDownloader::LoginImpl() {
    common::CResult result;
    const std::shared_ptr<CProgress> progress = GetProgress();
    const CInfo& info = progress->GetInfo();
    const std::shared_ptr<CFileSegmentInfo> segment = info.GetSegment();
    address_ = info.GetAddress();
    filePath_ = segment ? segment->GetFilePath() : std::wstring();
    remoteBase_ = segment ? GetRemoteBase(*segment) : -1;
    plannedTotal_ = segment ? PlannedTotal(*segment) : -1;
    rangeFlag_ = segment && segment->GetRangeFlag();
    rangeRequested_ = false;
    retryAfterMs_ = 0;
    DropSession();

    if (address_.empty()) {
        AddFailure(result, code::kInvalidInfo, L"Failed to get download Url from INFO");
        return result;
    }
    if (filePath_.empty()) {
        AddFailure(result, code::kInvalidInfo, L"Failed to get Part File Name from FilePart");
        return result;
    }
    if (remoteBase_ < 0) {
        AddFailure(result, code::kInvalidInfo, L"Failed to get Start Offset from FilePart");
        return result;
    }

    result.Assign(segment->CheckCompletion());
    const int32_t completion = result.GetCode();
    if (completion == code::kSuccess) {
        GetState()->SetValue(WorkerState::kCompleted);
        return result;
    }
    if (completion < 0) return result;

    const std::string method = ChosenMethod(info);
    rangeRequested_ = rangeFlag_ && method != HTTPRequest::HTTP_POST;
    const int64_t position = BeginAttempt(rangeRequested_);
    // An address that does not parse throws; the retry loop reports it.
    const Poco::URI uri(common::ToUtf8(address_));
    if (uri.getHost().empty()) {
        AddFailure(result, code::kHostNotFound, L"Url's host not found");
        return result;
    }
    if (uri.getScheme().empty()) {
        AddFailure(result, code::kSchemeNotFound, L"Url's scheme not found");
        return result;
    }

    const std::shared_ptr<CConfig> configured = info.GetConfig();
    config_ = configured ? configured : std::make_shared<CConfig>();
    const bool reuse = config_->GetReuseConnections();
    connectionKey_ = reuse ? ConnectionKeyOf(uri, *config_) : std::string();
    method_ = method;
    if (reuse && TakeHandedAnswer(position)) return result;

    OpenSession(uri, reuse);
    HeaderLines headers;
    for (const auto& [name, value] : info.GetHeaders()) {
        headers.emplace_back(common::ToUtf8(name), common::ToUtf8(value));
    }
    std::string range;
    if (rangeRequested_) {
        range = "bytes=" + std::to_string(remoteBase_ + position) + "-";
        if (const int64_t end = GetAttemptEnd(); end > 0)
            range += std::to_string(remoteBase_ + end - 1);
    }
    request_ = BuildHttpRequest(common::ToUtf8(address_), method, headers, range);
    sentIfRange_ = request_->has("If-Range");
    SendRequest(result);
    return result;
}

void CHttpDownloader::SendRequest(common::CResult& result) {
    const std::shared_ptr<CDownloaderConfig> section = config_->GetDownloaderSection();
    const std::wstring body = section ? section->GetBody() : std::wstring();
    if (request_->getMethod() == HTTPRequest::HTTP_POST) {
        // A failure here leaves LoginImpl; the retry loop reports it.
        SendHttpRequest(*session_, *request_, body);
    } else {
        try {
            SendHttpRequest(*session_, *request_, body);
        } catch (const CCertificateRejected& e) {
            AddFailure(result, code::kCertificateRejected,
                       L"Certificate verification failed: " + common::FromUtf8(e.message()));
            return;
        } catch (const Poco::Exception& e) {
            AddFailure(result, code::kNetworkError, common::FromUtf8(FailureText(e)));
            return;
        }
    }
    if (!session_->connected()) {
        AddFailure(result, code::kHttpConnectFailed, L"Failed to connect server.");
    }
}

std::istream* CHttpDownloader::ReceiveAnswer(common::CResult& result,
                                             Poco::Net::HTTPResponse& response) {
    return ReceiveHttpAnswer(*session_, response, [&]() -> Poco::Net::HTTPClientSession* {
        OpenSession(Poco::URI(common::ToUtf8(address_)), false);
        SendRequest(result);
        return result.GetCode() < 0 ? nullptr : session_.get();
    });
}

common::CResult CHttpDownloader::LogoutImpl() { return common::CResult(); }

void CHttpDownloader::OpenStream(common::CResult& result, std::istream*& stream, int64_t&) {
    Poco::Net::HTTPResponse response;
    try {
        std::istream* body = handedBody_;
        if (handedResponse_) {
            response = *handedResponse_;
        } else {
            body = ReceiveAnswer(result, response);
            if (!body) return;
        }
        const int status = response.getStatus();
        if (common::LogEnabled(common::kLogDebug)) {
            common::Log(common::kLogDebug,
                        "CHttpDownloader receive response: " + std::to_string(status));
            LogHeaderLines(response);
        }
        const CAnswerVerdict verdict = CheckAnswer(
            response, Asked(GetProgress()->GetInfo(), method_, remoteBase_ + GetAttemptPosition(),
                            plannedTotal_, sentIfRange_));
        if (verdict.failure) {
            if (verdict.failure->WaitsForSlot()) retryAfterMs_ = RetryAfterMs(response);
            AddFailure(result, verdict.failure->code, verdict.message);
            NoteFailure(*verdict.failure);
            return;
        }
        if (verdict.skip > 0) {
            common::Log(common::kLogDebug, "The whole file came for a range; skipping its first " +
                                               std::to_string(verdict.skip) + " bytes");
            if (!SkipBytes(*body, verdict.skip)) {
                AddFailure(result, code::kConnectFailed, L"Connection broken");
                NoteFailure({code::kConnectFailed, CExchangeFailure::Action::kRetry});
                return;
            }
        }
        result.AddItem(code::kSuccess, L"Success");
        stream = body;
        body_ = dynamic_cast<const CResponseBody*>(body);
    } catch (const Poco::Exception& e) {
        // The response object still holds 200 when no status line arrived:
        // the cause beside it tells a silent server from an answer.
        const int status = response.getStatus();
        AddFailure(result, code::HttpStatus(status),
                   L"Http error response: " + common::FromUtf8(FailureText(e)));
        // No answer, or one cut in its head: another attempt may get a whole one.
        NoteFailure({code::HttpStatus(status), CExchangeFailure::Action::kRetry, status});
        if (dynamic_cast<const Poco::TimeoutException*>(&e))
            result.AddItem(code::kTimedOut, code::Describe(code::kTimedOut));
        DropSession();
    }
}

// The session keeps the exception its last socket read threw; the body
// stream that read through it only ends.
bool CHttpDownloader::StreamTimedOut() const {
    const Poco::Exception* failure = session_ ? session_->networkException() : nullptr;
    return failure && dynamic_cast<const Poco::TimeoutException*>(failure) != nullptr;
}

// A session of another kind cannot tell a cut body from an end.
bool CHttpDownloader::IsStreamWhole() const { return body_ == nullptr || body_->IsWhole(); }

void CHttpDownloader::CloseStream() {
    body_ = nullptr;
    handedResponse_.reset();
    handedBody_ = nullptr;
    if (!session_ || !config_->GetReuseConnections()) {
        GetSocketBreaker().Forget();
        if (session_) session_->reset();
        return;
    }
    // Reads a chunked body's closing chunk while the connection can still be broken.
    IKeptAliveSession* kept = KeptAliveSessionOf(*session_);
    const bool reusable = kept && kept->FinishExchange();
    GetSocketBreaker().Forget();
    if (reusable) {
        CHttpConnectionPool::Instance().Keep(connectionKey_, std::move(session_));
    } else {
        session_.reset();
    }
}

int32_t CHttpDownloader::ServerRetryWaitMs() const { return retryAfterMs_; }

}  // namespace downloader

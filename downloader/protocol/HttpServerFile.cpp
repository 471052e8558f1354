#include "downloader/protocol/HttpServerFile.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPMessage.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <algorithm>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/AddressText.h"
#include "downloader/protocol/ContentDisposition.h"
#include "downloader/protocol/HeaderLog.h"
#include "downloader/protocol/HttpAddress.h"
#include "downloader/protocol/HttpAnswerCheck.h"
#include "downloader/protocol/HttpClientSession.h"
#include "downloader/protocol/HttpConnection.h"
#include "downloader/protocol/HttpConnectionPool.h"
#include "downloader/protocol/HttpExchange.h"
#include "downloader/protocol/HttpFields.h"
#include "downloader/protocol/RetryWait.h"
#include "downloader/protocol/ServerChosenName.h"
#include "downloader/protocol/SourceHeaders.h"
#include "downloader/protocol/TlsClient.h"

namespace downloader {
namespace {

using common::FromUtf8;
using common::Log;
using common::ToUtf8;
namespace code = common::code;

constexpr const char* kContentRange = "Content-Range";
constexpr const char* kContentLength = "Content-Length";
// The first request's range: two bytes tell size and range support; the whole
// file lets the answer go on as the first worker's.
constexpr const char* kFirstTwoBytes = "bytes=0-1";
constexpr const char* kFromFirstByte = "bytes=0-";
// A body this short (a redirect's or a refusal's page) is read to keep its
// connection; a longer one is not worth it.
constexpr std::streamsize kSmallBody = 16 * 1024;

// Closes the session's socket when the exchange ends, so that no body is read
// and the connection is gone on every path.
class SocketCloser {
public:
    explicit SocketCloser(Poco::Net::HTTPClientSession& session) : session_(session) {}
    ~SocketCloser() {
        try {
            session_.socket().close();
        } catch (...) {
            // Closing a broken connection changes nothing for the probe.
        }
    }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    Poco::Net::HTTPClientSession& session_;
};

void LogRequest(const Poco::URI& uri, const Poco::Net::HTTPRequest& request) {
    if (!common::LogEnabled(common::kLogDebug)) return;
    Log(common::kLogDebug, "HttpServerFile send request");
    Log(common::kLogDebug, "Host: " + uri.getHost());
    Log(common::kLogDebug, request.getMethod() + " " + request.getURI());
    LogHeaderLines(request);
    Log(common::kLogDebug, std::string(42, '-'));
}

void LogResponse(const Poco::Net::HTTPResponse& response) {
    if (!common::LogEnabled(common::kLogDebug)) return;
    Log(common::kLogDebug, "HttpServerFile receive response: " +
                               std::to_string(static_cast<int>(response.getStatus())));
    LogHeaderLines(response);
    Log(common::kLogDebug, std::string(32, '-'));
}

// Why an exchange failed, beyond its code: a name the resolver says does not
// exist (not worth asking again), or a server that stayed silent.
int32_t ExchangeFailureCause(const Poco::Exception& failure) {
    if (dynamic_cast<const Poco::TimeoutException*>(&failure)) return code::kTimedOut;
    if (dynamic_cast<const Poco::Net::HostNotFoundException*>(&failure) ||
        dynamic_cast<const Poco::Net::NoAddressFoundException*>(&failure))
        return code::kHostUnknown;
    return code::kSuccess;
}

}  // namespace

CHttpServerFile::CHttpServerFile(const std::wstring& url, const HeaderMap& headers,
                                 const std::shared_ptr<CConfig>& config)
    : CServerFile(url, headers, config), origin_(OriginOf(ToUtf8(url))) {
    try {
        const Poco::URI uri(ToUtf8(url));
        cookieDomain_ = CookieDomainOf(FromUtf8(uri.getHost()));
    } catch (const Poco::Exception& e) {
        Log(common::kLogError, "Parse input URL error. " + e.displayText());
    }
}

CHttpServerFile::~CHttpServerFile() { ReleaseAnswer(); }

int32_t CHttpServerFile::Probe() {
    std::string failure;
    try {
        redirectCount_ = 0;
        failure_.reset();
        const int32_t result = QueryFile(url_, true, true);
        probeResult_ = result;
        if (result >= 0) failure_.reset();
        if (result == code::kSuccess && !IsInCookieDomain(url_, cookieDomain_)) {
            headers_.erase(L"Cookie");
        }
        // The workers ask the final address with these headers.
        if (result >= 0 && !SendsCredentialsTo(ToUtf8(url_))) {
            std::erase_if(headers_,
                          [](const auto& header) { return IsCredentialHeader(header.first); });
        }
        return result;
    } catch (const Poco::Exception& e) {
        failure = FailureText(e);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    errorMessage_ = FromUtf8(failure);
    Log(common::kLogError, "Response Error. " + failure);
    probeResult_ = code::kLibraryException;
    failure_ = CExchangeFailure{probeResult_, CExchangeFailure::Action::kRetry};
    return probeResult_;
}

std::shared_ptr<CHttpOpenAnswer> CHttpServerFile::PassOnConnection(bool handOn) {
    if (!answer_) return nullptr;
    if (handOn && AnswerCarriesTheFile()) {
        auto answer = std::make_shared<CHttpOpenAnswer>(std::move(*answer_));
        answer_.reset();
        return answer;
    }
    ReleaseAnswer();
    return nullptr;
}

bool CHttpServerFile::AnswerCarriesTheFile() const {
    if (!answerAskedFromFirstByte_ || probeResult_ != code::kSuccess || fileSize_ < 0) return false;
    // Judged as the worker it goes to judges its own answers: the whole file
    // from its first byte. The answer's own validators are the plan's.
    CAskedRange whole;
    whole.method = Poco::Net::HTTPRequest::HTTP_GET;
    whole.leastLastByte = fileSize_ - 1;
    whole.plannedTotal = fileSize_;
    return !CheckAnswer(answer_->response, whole).failure;
}

void CHttpServerFile::ReleaseAnswer() {
    if (!answer_) return;
    CHttpOpenAnswer answer = std::move(*answer_);
    answer_.reset();
    const auto length = ParseByteCount(answer.response.get(kContentLength, ""));
    if (length && *length <= kSmallBody) answer.body->ignore(kSmallBody);
    CHttpConnectionPool::Instance().Keep(answer.key, std::move(answer.session));
}

int32_t CHttpServerFile::QueryFile(const std::wstring& url, bool useGet, bool askRange) {
    if (url != lastUrl_) {
        repeatCount_ = 0;
        lastUrl_ = url;
    } else if (repeatCount_ > 5) {
        return code::kTooManyRepeats;
    } else {
        ++repeatCount_;
    }

    const Poco::URI uri(ToUtf8(url));
    const std::string method = RequestMethod(useGet);
    // An address with a control character throws here: no request goes out.
    const auto request = CreateRequest(ToUtf8(url), method, askRange);
    Poco::Net::HTTPResponse response;
    try {
        Exchange(uri, *request, config_->GetServerFileSection()->GetBody(), response);
    } catch (const CCertificateRejected& e) {
        errorMessage_ = FromUtf8(e.message());
        Log(common::kLogError, "Certificate verification failed: " + e.message() +
                                   ". URL: " + common::RedactAddress(uri.toString()));
        return code::kCertificateRejected;
    } catch (const CProxyLoginRefused& e) {
        // The tunnel's 407 is the proxy's refusal as a plain request's 407 is.
        errorMessage_ = FromUtf8(e.message());
        Log(common::kLogError, "Proxy login refused: " + e.message());
        statusCode_ = 407;
        return code::HttpStatus(statusCode_);
    } catch (const Poco::Exception& e) {
        errorMessage_ = FromUtf8(FailureText(e));
        Log(common::kLogError, "Host not found. " + FailureText(e));
        failureCause_ = ExchangeFailureCause(e);
        // The name that does not resolve may be a redirect's, not the given one.
        // A name the resolver says does not exist will not come to exist.
        const bool unknown = failureCause_ == code::kHostUnknown;
        if (unknown) errorMessage_ = FromUtf8(uri.getHost());
        failure_ =
            CExchangeFailure{code::kHostNotFound, unknown ? CExchangeFailure::Action::kFatal
                                                          : CExchangeFailure::Action::kRetry};
        return code::kHostNotFound;
    }

    statusCode_ = static_cast<int32_t>(response.getStatus());
    retryAfterMs_ = HttpStatusFailure(statusCode_).WaitsForSlot() ? RetryAfterMs(response) : 0;
    switch (statusCode_) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return FollowRedirect(uri, response);
        case 401:
            // Other request forms will not change the server's mind about
            // the credentials.
            Log(common::kLogError, "Login refused. URL: " + common::RedactAddress(uri.toString()));
            if (WithholdsLoginFrom(ToUtf8(url)))
                errorMessage_ = kCredentialsWithheld +
                                FromUtf8(OriginOf(ToUtf8(url)) + ", which a redirect named");
            return code::kLoginFailed;
        case 407:
            // The proxy's login: no other request form changes its mind either.
            Log(common::kLogError,
                "Proxy login refused. URL: " + common::RedactAddress(uri.toString()));
            return code::HttpStatus(statusCode_);
        case 206:
            return TakeRangedAnswer(uri, method, response, url);
        case 200:
            return TakeWholeAnswer(response, url);
        default:
            return Refused(uri, url, useGet, askRange);
    }
}

std::string CHttpServerFile::RequestMethod(bool useGet) const {
    const std::wstring configured = config_->GetServerFileSection()->GetMethod();
    if (IsHonouredMethod(configured)) return ToUtf8(configured);
    return useGet ? Poco::Net::HTTPRequest::HTTP_GET : Poco::Net::HTTPRequest::HTTP_HEAD;
}

void CHttpServerFile::Exchange(const Poco::URI& uri, const Poco::Net::HTTPRequest& request,
                               const std::wstring& body, Poco::Net::HTTPResponse& response) {
    if (!config_->GetReuseConnections()) {
        const auto session = CreateSession(uri);
        const SocketCloser closer(*session);
        Send(*session, uri, request, body);
        session->receiveResponse(response);
        LogResponse(response);
        return;
    }
    ReleaseAnswer();
    const std::string key = ConnectionKeyOf(uri, *config_);
    std::unique_ptr<Poco::Net::HTTPClientSession> session =
        CHttpConnectionPool::Instance().Take(key);
    if (!session) session = CreateSession(uri);
    Send(*session, uri, request, body);
    std::istream* answerBody = ReceiveHttpAnswer(*session, response, [&] {
        session = CreateSession(uri);
        Send(*session, uri, request, body);
        return session.get();
    });
    LogResponse(response);
    answerAskedFromFirstByte_ = request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET &&
                                request.get("Range", "") == kFromFirstByte;
    answer_ = CHttpOpenAnswer{lastUrl_, key, std::move(session), response, answerBody};
}

void CHttpServerFile::Send(Poco::Net::HTTPClientSession& session, const Poco::URI& uri,
                           const Poco::Net::HTTPRequest& request, const std::wstring& body) {
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_POST) LogRequest(uri, request);
    SendHttpRequest(session, request, body);
}

int32_t CHttpServerFile::TakeRangedAnswer(const Poco::URI& uri, const std::string& method,
                                          const Poco::Net::HTTPResponse& response,
                                          const std::wstring& url) {
    rangeSupported_ = true;
    fileName_ = ResolveFileName(response, url);
    url_ = url;

    KeepValidators(response);

    if (response.has(kContentRange)) {
        // "*" is how a server says it does not know the total: size unknown,
        // not a bad answer. A one-byte resource can only answer "0-0/1"; a
        // server may send more than the two bytes asked for.
        const auto range = ParseContentRange(response.get(kContentRange));
        CAskedRange asked;
        asked.method = method;
        asked.leastLastByte = AsksFromFirstByte() ? -1 : 1;
        const CAnswerVerdict verdict = CheckAnswer(response, asked);
        if (!range || verdict.failure) {
            Log(common::kLogError, "Unknown Error getting content-range");
            fileSize_ = 0;
            return code::kBadContentRange;
        }
        fileSize_ = range->total;
        return range->total < 0 ? code::kSizeUnknown : code::kSuccess;
    }

    // Some servers answer 206 without saying what the whole is: ask again without a range.
    fileSize_ = (method == Poco::Net::HTTPRequest::HTTP_POST)
                    ? QueryContentLength(uri, method, config_->GetServerFileSection()->GetBody())
                    : QueryContentLength(uri, Poco::Net::HTTPRequest::HTTP_HEAD, L"");
    if (fileSize_ == -1) {
        rangeSupported_ = false;
        return code::kSizeUnknown;
    }
    return code::kSuccess;
}

int32_t CHttpServerFile::TakeWholeAnswer(const Poco::Net::HTTPResponse& response,
                                         const std::wstring& url) {
    rangeSupported_ = false;
    fileName_ = ResolveFileName(response, url);
    url_ = url;
    KeepValidators(response);

    // The framing of the body a GET gets: "Transfer-Encoding" wins over
    // "Content-Length", and a coding the workers cannot decode throws.
    const CBodyFraming framing = BodyFramingOf(response, Poco::Net::HTTPRequest::HTTP_GET);
    fileSize_ = framing.kind == CBodyFraming::Kind::kLength ? framing.length : -1;
    return fileSize_ < 0 ? code::kSizeUnknown : code::kSuccess;
}

int32_t CHttpServerFile::FollowRedirect(const Poco::URI& uri,
                                        const Poco::Net::HTTPResponse& response) {
    // A missing "Location" throws on purpose: Probe() reports it as a library failure.
    const std::string next = ResolveLocation(uri.toString(), response.get("Location"));
    const std::string scheme = SchemeOf(next);
    // One bound for the whole chain, whichever schemes it passes through.
    if (++redirectCount_ > kMaxRedirects) {
        Log(common::kLogError, "Too many redirects. URL: " + common::RedactAddress(next));
        return code::kTooManyRepeats;
    }
    // Any target without TLS after https (http, ftp) is a downgrade.
    if (uri.getScheme() == "https" && scheme != "https" && !config_->GetAllowDowngrade()) {
        Log(common::kLogError,
            "Redirect from https to " + scheme + " refused. URL: " + common::RedactAddress(next));
        errorMessage_ = kDowngradeRefused + FromUtf8(scheme) + L" refused";
        return code::HttpStatus(statusCode_);
    }
    if (scheme != "http" && scheme != "https") {
        // Another protocol needs another kind of probe: the planner asks the
        // factory again for the new address.
        url_ = FromUtf8(next);
        Log(common::kLogError, "Scheme not found");
        return code::kSchemeNotFound;
    }
    return QueryFile(FromUtf8(next), true, true);
}

int32_t CHttpServerFile::Refused(const Poco::URI& uri, const std::wstring& url, bool useGet,
                                 bool askRange) {
    const bool notFound = statusCode_ == 404;
    // "Try again later" is no refusal of a request form: where the probe has
    // attempts of its own, another form now would only be a second request
    // to a server that is failing. A single probe walks the whole ladder.
    const CExchangeFailure failure = HttpStatusFailure(statusCode_);
    const bool retriedAsAWhole = config_->GetProbeRetries() > 1 && failure.IsRetried();
    if (askRange && !retriedAsAWhole) {
        // Some servers refuse ranges or HEAD rather than the resource: try the plainer forms.
        if (!notFound) return QueryFile(url, useGet, false);
        return useGet ? QueryFile(url, false, true) : QueryFile(url, true, false);
    }
    Log(common::kLogError, "Error response: HTTP response " + std::to_string(statusCode_) +
                               ". URL: " + common::RedactAddress(uri.toString()));
    failure_ = failure;
    return failure.code;
}

std::wstring CHttpServerFile::ResolveFileName(const Poco::Net::HTTPResponse& response,
                                              const std::wstring& url) {
    if (config_->GetUseFileName() && !config_->GetFileName().empty()) {
        return config_->GetFileName();
    }
    std::wstring name;
    if (FileNameFromContentDisposition(name, response)) return name;
    FileNameFromUrl(name, url);
    return name;
}

bool CHttpServerFile::FileNameFromContentDisposition(std::wstring& name,
                                                     const Poco::Net::HTTPResponse& response) {
    try {
        if (!response.has("Content-Disposition")) return false;
        const auto found = DispositionFileName(response.get("Content-Disposition"));
        if (!found) return false;
        // The name becomes a file in the destination folder: a server must
        // not be able to point it elsewhere.
        const std::wstring candidate = LastPathPart(FromUtf8(found->name));
        if (!IsUsableFileName(candidate)) return false;
        name = SafeServerChosenName(
            candidate, found->extended ? NameEncoding::kDecoded : NameEncoding::kPercentEncoded);
        return !name.empty();
    } catch (const std::exception&) {
        return false;
    }
}

void CHttpServerFile::FileNameFromUrl(std::wstring& name, const std::wstring& url) {
    name = AddressFileName(url);
    if (name.empty()) name = L"index.html";
}

bool CHttpServerFile::AsksFromFirstByte() const {
    return config_->GetReuseConnections() && !resumeExpected_;
}

std::unique_ptr<Poco::Net::HTTPRequest> CHttpServerFile::CreateRequest(const std::string& address,
                                                                       const std::string& method,
                                                                       bool askRange) {
    HeaderLines lines;
    // "Referrer" with a double r, not the standard "Referer": the name this
    // downloader has always sent.
    if (const std::wstring referrer = config_->GetReferrer(); !referrer.empty()) {
        lines.emplace_back("Referrer", ToUtf8(referrer));
    }
    if (const std::wstring agent = config_->GetUserAgent(); !agent.empty()) {
        lines.emplace_back("User-Agent", ToUtf8(agent));
    }
    const bool credentialsWanted = SendsCredentialsTo(address);
    for (const auto& [name, value] : headers_) {
        if (IsCredentialHeader(name) && !credentialsWanted) continue;
        if (name == L"Cookie" && !IsInCookieDomain(FromUtf8(address), cookieDomain_)) continue;
        lines.emplace_back(ToUtf8(name), ToUtf8(value));
    }
    const bool ranged = method != Poco::Net::HTTPRequest::HTTP_POST && askRange;
    return BuildHttpRequest(address, method, lines,
                            !ranged               ? std::string()
                            : AsksFromFirstByte() ? kFromFirstByte
                                                  : kFirstTwoBytes);
}

std::unique_ptr<Poco::Net::HTTPClientSession> CHttpServerFile::CreateSession(const Poco::URI& uri) {
    return NewHttpSession(uri, *config_);
}

bool CHttpServerFile::WithholdsLoginFrom(const std::string& address) const {
    return !SendsCredentialsTo(address) &&
           std::any_of(headers_.begin(), headers_.end(), [](const auto& header) {
               return Poco::icompare(ToUtf8(header.first), "Authorization") == 0;
           });
}

bool CHttpServerFile::SendsCredentialsTo(const std::string& address) const {
    return config_->GetTrustRedirectHosts() || OriginOf(address) == origin_;
}

void CHttpServerFile::KeepValidators(const Poco::Net::HTTPResponse& response) {
    etag_ = FromUtf8(response.get("ETag", ""));
    lastModified_ = FromUtf8(response.get("Last-Modified", ""));
    contentType_ = response.get("Content-Type", "");
    links_.clear();
    // Every "Link" field of the answer: Poco keeps fields of one name together.
    for (auto field = response.find("Link");
         field != response.end() && Poco::icompare(field->first, "Link") == 0; ++field)
        links_ += (links_.empty() ? "" : ", ") + field->second;
    announcedSha256_ = AnnouncedSha256(response.get("Digest", ""), response.get("Repr-Digest", ""));
}

int64_t CHttpServerFile::QueryContentLength(const Poco::URI& uri, const std::string& method,
                                            const std::wstring& body) {
    // The address as written (the last one asked), so its escapes stay.
    const auto request = CreateRequest(ToUtf8(lastUrl_), method, false);
    Poco::Net::HTTPResponse response;
    Exchange(uri, *request, body, response);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        Log(common::kLogError, "Unable to get content length. Server response " +
                                   std::to_string(static_cast<int>(response.getStatus())));
        return -1;
    }
    const CBodyFraming framing = BodyFramingOf(response, Poco::Net::HTTPRequest::HTTP_GET);
    if (framing.kind == CBodyFraming::Kind::kChunked) return -1;
    const std::string& length = response.get(kContentLength);
    const auto size = ParseByteCount(length);
    if (!size) throw Poco::SyntaxException("Bad Content-Length", length);
    return *size;
}

bool CHttpServerFile::IsInCookieDomain(const std::wstring& url, const std::wstring& domain) {
    if (domain.empty()) return true;
    const std::string host = HostOf(ToUtf8(url));
    const std::string wanted = Poco::toLower(ToUtf8(domain));
    if (host == wanted) return true;
    // ".d.t" takes in every host below d.t, and d.t itself.
    if (wanted.size() < 2 || wanted.front() != '.') return false;
    return host == wanted.substr(1) ||
           (host.size() > wanted.size() &&
            host.compare(host.size() - wanted.size(), wanted.size(), wanted) == 0);
}

std::wstring CHttpServerFile::CookieDomainOf(const std::wstring& host) {
    // A cookie given for an address belongs to its host alone: its labels
    // cannot tell which part of the name one owner holds ("bank.co.uk").
    return FromUtf8(Poco::toLower(ToUtf8(host)));
}

}  // namespace downloader

/*
 * Probes an HTTP address for its final location, size, file name and range support, and keeps them
 * in the object's fields. Probe starts QueryFile with a GET for two bytes; QueryFile sends it
 * through Exchange and picks a handler by status. FollowRedirect and Refused call QueryFile again
 * with a new address or another request form, so the probe is a recursion, bounded by the repeat
 * and redirect counters. The handlers for 206 and 200 end it and fill the fields. Exchange opens a
 * new session for each request and leaves the response body unread.
 */
#include "downloader/probe/HttpServerFile.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPMessage.h>
#include <Poco/RegularExpression.h>
#include <Poco/Timespan.h>

#include <charconv>
#include <vector>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/probe/AddressCredentials.h"
#include "downloader/probe/AddressText.h"
#include "downloader/probe/ContentDisposition.h"
#include "downloader/probe/HeaderLog.h"
#include "downloader/probe/HttpsClientSession.h"
#include "downloader/probe/RegexGroups.h"
#include "downloader/probe/TlsClient.h"

namespace downloader {
namespace {

using common::FromUtf8;
using common::Log;
using common::ToUtf8;
namespace code = common::code;

constexpr const char* kContentRange = "Content-Range";
constexpr const char* kContentLength = "Content-Length";

// A size the planner can use: a complete non-negative decimal number.
bool ParseByteCount(const std::string& text, int64_t& value) {
    // from_chars would take a leading minus, so the first character must be a digit. The number
    // must also fill the text and fit int64: "5000" passes, while "", "-1", "12 kB" and an
    // overflowing number return false.
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

bool ReadsAsInteger(const std::wstring& text) {
    const std::string narrow = ToUtf8(text);
    long long value = 0;
    const char* end = narrow.data() + narrow.size();
    const auto [stop, error] = std::from_chars(narrow.data(), end, value);
    return !narrow.empty() && error == std::errc() && stop == end;
}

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

}  // namespace

CHttpServerFile::CHttpServerFile(const std::wstring& url, const HeaderMap& headers,
                                 const std::shared_ptr<CConfig>& config)
    : CServerFile(url, headers, config) {
    // A malformed address does not stop construction: QueryFile parses it again outside its own
    // try, and Probe then returns kLibraryException.
    try {
        const Poco::URI uri(ToUtf8(url));
        cookieDomain_ = CookieDomainOf(FromUtf8(uri.getHost()));
    } catch (const Poco::Exception& e) {
        Log(common::kLogError, "Parse input URL error. " + e.displayText());
    }
}

int32_t CHttpServerFile::Probe() {
    std::string failure;
    try {
        redirectCount_ = 0;
        const int32_t result = QueryFile(url_, true, true);
        // url_ now holds the address that answered. If redirects led out of the cookie domain, the
        // cookie leaves headers_, so that later use of those headers does not carry it there.
        if (result == code::kSuccess && !IsInCookieDomain(url_, cookieDomain_)) {
            headers_.erase(L"Cookie");
        }
        return result;
    } catch (const Poco::Exception& e) {
        failure = e.displayText();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    errorMessage_ = FromUtf8(failure);
    Log(common::kLogError, "Response Error. " + failure);
    return code::kLibraryException;
}

int32_t CHttpServerFile::QueryFile(const std::wstring& url, bool useGet, bool askRange) {
    // Counts calls in a row for one address, whatever their method or range. The first sets 0 and
    // six repeats raise it to 6, so the eighth call returns kTooManyRepeats without a request. A
    // different address starts again at 0.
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
    Poco::Net::HTTPResponse response;
    // Apart from a rejected certificate, a Poco error in this exchange, a time-out included,
    // becomes kHostNotFound. Errors thrown by the handlers below lie outside this try and reach
    // Probe, which returns kLibraryException.
    try {
        Exchange(uri, method, askRange, config_->GetServerFileSection()->GetBody(), response);
    } catch (const CCertificateRejected& e) {
        errorMessage_ = FromUtf8(e.message());
        Log(common::kLogError, "Certificate verification failed: " + e.message() +
                                   ". URL: " + common::RedactAddress(uri.toString()));
        return code::kCertificateRejected;
    } catch (const Poco::Exception& e) {
        errorMessage_ = FromUtf8(e.displayText());
        Log(common::kLogError, "Host not found. " + e.displayText());
        return code::kHostNotFound;
    }

    statusCode_ = static_cast<int32_t>(response.getStatus());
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
            return code::kLoginFailed;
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
    // An honoured configured method overrides useGet, so the retries in Refused then differ only
    // in their range.
    if (IsHonouredMethod(configured)) return ToUtf8(configured);
    return useGet ? Poco::Net::HTTPRequest::HTTP_GET : Poco::Net::HTTPRequest::HTTP_HEAD;
}

void CHttpServerFile::Exchange(const Poco::URI& uri, const std::string& method, bool askRange,
                               const std::wstring& body, Poco::Net::HTTPResponse& response) {
    const auto request = CreateRequest(uri, method, askRange);
    const auto session = CreateSession(uri);
    // Declared after the session, so it is destroyed first and still has a session to close, also
    // when sending or receiving throws.
    const SocketCloser closer(*session);
    if (method == Poco::Net::HTTPRequest::HTTP_POST) {
        // CreateForm sets the content type and length on the request, so it must run before
        // sendRequest writes the headers.
        const auto form = CreateForm(*request, body);
        form->write(session->sendRequest(*request));
    } else {
        LogRequest(uri, *request);
        session->sendRequest(*request);
    }
    session->receiveResponse(response);
    if (auto* secure = dynamic_cast<CHttpsClientSession*>(session.get())) secure->KeepTlsSession();
    LogResponse(response);
}

int32_t CHttpServerFile::TakeRangedAnswer(const Poco::URI& uri, const std::string& method,
                                          const Poco::Net::HTTPResponse& response,
                                          const std::wstring& url) {
    // A 206 shows that the server honours ranges. This stays true when Content-Range leaves the
    // total open, but is withdrawn when the follow-up query below finds no size.
    rangeSupported_ = true;
    fileName_ = ResolveFileName(response, url);
    url_ = url;

    if (response.has(kContentRange)) {
        // "*" is how a server says it does not know the total: size unknown,
        // not a bad answer. A one-byte resource can only answer "0-0/1".
        static const Poco::RegularExpression kTotal("^bytes.*?0-([01])/([0-9]*|\\*)$");
        // The groups are the last byte sent and the total. "bytes 0-1/5000" gives "1" and "5000",
        // so the size is 5000; "bytes 0-0/1" passes by its total; "bytes 0-0/500" is refused,
        // since two bytes were asked for and exist.
        const auto groups = MatchGroups(kTotal, response.get(kContentRange));
        const bool expected =
            groups && groups->size() == 2 && (groups->front() == "1" || groups->back() == "1");
        if (!expected) {
            Log(common::kLogError, "Unknown Error getting content-range");
            fileSize_ = 0;
            return code::kBadContentRange;
        }
        int64_t total = 0;
        // A total of "*" or an empty one is no number and makes the size -1, while a refused
        // header above leaves it 0.
        if (!ParseByteCount(groups->back(), total)) {
            fileSize_ = -1;
            return code::kSizeUnknown;
        }
        fileSize_ = total;
        return code::kSuccess;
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

    int64_t length = 0;
    // get throws for an absent header, so has must come first. A length of "0" is a success with
    // size 0; an absent or malformed one gives -1 and kSizeUnknown.
    if (response.has(kContentLength) && ParseByteCount(response.get(kContentLength), length)) {
        fileSize_ = length;
        return code::kSuccess;
    }
    fileSize_ = -1;
    return code::kSizeUnknown;
}

int32_t CHttpServerFile::FollowRedirect(const Poco::URI& uri,
                                        const Poco::Net::HTTPResponse& response) {
    // A missing "Location" throws on purpose: Probe() reports it as a library failure.
    const std::string location = response.get("Location");
    const Poco::URI target(location);
    // Another scheme needs another kind of probe (http and https included):
    // the planner asks the factory again for the new address.
    if (!target.getScheme().empty() && target.getScheme() != uri.getScheme()) {
        // Stored before returning, so that the caller finds the new address in url_ although this
        // probe ends with an error code.
        url_ = FromUtf8(location);
        Log(common::kLogError, "Scheme not found");
        return code::kSchemeNotFound;
    }
    // The repeat guard only catches a loop on one address; a chain that
    // alternates between addresses ends here.
    if (++redirectCount_ > kMaxRedirects) {
        Log(common::kLogError, "Too many redirects. URL: " + common::RedactAddress(location));
        return code::kTooManyRepeats;
    }
    std::string next = location;
    // A Location without scheme or host is relative to the current address: "/b/f.zip" replaces
    // the path and keeps the host, while "//other/f.zip" keeps only the scheme.
    if (target.getScheme().empty() || target.getHost().empty()) {
        Poco::URI resolved(uri);
        resolved.resolve(location);
        next = resolved.toString();
    }
    // The new address starts again with a ranged GET, even if a plainer form led to the redirect.
    return QueryFile(FromUtf8(next), true, true);
}

// Picks the next form from the status and from what was just tried. A 500 to the ranged GET leads
// to a plain GET, and a second 500 is returned. A 404 leads to a ranged HEAD, then to a plain GET,
// then to the result. A form without a range is the last one, so refusals of one address end after
// three requests at most.
int32_t CHttpServerFile::Refused(const Poco::URI& uri, const std::wstring& url, bool useGet,
                                 bool askRange) {
    const bool notFound = statusCode_ == 404;
    if (askRange) {
        // Some servers refuse ranges or HEAD rather than the resource: try the plainer forms.
        if (!notFound) return QueryFile(url, useGet, false);
        return useGet ? QueryFile(url, false, true) : QueryFile(url, true, false);
    }
    Log(common::kLogError, "Error response: HTTP response " + std::to_string(statusCode_) +
                               ". URL: " + common::RedactAddress(uri.toString()));
    return code::HttpStatus(statusCode_);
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

// Writes name only when it returns true. An absent header, one without a usable name, or an
// exception while decoding it returns false, and ResolveFileName then turns to the address.
bool CHttpServerFile::FileNameFromContentDisposition(std::wstring& name,
                                                     const Poco::Net::HTTPResponse& response) {
    try {
        if (!response.has("Content-Disposition")) return false;
        const auto found = DispositionFileName(response.get("Content-Disposition"));
        if (!found) return false;
        // The name becomes a file in the destination folder: a server must
        // not be able to point it elsewhere.
        const std::wstring candidate = LastPathPart(FromUtf8(*found));
        if (!IsUsableFileName(candidate)) return false;
        name = candidate;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void CHttpServerFile::FileNameFromUrl(std::wstring& name, const std::wstring& url) {
    name = NameFromAddress(url);
    if (!IsUsableFileName(name)) name = L"index.html";
}

std::shared_ptr<Poco::Net::HTTPRequest> CHttpServerFile::CreateRequest(const Poco::URI& uri,
                                                                       const std::string& method,
                                                                       bool askRange) {
    // getPath returns the path decoded, so it must be encoded again for the request line; the raw
    // query is still as written in the address.
    std::string target = EncodeRequestPath(uri.getPath());
    if (target.empty()) target = "/";  // "GET  HTTP/1.1" is no request line
    if (!uri.getRawQuery().empty()) target += "?" + EncodeRequestQuery(uri.getRawQuery());
    auto request =
        std::make_shared<Poco::Net::HTTPRequest>(method, target, Poco::Net::HTTPMessage::HTTP_1_1);

    // "Referrer" with a double r, not the standard "Referer": the name this
    // downloader has always sent.
    if (const std::wstring referrer = config_->GetReferrer(); !referrer.empty()) {
        request->set("Referrer", ToUtf8(referrer));
    }
    if (const std::wstring agent = config_->GetUserAgent(); !agent.empty()) {
        request->set("User-Agent", ToUtf8(agent));
    }
    // Two bytes are enough to learn the total from Content-Range. A POST goes out without a range,
    // whatever askRange says.
    if (method != Poco::Net::HTTPRequest::HTTP_POST && askRange) {
        request->set("Range", "bytes=0-1");
    }
    // The cookie is judged against this request's address, not the first one, so a redirect can
    // withhold it. set replaces a header of the same name, so entries of headers_ override the
    // Referrer, User-Agent and Range set above.
    const std::wstring address = FromUtf8(uri.toString());
    for (const auto& [name, value] : headers_) {
        if (name == L"Cookie" && !IsInCookieDomain(address, cookieDomain_)) continue;
        request->set(ToUtf8(name), ToUtf8(value));
    }
    SetBasicAuthorization(*request, uri.toString());
    return request;
}

std::shared_ptr<Poco::Net::HTMLForm> CHttpServerFile::CreateForm(Poco::Net::HTTPRequest& request,
                                                                 const std::wstring& body) {
    const std::string text = ToUtf8(body);
    request.setContentType(Poco::Net::HTMLForm::ENCODING_URL);
    request.setKeepAlive(true);
    request.setContentLength64(static_cast<Poco::Int64>(text.size()));
    // Read from the body alone: the address's query stays in the request target.
    auto form = std::make_shared<Poco::Net::HTMLForm>(Poco::Net::HTMLForm::ENCODING_URL);
    // The form must be read first, because prepareSubmit fits the request's headers to the fields
    // it then holds.
    form->read(text);
    form->prepareSubmit(request);
    return form;
}

std::shared_ptr<Poco::Net::HTTPClientSession> CHttpServerFile::CreateSession(const Poco::URI& uri) {
    auto session = std::make_shared<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    ApplySessionSettings(*session);
    return session;
}

void CHttpServerFile::ApplySessionSettings(Poco::Net::HTTPClientSession& session) const {
    session.setTimeout(
        Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(config_->GetConnectTimeout()) *
                       Poco::Timespan::MILLISECONDS));
    const std::wstring proxyHost = config_->GetProxyHost();
    const int32_t proxyPort = config_->GetProxyPort();
    // A proxy needs both a host and a non-zero port; with only one of them, none is set on the
    // session.
    if (!proxyHost.empty() && proxyPort != 0) {
        session.setProxy(ToUtf8(proxyHost), static_cast<Poco::UInt16>(proxyPort));
    }
}

// Asks for the size without a range. A status other than 200, redirects included, returns -1, but
// a 200 with an absent or malformed Content-Length throws, which Probe reports as
// kLibraryException.
int64_t CHttpServerFile::QueryContentLength(const Poco::URI& uri, const std::string& method,
                                            const std::wstring& body) {
    Poco::Net::HTTPResponse response;
    Exchange(uri, method, false, body, response);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        Log(common::kLogError, "Unable to get content length. Server response " +
                                   std::to_string(static_cast<int>(response.getStatus())));
        return -1;
    }
    const std::string& length = response.get(kContentLength);
    int64_t size = 0;
    if (!ParseByteCount(length, size)) throw Poco::SyntaxException("Bad Content-Length", length);
    return size;
}

bool CHttpServerFile::IsInCookieDomain(const std::wstring& url, const std::wstring& domain) {
    if (domain.empty()) return true;
    const Poco::URI uri(ToUtf8(url));
    return FromUtf8(uri.getHost()).find(domain) != std::wstring::npos;
}

std::wstring CHttpServerFile::CookieDomainOf(const std::wstring& host) {
    std::vector<std::wstring> labels;
    size_t start = 0;
    // The loop cuts the label before each dot, and the rest after the last dot is added below, so
    // even an empty host gives one label and front() is valid.
    for (size_t dot = host.find(L'.'); dot != std::wstring::npos; dot = host.find(L'.', start)) {
        labels.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
    labels.push_back(host.substr(start));

    // Short hosts and numeric addresses have no wider domain.
    if (labels.size() < 3 || ReadsAsInteger(labels.front())) return host;
    const size_t kept = labels.size() == 3 ? 2 : 3;
    std::wstring domain;
    for (size_t i = labels.size() - kept; i < labels.size(); ++i) domain += L"." + labels[i];
    return domain;
}

}  // namespace downloader

// The probe of "http" addresses: asks for the first two bytes (the whole file
// when connections are reused) with GET and a "Range" header, reads size and
// range support from the answer, follows redirects and walks down a fixed
// ladder of request variants on refusals.
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <memory>
#include <optional>

#include "downloader/protocol/HttpOpenAnswer.h"
#include "downloader/protocol/ServerFile.h"

namespace downloader {

class CHttpServerFile : public CServerFile {
public:
    /// Redirects followed in one Probe() before it gives up with -10612,
    /// counted over http and https alike.
    static constexpr int kMaxRedirects = 20;

    /// Derives the cookie domain from the address's host.
    CHttpServerFile(const std::wstring& url, const HeaderMap& headers,
                    const std::shared_ptr<CConfig>& config);
    /// Keeps the last answer's connection idle when it may carry another
    /// request, else closes it.
    ~CHttpServerFile() override;

    /// The start of the failure text of a login refused (-10501) by a host
    /// that a redirect named and the credentials were held back from
    /// ("credentials withheld from ORIGIN, which a redirect named").
    static constexpr const wchar_t* kCredentialsWithheld = L"credentials withheld from ";
    /// The start of the failure text of a redirect from https to a target
    /// without TLS that was refused ("redirect from https to ftp refused").
    static constexpr const wchar_t* kDowngradeRefused = L"redirect from https to ";

    /// GET with "Range: bytes=0-1" ("bytes=0-" when connections are reused:
    /// the answer may go on as the first worker's), then the ladders and redirects (between
    /// http and https too; from https to a target without TLS, http or ftp,
    /// only when the configuration allows downgrades, else -12000 minus the
    /// redirect's status). Drops the
    /// "Cookie" header when the final address lies outside its domain, and
    /// "Authorization" and "Cookie" when the final address has another
    /// scheme, host or port than the given one (unless the configuration
    /// trusts redirect hosts), so the workers do not send them there either.
    int32_t Probe() override;
    /// With connections reused, the answer to the first GET is handed on
    /// to the first worker when the probe succeeded and the answer carries
    /// the whole file from its first byte; other answers are read to their
    /// end when only a few bytes are left, and their connection kept idle
    /// when it may carry another request.
    std::shared_ptr<CHttpOpenAnswer> PassOnConnection(bool handOn) override;
    void ExpectResume() override { resumeExpected_ = true; }

    /// One request for the address (GET or HEAD, with or without the
    /// two-byte range) and the action its status calls for; recurses for
    /// redirects and refusals. Library exceptions after the response is in
    /// propagate to Probe().
    virtual int32_t QueryFile(const std::wstring& url, bool useGet, bool askRange);
    /// The configured name when it is to be used, else the server's, else the
    /// address's; a name from the server or the address is made safe by
    /// SafeServerChosenName.
    virtual std::wstring ResolveFileName(const Poco::Net::HTTPResponse& response,
                                         const std::wstring& url);
    /// The file name of the "Content-Disposition" header; false when there is
    /// none that names a file inside a folder.
    virtual bool FileNameFromContentDisposition(std::wstring& name,
                                                const Poco::Net::HTTPResponse& response);
    /// The last part of the address before its query; "index.html" when empty.
    virtual void FileNameFromUrl(std::wstring& name, const std::wstring& url);
    /// A request for the address with the configured headers, the "Range"
    /// header of the first bytes when asked for (not for POST), the cookie only inside its
    /// domain and the credentials only where SendsCredentialsTo says.
    /// Throws Poco::SyntaxException for an address with a control character.
    /// Whether the probe's GET asks for the whole file from its first byte
    /// (so that its answer may carry the file on), not for two bytes.
    bool AsksFromFirstByte() const;
    virtual std::unique_ptr<Poco::Net::HTTPRequest> CreateRequest(const std::string& address,
                                                                  const std::string& method,
                                                                  bool askRange);
    /// A new session to the address's host for its scheme, with the
    /// configured time-out and proxy.
    virtual std::unique_ptr<Poco::Net::HTTPClientSession> CreateSession(const Poco::URI& uri);
    /// "Content-Length" of an unranged request; -1 unless the status is 200.
    /// Throws when a 200 answer has no readable length.
    virtual int64_t QueryContentLength(const Poco::URI& uri, const std::string& method,
                                       const std::wstring& body);
    /// Whether the address's host is the domain, or lies below a domain
    /// written with a leading dot (".d.t": d.t and x.d.t); case-insensitive.
    /// An empty domain always matches.
    virtual bool IsInCookieDomain(const std::wstring& url, const std::wstring& domain);
    /// The domain a cookie given for this host belongs to: the host itself.
    virtual std::wstring CookieDomainOf(const std::wstring& host);

private:
    /// Whether the task's "Authorization" and "Cookie" go to this address:
    /// only to the given address's scheme, host and port, unless the
    /// configuration trusts redirect hosts.
    bool SendsCredentialsTo(const std::string& address) const;
    /// True when the task has an "Authorization" that this address does not get.
    bool WithholdsLoginFrom(const std::string& address) const;
    /// Keeps the validators and what the answer says beside the bytes.
    void KeepValidators(const Poco::Net::HTTPResponse& response);
    /// The configured method when it is one the probe honours, else GET or HEAD.
    std::string RequestMethod(bool useGet) const;
    /// Sends one request and reads the status line and headers; no body is
    /// read. Without reused connections the socket is closed before it
    /// returns; with them the answer stays open until the next exchange or
    /// PassOnConnection, on an idle connection when one is kept (asked once
    /// more on a new one when the server had closed it).
    void Exchange(const Poco::URI& uri, const Poco::Net::HTTPRequest& request,
                  const std::wstring& body, Poco::Net::HTTPResponse& response);
    /// Logs and sends `request` (see SendHttpRequest).
    void Send(Poco::Net::HTTPClientSession& session, const Poco::URI& uri,
              const Poco::Net::HTTPRequest& request, const std::wstring& body);
    /// Lets go of the open answer: its connection is kept idle when the body
    /// is read to its end (a few bytes are read here), else closed.
    void ReleaseAnswer();
    /// Whether the open answer is the first GET's and carries the whole file.
    bool AnswerCarriesTheFile() const;
    int32_t TakeRangedAnswer(const Poco::URI& uri, const std::string& method,
                             const Poco::Net::HTTPResponse& response, const std::wstring& url);
    int32_t TakeWholeAnswer(const Poco::Net::HTTPResponse& response, const std::wstring& url);
    int32_t FollowRedirect(const Poco::URI& uri, const Poco::Net::HTTPResponse& response);
    int32_t Refused(const Poco::URI& uri, const std::wstring& url, bool useGet, bool askRange);

    const std::string origin_;  // scheme, host and port of the given address
    int32_t repeatCount_ = 0;
    std::wstring lastUrl_;
    std::wstring cookieDomain_;
    int redirectCount_ = 0;
    int32_t probeResult_ = 0;
    /// With connections reused: the last answer, its body unread, and whether
    /// its request asked for the whole file from its first byte.
    std::optional<CHttpOpenAnswer> answer_;
    bool answerAskedFromFirstByte_ = false;
    bool resumeExpected_ = false;
};

}  // namespace downloader

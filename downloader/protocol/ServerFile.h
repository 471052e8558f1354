// The abstract probe: what the engine learns about one remote address before
// it plans a download (size, range support, file name, final address).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "downloader/protocol/ExchangeFailure.h"

namespace downloader {

class CConfig;
struct CHttpOpenAnswer;

/// Extra request headers by name, ordered by plain code-unit comparison.
using HeaderMap = std::map<std::wstring, std::wstring>;

/// A probe of one address. Made by the probe factory, run once with Probe()
/// by the thread that plans the download, then read and dropped.
class CServerFile {
public:
    /// Keeps the address, a copy of the headers and a reference to the configuration.
    CServerFile(const std::wstring& url, const HeaderMap& headers,
                const std::shared_ptr<CConfig>& config);
    virtual ~CServerFile() = default;

    CServerFile(const CServerFile&) = delete;
    CServerFile& operator=(const CServerFile&) = delete;

    /// Asks the server; returns 0, the warning 10603 (size unknown) or a
    /// negative failure code. Never throws.
    virtual int32_t Probe() = 0;
    /// The remote file's name; empty until a probe sets it.
    virtual std::wstring GetFileName();
    /// Size in bytes; -1 when unknown.
    virtual int64_t GetFileSize();
    /// HTTP status of the last response processed; 0 for FTP.
    virtual int32_t GetStatusCode();
    /// Whether byte ranges (HTTP) or a restart offset (FTP) work.
    virtual bool IsRangeSupported();
    /// The header map, possibly without its "Cookie" entry after a probe.
    virtual HeaderMap GetHeaders();
    /// The address that finally answered, or the redirect target after -10502.
    virtual std::wstring GetUrl();
    /// Text of the last networking-library exception caught; empty otherwise.
    virtual std::wstring GetErrorMessage();
    /// Why the last exchange failed, beside its code (common::code::kTimedOut,
    /// kHostUnknown); 0 when no cause was recorded.
    int32_t GetFailureCause() const { return failureCause_; }
    /// What the last failed Probe calls for (ask again, wait for a free
    /// slot); nothing after a success or a failure that asking again cannot mend.
    const std::optional<CExchangeFailure>& GetFailure() const { return failure_; }
    /// The answer's "ETag" validator as sent (quotes and "W/" kept); empty when none.
    virtual std::wstring GetETag();
    /// The answer's "Last-Modified" date as sent; empty when none.
    virtual std::wstring GetLastModified();
    /// What the answer says beside the file's bytes (HTTP only; empty
    /// otherwise): its "Content-Type", its "Link" values joined with ", ",
    /// and the whole file's sha-256 (lower-case hex) from "Digest" or
    /// "Repr-Digest".
    const std::string& GetContentType() const { return contentType_; }
    const std::string& GetLinks() const { return links_; }
    const std::optional<std::string>& GetAnnouncedSha256() const { return announcedSha256_; }
    /// The wait the server asked for with a 503 or 429 ("Retry-After"), in
    /// milliseconds; 0 when it named none.
    int32_t GetRetryAfterMs() const { return retryAfterMs_; }
    /// Lets go of the connection of the last answer once the plan is made:
    /// returns the answer for the worker that fetches the file from its first
    /// byte when it carries the whole file and `handOn` is set; otherwise
    /// keeps the connection idle or closes it, and returns none. Nothing to
    /// do for probes that keep no connection.
    virtual std::shared_ptr<CHttpOpenAnswer> PassOnConnection(bool /*handOn*/) { return nullptr; }
    /// Told before Probe that an earlier run's record waits to be resumed:
    /// the probe's answer cannot carry the first segment on, so a probe that
    /// would ask for the whole file asks for as little as it can.
    virtual void ExpectResume() {}

protected:
    std::wstring fileName_;
    HeaderMap headers_;
    bool rangeSupported_ = false;
    int64_t fileSize_ = -1;
    int32_t statusCode_ = 0;
    std::wstring url_;
    std::shared_ptr<CConfig> config_;
    std::wstring errorMessage_;
    int32_t failureCause_ = 0;
    std::optional<CExchangeFailure> failure_;
    std::wstring etag_;
    std::wstring lastModified_;
    std::string contentType_;
    std::string links_;
    std::optional<std::string> announcedSha256_;
    int32_t retryAfterMs_ = 0;
};

}  // namespace downloader

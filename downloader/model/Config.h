// The tunables of one download task, filled before its start and only read
// afterwards: retry policy, time-outs, headers, proxy, connection count,
// output name and size, the rename rule and the speed limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace downloader {

/// A request section: method and body of the requests a reader sends.
class CSubConfig {
public:
    virtual ~CSubConfig() = default;

    int32_t GetKind() const { return kind_; }
    void SetKind(const int32_t& kind) { kind_ = kind; }

    /// Honoured only when exactly "HEAD", "GET" or "POST".
    void SetMethod(const std::wstring& method) { method_ = method; }
    std::wstring GetMethod() const { return method_; }
    std::wstring GetMethod() { return method_; }

    /// Sent as an URL-encoded form when the method is "POST".
    void SetBody(const std::wstring& body) { body_ = body; }
    std::wstring GetBody() const { return body_; }
    std::wstring GetBody() { return body_; }

    void SetExtra(const std::shared_ptr<void>& extra) { extra_ = extra; }
    std::shared_ptr<void> GetExtra() const { return extra_; }
    std::shared_ptr<void> GetExtra() { return extra_; }

private:
    int32_t kind_ = 0;
    std::wstring method_;
    std::wstring body_;
    std::shared_ptr<void> extra_;
};

/// The request section read by the workers.
class CDownloaderConfig : public CSubConfig {};

/// The request section read by the probes.
class CServerFileConfig : public CSubConfig {};

// Setter, const getter and non-const getter of one property.
#define TESSARY_CONFIG_PROPERTY(Type, Name, member)       \
    void Set##Name(const Type& value) { member = value; } \
    Type Get##Name() const { return member; }             \
    Type Get##Name() { return member; }

class CConfig {
public:
    CConfig();
    virtual ~CConfig() = default;

    /// Attempts per worker download; 0 and 1 both allow one attempt.
    TESSARY_CONFIG_PROPERTY(int32_t, RetryCount, retryCount_)
    /// Milliseconds to wait after a failed attempt.
    TESSARY_CONFIG_PROPERTY(int32_t, RetryInterval, retryInterval_)
    /// Attempts of the probe when the server cannot be reached, does not
    /// answer in time or is at its limit (503, 429), waiting as the workers
    /// do between them; 0 and 1 both allow the single probe.
    TESSARY_CONFIG_PROPERTY(int32_t, ProbeRetries, probeRetries_)
    TESSARY_CONFIG_PROPERTY(int32_t, Reserved1, reserved1_)
    /// "Referrer" header of the probe when not empty.
    TESSARY_CONFIG_PROPERTY(std::wstring, Referrer, referrer_)
    /// "User-Agent" header of the probe when not empty.
    TESSARY_CONFIG_PROPERTY(std::wstring, UserAgent, userAgent_)
    /// Connect and receive time-out of every HTTP connection, milliseconds.
    TESSARY_CONFIG_PROPERTY(int32_t, ConnectTimeout, connectTimeout_)
    /// Milliseconds the whole head of an HTTP answer may take (a server that
    /// trickles it would otherwise pass every receive time-out); 0: no bound.
    TESSARY_CONFIG_PROPERTY(int32_t, AnswerHeadTimeout, answerHeadTimeout_)
    TESSARY_CONFIG_PROPERTY(int32_t, Reserved2, reserved2_)
    /// Segments and worker connections when the server serves ranges.
    TESSARY_CONFIG_PROPERTY(int32_t, ConnectionCount, connectionCount_)
    TESSARY_CONFIG_PROPERTY(std::wstring, FtpUser, ftpUser_)
    TESSARY_CONFIG_PROPERTY(std::wstring, FtpPassword, ftpPassword_)
    TESSARY_CONFIG_PROPERTY(int64_t, BufferSize, bufferSize_)
    /// Not 0: a taken output name gets a numbered free name; 0: replace it.
    TESSARY_CONFIG_PROPERTY(int32_t, RenameIfExists, renameIfExists_)
    /// HTTP proxy, used only with a non-zero port.
    TESSARY_CONFIG_PROPERTY(std::wstring, ProxyHost, proxyHost_)
    TESSARY_CONFIG_PROPERTY(int32_t, ProxyPort, proxyPort_)

    std::shared_ptr<CDownloaderConfig> GetDownloaderSection() const { return downloaderSection_; }
    std::shared_ptr<CDownloaderConfig> GetDownloaderSection() { return downloaderSection_; }
    std::shared_ptr<CServerFileConfig> GetServerFileSection() const { return serverFileSection_; }
    std::shared_ptr<CServerFileConfig> GetServerFileSection() { return serverFileSection_; }

    /// Output file name chosen by the caller.
    TESSARY_CONFIG_PROPERTY(std::wstring, FileName, fileName_)

    /// Size given by the caller; -2: use the configured name without probing.
    int64_t GetFileSize() const { return fileSize_; }
    int64_t GetFileSize() { return fileSize_; }

    /// Use FileName unchanged.
    TESSARY_CONFIG_PROPERTY(bool, UseFileName, useFileName_)
    TESSARY_CONFIG_PROPERTY(bool, SpeedLimitEnabled, speedLimitEnabled_)
    /// Total speed limit in KiB/s.
    TESSARY_CONFIG_PROPERTY(double, SpeedLimit, speedLimit_)
    /// Bytes of the first reads of every receive pass, until the worker's
    /// first rate sample: 1 lets the speed limiter measure its reference
    /// rate; the largest read size (8192) reads at full speed from the start.
    TESSARY_CONFIG_PROPERTY(int64_t, MinReadSize, minReadSize_)
    /// CA bundle that HTTPS certificates are checked against; empty: the
    /// system's store. Defaults to the setting TESSARY_CA_FILE.
    TESSARY_CONFIG_PROPERTY(std::wstring, CaFile, caFile_)
    /// No certificate checks at all on HTTPS (logged as a warning). Defaults
    /// to the setting TESSARY_TLS_INSECURE being "1".
    TESSARY_CONFIG_PROPERTY(bool, TlsInsecure, tlsInsecure_)
    /// Smallest segment in bytes the plan may make: a small file gets fewer
    /// segments than ConnectionCount. 0 keeps one segment per connection.
    TESSARY_CONFIG_PROPERTY(int64_t, SmallestSegment, smallestSegment_)
    /// Login sent to the proxy as Basic "Proxy-Authorization" (also on
    /// CONNECT) when the user is not empty.
    TESSARY_CONFIG_PROPERTY(std::wstring, ProxyUser, proxyUser_)
    TESSARY_CONFIG_PROPERTY(std::wstring, ProxyPassword, proxyPassword_)
    /// Hosts reached without the proxy: comma-separated names, a leading dot
    /// or none matching subdomains too, "*" for all. Applied to every host,
    /// redirect targets included.
    TESSARY_CONFIG_PROPERTY(std::wstring, NoProxy, noProxy_)
    /// The task's "Authorization" and "Cookie" headers also go to the hosts
    /// that redirects name; false: only to the address's own scheme, host and port.
    TESSARY_CONFIG_PROPERTY(bool, TrustRedirectHosts, trustRedirectHosts_)
    /// An https address may be redirected to a plain http one.
    TESSARY_CONFIG_PROPERTY(bool, AllowDowngrade, allowDowngrade_)
    /// A resume may take over part files found in the destination folder
    /// (the installer's private data folder); false: such files are ignored.
    TESSARY_CONFIG_PROPERTY(bool, AdoptPartFiles, adoptPartFiles_)
    /// A digest the finished file must have before it gets its final name:
    /// "sha256", "sha1" or "md5", and the expected lower-case hex value.
    /// Empty: no check. A file that does not match is kept as
    /// "NAME.checksum-mismatch" and the download fails.
    TESSARY_CONFIG_PROPERTY(std::wstring, DigestAlgorithm, digestAlgorithm_)
    TESSARY_CONFIG_PROPERTY(std::wstring, ExpectedDigest, expectedDigest_)
    /// Without a configured digest, the sha-256 the probe's answer announced
    /// ("Digest" or "Repr-Digest") is checked the same way. False: such
    /// headers are not read.
    TESSARY_CONFIG_PROPERTY(bool, CheckAnnouncedDigest, checkAnnouncedDigest_)
    /// A worker whose range is done joins the unfinished range that would end
    /// last and takes the share of what is left there that lets both end
    /// together, by the two connections' rates and the delay before a new
    /// request's first byte (half while a rate is unknown), when that share
    /// is at least SmallestHelpedPiece bytes. False: one worker per segment from
    /// the start to the end.
    TESSARY_CONFIG_PROPERTY(bool, HelpSegments, helpSegments_)
    TESSARY_CONFIG_PROPERTY(int64_t, SmallestHelpedPiece, smallestHelpedPiece_)
    /// A connection that stays far below the best one of its download for
    /// several seconds is closed and opened again, without counting as a
    /// failed attempt.
    TESSARY_CONFIG_PROPERTY(bool, ReplaceSlowConnections, replaceSlowConnections_)
    /// HTTP connections stay open for the next request: a worker's next
    /// range, the probe's connection as a worker's, and idle connections
    /// shared by the downloads of one process. False: one connection per
    /// request.
    TESSARY_CONFIG_PROPERTY(bool, ReuseConnections, reuseConnections_)
    /// Bytes queued at a file's writer from which a worker waits for the
    /// writer to take its queue before reading on, so the memory a download
    /// holds does not grow with a source faster than the disk. 0: producers
    /// queue on, held back only by the writer's own backlog rule (which
    /// starts at 60 MiB queued).
    TESSARY_CONFIG_PROPERTY(int64_t, WriterQueueLimit, writerQueueLimit_)

    /// Further addresses of the same file: sources the task probes beside
    /// the address and spreads its connections over. Empty: one source.
    TESSARY_CONFIG_PROPERTY(std::vector<std::wstring>, Mirrors, mirrors_)
    /// Connections at most on one source when a file has several; 0: no bound.
    TESSARY_CONFIG_PROPERTY(int32_t, MaxPerSource, maxPerSource_)

    /// Stores the size; names the file "UnknownFileName.html" when no name is set.
    void SetFileSize(const int64_t& size);

private:
    int32_t retryCount_ = 0;
    int32_t retryInterval_ = 0;
    int32_t probeRetries_ = 0;
    int32_t reserved1_ = 10000;
    std::wstring referrer_;
    std::wstring userAgent_;
    int32_t connectTimeout_ = 10000;
    int32_t answerHeadTimeout_ = 60000;
    int32_t reserved2_ = 1;
    int32_t connectionCount_ = 1;
    std::wstring ftpUser_;
    std::wstring ftpPassword_;
    int64_t bufferSize_ = 8192;
    int32_t renameIfExists_ = 1;
    std::wstring proxyHost_;
    int32_t proxyPort_ = 0;
    std::shared_ptr<CDownloaderConfig> downloaderSection_;
    std::shared_ptr<CServerFileConfig> serverFileSection_;
    std::wstring fileName_;
    int64_t fileSize_ = 0;
    bool useFileName_ = false;
    bool speedLimitEnabled_ = false;
    double speedLimit_ = 400.0;
    int64_t minReadSize_ = 1;
    std::wstring caFile_;
    bool tlsInsecure_ = false;
    int64_t smallestSegment_ = 0;
    std::wstring proxyUser_;
    std::wstring proxyPassword_;
    std::wstring noProxy_;
    bool trustRedirectHosts_ = false;
    bool allowDowngrade_ = false;
    bool adoptPartFiles_ = true;
    std::wstring digestAlgorithm_;
    std::wstring expectedDigest_;
    bool checkAnnouncedDigest_ = false;
    bool helpSegments_ = false;
    int64_t smallestHelpedPiece_ = int64_t{1} << 20;
    bool replaceSlowConnections_ = false;
    bool reuseConnections_ = false;
    int64_t writerQueueLimit_ = 0;
    std::vector<std::wstring> mirrors_;
    int32_t maxPerSource_ = 0;
};

#undef TESSARY_CONFIG_PROPERTY

/// Turns on what makes a download adapt to a real network: helpers, slow
/// connections replaced, connections reused.
void EnableAdaptiveTransfer(CConfig& config);

/// Whether a configured request method is one the readers honour.
bool IsHonouredMethod(const std::wstring& method);

}  // namespace downloader

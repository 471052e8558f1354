// The command line of tessary-get and the task configuration it stands for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/get/ProxySettings.h"

namespace downloader {
class CConfig;
}

namespace tessaryget {

/// The one-line usage text printed with a bad command line.
extern const char* const kUsage;
/// The --help text: every option with its default.
extern const char* const kHelp;
/// "tessary-get VERSION" (the version may be empty in a build without one).
std::string VersionText();

/// A digest the downloaded file must have (--checksum ALGORITHM=HEX).
struct ExpectedDigest {
    std::string algorithm;  ///< "sha256", "sha1" or "md5"
    std::string hex;        ///< lower case
};

/// "ALGORITHM=HEX" with sha256 (or aria2c's sha-256), sha1 (sha-1) or md5;
/// nullopt for anything else.
std::optional<ExpectedDigest> ParseExpectedDigest(const std::string& text);

/// What the command line asks for; defaults are the program's defaults.
struct GetOptions {
    std::vector<std::string> urls;
    std::string inputFile;  ///< -i: addresses one a line, "-" for standard input
    int32_t jobs = 1;       ///< downloads at once
    int32_t connections = 3;
    std::string directory;   ///< empty: the current folder
    std::string outputName;  ///< empty: the name the server gives; may hold a path
    std::optional<double> limitKiB;
    int32_t retries = 5;
    int32_t retryWaitMs = 1000;
    int32_t timeoutMs = 30000;
    std::optional<double>
        speedLimitKiB;            ///< --speed-limit: slower than this for speedTimeMs ends it
    int32_t speedTimeMs = 30000;  ///< --speed-time
    int32_t maxTimeMs = 0;        ///< --max-time for one download; 0: none
    std::optional<int64_t> maxFileSize;  ///< --max-filesize in bytes
    std::optional<ProxyAddress> proxy;   ///< --proxy; none: the proxy variables decide
    std::map<std::wstring, std::wstring> headers;
    std::optional<std::string> user;  ///< --user USER:PASSWORD
    std::string netrcFile;            ///< empty: ~/.netrc
    std::optional<ExpectedDigest> checksum;
    std::vector<std::string> mirrors;  ///< --mirror: further sources of the one address
    std::string metalinkFile;          ///< --metalink: the files a Metalink describes
    bool followMetalink = false;       ///< --follow-metalink: Metalink answers and "Link" sources
    int32_t maxPerSource = 4;          ///< connections at most on one source of several
    bool overwrite = false;
    bool skipExisting = false;        ///< --skip-existing: keep a file already there
    bool noRemoteTime = false;        ///< --no-remote-time: the file keeps its own time
    bool timestamping = false;        ///< -N: only a newer server file replaces the local one
    bool trustRedirectHosts = false;  ///< --location-trusted
    bool allowDowngrade = false;      ///< --allow-downgrade: https may redirect to http
    bool quiet = false;
    bool json = false;
    bool adoptPartial = false;  ///< --continue
    bool help = false;
    bool version = false;
    std::string caFile;     ///< CA bundle for HTTPS; empty: the system's store
    bool insecure = false;  ///< no HTTPS certificate checks
};

/// The most connections one download opens; more are asked for in vain.
constexpr int32_t kMaxConnections = 16;
/// The smallest segment tessary-get plans: a small file gets fewer connections.
constexpr int64_t kSmallestSegment = 256 * 1024;
/// Bytes queued at a file's writer before its workers wait for it: a few
/// MiB keep the disk busy, and memory stays small however large the file.
constexpr int64_t kWriterQueueLimit = int64_t{4} << 20;

/// Where an argument holds a secret: the value of -u (all of it) or an
/// address or --proxy value (its password, if it has one).
struct SecretPlace {
    enum class Kind { kWholeValue, kAddressPassword };
    size_t argument;  ///< index into the parsed arguments
    size_t offset;    ///< where the value starts in that argument ("-qualice:pw": 3)
    Kind kind;
};

/// The options, or the reason the command line is not valid.
struct ParsedOptions {
    std::optional<GetOptions> options;
    std::string error;
    /// Every secret the parser met, also when it stopped at an error.
    std::vector<SecretPlace> secrets = {};
};

/// Parses the arguments after the program name. Never throws.
ParsedOptions ParseGetOptions(const std::vector<std::string>& arguments);

/// A task configuration carrying the options.
std::shared_ptr<downloader::CConfig> MakeConfig(const GetOptions& options);

/// Header names compared as HTTP does, without regard to case.
bool SameHeaderName(const std::wstring& a, const std::wstring& b);

/// Adds `value` to `headers[name]`: a repeated header keeps every value,
/// "Cookie" values joined with "; ", others with ", ".
void AddHeader(std::map<std::wstring, std::wstring>& headers, const std::wstring& name,
               const std::wstring& value);

/// The destination folder ending with "/": `directory` made absolute against
/// the current folder (the current folder itself when empty).
std::string DestinationFolder(const std::string& directory);

/// Where one download goes: the folder (ending with "/") and the file name
/// (empty: the server's).
struct Destination {
    std::string folder;
    std::string name;
};

/// `output` as curl and wget take it: a name, a relative path (below
/// `directory` when one is given) or an absolute path; an existing folder
/// leaves the name to the server.
Destination ResolveDestination(const std::string& directory, const std::string& output);

}  // namespace tessaryget

// The command line of tessary-get and the task configuration it stands for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace downloader {
class CConfig;
}

namespace tessaryget {

/// The one-line usage text printed with a bad command line.
extern const char* const kUsage;

/// What the command line asks for; defaults are the program's defaults.
struct GetOptions {
    std::string url;
    int32_t connections = 3;
    std::string directory;   ///< empty: the current folder
    std::string outputName;  ///< empty: the name the server gives
    std::optional<double> limitKiB;
    int32_t retries = 5;
    int32_t retryWaitMs = 1000;
    int32_t timeoutMs = 30000;
    std::string proxyHost;
    int32_t proxyPort = 0;
    std::map<std::wstring, std::wstring> headers;
    bool overwrite = false;
    bool quiet = false;
    std::string caFile;     ///< CA bundle for HTTPS; empty: TESSARY_CA_FILE or the system's
    bool insecure = false;  ///< no HTTPS certificate checks
};

/// The most connections one download opens; more are asked for in vain.
constexpr int32_t kMaxConnections = 16;
/// The smallest segment tessary-get plans: a small file gets fewer connections.
constexpr int64_t kSmallestSegment = 256 * 1024;

/// The options, or the reason the command line is not valid.
struct ParsedOptions {
    std::optional<GetOptions> options;
    std::string error;
};

/// Parses the arguments after the program name. Never throws.
ParsedOptions ParseGetOptions(const std::vector<std::string>& arguments);

/// A task configuration carrying the options.
std::shared_ptr<downloader::CConfig> MakeConfig(const GetOptions& options);

/// The destination folder ending with "/": `directory` made absolute against
/// the current folder (the current folder itself when empty).
std::string DestinationFolder(const std::string& directory);

}  // namespace tessaryget

#include "apps/get/GetOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <limits>

#include "CompiledSettings.h"
#include "apps/get/ProxySettings.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/transfer/SpeedControlImpl.h"

namespace tessaryget {

const char* const kUsage =
    "usage: tessary-get [options] URL... (or -i FILE); tessary-get --help lists the options";

const char* const kHelp =
    "usage: tessary-get [options] URL...\n"
    "Downloads each address over several connections; an interrupted run resumes.\n"
    "\n"
    "  -c, --connections N      segments and connections per download (default 3)\n"
    "                           at most 16, and no segment under 256 KiB\n"
    "  -d, --dir DIR            destination folder, created when missing (default .)\n"
    "  -o, --output PATH        file name or path (relative to -d); one address only\n"
    "  -i, --input-file FILE    addresses one a line ('-' for standard input); an\n"
    "                           indented 'dir=DIR' or 'out=NAME' line below an\n"
    "                           address applies to it\n"
    "  -j, --jobs N             downloads at once (default 1)\n"
    "      --limit KIB          total speed limit per download in KiB/s (default none)\n"
    "      --retries N          attempts per connection (default 5)\n"
    "      --retry-wait MS      wait between attempts (default 1000)\n"
    "      --timeout MS         connect and receive time-out (default 30000)\n"
    "      --ca-certificate FILE\n"
    "                           CA bundle for HTTPS (default: the system's store)\n"
    "      --insecure           no HTTPS certificate checks (default: checked)\n"
    "      --proxy [http://]HOST:PORT\n"
    "                           HTTP proxy (default: http_proxy, https_proxy,\n"
    "                           ftp_proxy and no_proxy from the environment)\n"
    "  -H, --header 'N: V'      extra request header, repeatable (default\n"
    "                           'User-Agent: tessary-get/VERSION')\n"
    "  -u, --user USER:PASSWORD credentials for the server (default: from ~/.netrc)\n"
    "      --netrc-file FILE    credentials file instead of ~/.netrc\n"
    "      --checksum ALG=HEX   verify the file: sha256, sha1 or md5 (default none)\n"
    "      --continue           adopt a partial file of the same name left by\n"
    "                           another program (default: keep it, use a new name)\n"
    "      --overwrite          replace an existing file (default: 'file (1).bin')\n"
    "      --json               one JSON object per finished download on standard output\n"
    "  -q, --quiet              no progress, resume notes or summary\n"
    "  -h, --help               this text\n"
    "      --version            the program version\n"
    "\n"
    "Exit status: 0 all downloads complete, 1 a download failed, 2 bad command line,\n"
    "130 interrupted (Ctrl+C), 143 terminated (SIGTERM); a rerun resumes.\n";

std::string VersionText() {
    const std::string version = TESSARY_VERSION_TEXT;
    return version.empty() ? "tessary-get" : "tessary-get " + version;
}

namespace {

/// A whole decimal number in [minimum, maximum], nothing else in the text.
std::optional<int64_t> ParseInteger(const std::string& text, int64_t minimum, int64_t maximum) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || last != end || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// Applies an option that takes a value; the error text when the value is bad.
using ValueOption = std::function<std::string(GetOptions&, const std::string&)>;

ValueOption IntegerOption(int32_t GetOptions::*field, int64_t minimum, const char* name) {
    return [=](GetOptions& options, const std::string& value) -> std::string {
        const auto number = ParseInteger(value, minimum, kMaxInt32);
        if (!number) return std::string("bad value for ") + name + ": " + value;
        options.*field = static_cast<int32_t>(*number);
        return {};
    };
}

const std::map<std::string, ValueOption>& ValueOptions() {
    static const std::map<std::string, ValueOption> table = [] {
        std::map<std::string, ValueOption> t;
        t["--connections"] = IntegerOption(&GetOptions::connections, 1, "--connections");
        t["--retries"] = IntegerOption(&GetOptions::retries, 0, "--retries");
        t["--retry-wait"] = IntegerOption(&GetOptions::retryWaitMs, 0, "--retry-wait");
        t["--timeout"] = IntegerOption(&GetOptions::timeoutMs, 1, "--timeout");
        t["--dir"] = [](GetOptions& o, const std::string& v) -> std::string {
            if (v.empty()) return "empty folder name";
            o.directory = v;
            return {};
        };
        t["--output"] = [](GetOptions& o, const std::string& v) -> std::string {
            if (v == "-")
                return "-o - (standard output) is not supported: a segmented download writes "
                       "its parts out of order; give a file name";
            const std::string name = std::filesystem::path(v).filename().string();
            if (name.empty() || name == "." || name == "..") return "bad file name: " + v;
            o.outputName = v;
            return {};
        };
        t["--input-file"] = [](GetOptions& o, const std::string& v) -> std::string {
            if (v.empty()) return "empty input file name";
            o.inputFile = v;
            return {};
        };
        t["--jobs"] = IntegerOption(&GetOptions::jobs, 1, "--jobs");
        t["--limit"] = [](GetOptions& o, const std::string& v) -> std::string {
            const auto number = ParseInteger(v, 1, kMaxInt32);
            if (!number) return "bad value for --limit: " + v;
            o.limitKiB = static_cast<double>(*number);
            return {};
        };
        t["--proxy"] = [](GetOptions& o, const std::string& v) -> std::string {
            const auto proxy = ParseProxy(v);
            if (!proxy) return "bad proxy, expected [http://]HOST:PORT: " + v;
            o.proxyHost = proxy->host;
            o.proxyPort = proxy->port;
            return {};
        };
        t["--ca-certificate"] = [](GetOptions& o, const std::string& v) -> std::string {
            if (v.empty()) return "empty CA certificate file name";
            o.caFile = v;
            return {};
        };
        t["--header"] = [](GetOptions& o, const std::string& v) -> std::string {
            const auto colon = v.find(':');
            const std::string name = colon == std::string::npos ? "" : Trim(v.substr(0, colon));
            if (name.empty()) return "bad header, expected 'Name: Value': " + v;
            AddHeader(o.headers, common::FromUtf8(name),
                      common::FromUtf8(Trim(v.substr(colon + 1))));
            return {};
        };
        t["--user"] = [](GetOptions& o, const std::string& v) -> std::string {
            if (v.empty() || v[0] == ':') return "bad value for --user, expected USER:PASSWORD";
            o.user = v;
            return {};
        };
        t["--netrc-file"] = [](GetOptions& o, const std::string& v) -> std::string {
            if (v.empty()) return "empty --netrc-file";
            o.netrcFile = v;
            return {};
        };
        t["--checksum"] = [](GetOptions& o, const std::string& v) -> std::string {
            static const std::map<std::string, size_t> kHexLengths = {
                {"sha256", 64}, {"sha1", 40}, {"md5", 32}};
            const auto equals = v.find('=');
            std::string algorithm = v.substr(0, equals);
            std::string hex = equals == std::string::npos ? "" : v.substr(equals + 1);
            const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
            std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(), lower);
            std::transform(hex.begin(), hex.end(), hex.begin(), lower);
            const auto length = kHexLengths.find(algorithm);
            if (length == kHexLengths.end() || hex.size() != length->second ||
                hex.find_first_not_of("0123456789abcdef") != std::string::npos)
                return "bad --checksum, expected sha256=HEX, sha1=HEX or md5=HEX: " + v;
            o.checksum = ExpectedDigest{algorithm, hex};
            return {};
        };
        return t;
    }();
    return table;
}

const std::map<std::string, std::string>& ShortNames() {
    static const std::map<std::string, std::string> names = {
        {"-c", "--connections"}, {"-d", "--dir"},   {"-o", "--output"},
        {"-H", "--header"},      {"-q", "--quiet"}, {"-i", "--input-file"},
        {"-j", "--jobs"},        {"-u", "--user"},  {"-h", "--help"},
    };
    return names;
}

/// The options that take no value.
const std::map<std::string, bool GetOptions::*>& Flags() {
    static const std::map<std::string, bool GetOptions::*> flags = {
        {"--quiet", &GetOptions::quiet},       {"--overwrite", &GetOptions::overwrite},
        {"--json", &GetOptions::json},         {"--continue", &GetOptions::adoptPartial},
        {"--help", &GetOptions::help},         {"--version", &GetOptions::version},
        {"--insecure", &GetOptions::insecure},
    };
    return flags;
}

}  // namespace

ParsedOptions ParseGetOptions(const std::vector<std::string>& arguments) {
    GetOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> inlineValue;
        if (name.rfind("--", 0) == 0 && name.size() > 2) {
            if (const auto equals = name.find('='); equals != std::string::npos) {
                inlineValue = name.substr(equals + 1);
                name.resize(equals);
            }
        } else if (const auto shortName = ShortNames().find(name);
                   shortName != ShortNames().end()) {
            name = shortName->second;
        } else if (name.empty() || name[0] != '-') {
            options.urls.push_back(name);
            continue;
        }

        if (const auto flag = Flags().find(name); flag != Flags().end()) {
            if (inlineValue) return {std::nullopt, name + " takes no value"};
            options.*(flag->second) = true;
            continue;
        }
        const auto option = ValueOptions().find(name);
        if (option == ValueOptions().end()) return {std::nullopt, "unknown option " + arguments[i]};
        if (!inlineValue) {
            if (i + 1 >= arguments.size()) return {std::nullopt, name + " needs a value"};
            inlineValue = arguments[++i];
        }
        if (std::string error = option->second(options, *inlineValue); !error.empty())
            return {std::nullopt, error};
    }
    if (options.help || options.version) return {options, {}};
    if (options.urls.empty() && options.inputFile.empty()) return {std::nullopt, "no URL"};
    if (!options.outputName.empty() && (options.urls.size() > 1 || !options.inputFile.empty()))
        return {std::nullopt, "-o names one file: with several addresses use -d, or out= in -i"};
    return {options, {}};
}

std::shared_ptr<downloader::CConfig> MakeConfig(const GetOptions& options) {
    auto config = std::make_shared<downloader::CConfig>();
    config->SetConnectionCount(std::min(options.connections, kMaxConnections));
    config->SetSmallestSegment(kSmallestSegment);
    if (!options.caFile.empty()) config->SetCaFile(common::FromUtf8(options.caFile));
    if (options.insecure) config->SetTlsInsecure(true);
    config->SetRetryCount(options.retries);
    config->SetRetryInterval(options.retryWaitMs);
    config->SetConnectTimeout(options.timeoutMs);
    if (!options.outputName.empty()) {
        config->SetFileName(common::FromUtf8(options.outputName));
        config->SetUseFileName(true);
    }
    if (options.limitKiB) {
        config->SetSpeedLimit(*options.limitKiB);
        config->SetSpeedLimitEnabled(true);
    } else {
        // Nothing to limit, so no reference rate to measure with one-byte reads.
        config->SetMinReadSize(downloader::CSpeedControlImpl::kDefaultMaxReadSize);
    }
    if (options.proxyPort != 0) {
        config->SetProxyHost(common::FromUtf8(options.proxyHost));
        config->SetProxyPort(options.proxyPort);
    }
    config->SetRenameIfExists(options.overwrite ? 0 : 1);
    if (options.checksum) {
        config->SetDigestAlgorithm(common::FromUtf8(options.checksum->algorithm));
        config->SetExpectedDigest(common::FromUtf8(options.checksum->hex));
    }
    return config;
}

bool SameHeaderName(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

void AddHeader(std::map<std::wstring, std::wstring>& headers, const std::wstring& name,
               const std::wstring& value) {
    // Header names are case-insensitive: a second "cookie" joins "Cookie".
    const auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& entry) {
        return SameHeaderName(entry.first, name);
    });
    if (same == headers.end()) {
        headers[name] = value;
        return;
    }
    same->second += (SameHeaderName(name, L"Cookie") ? L"; " : L", ") + value;
}

Destination ResolveDestination(const std::string& directory, const std::string& output) {
    if (output.empty()) return {DestinationFolder(directory), {}};
    const std::filesystem::path path(output);
    const std::filesystem::path parent = path.parent_path();
    std::string folder = directory;
    if (path.is_absolute())
        folder = parent.string();
    else if (!parent.empty())
        folder = (std::filesystem::path(directory.empty() ? "." : directory) / parent).string();
    return {DestinationFolder(folder), path.filename().string()};
}

std::string DestinationFolder(const std::string& directory) {
    std::error_code error;
    std::filesystem::path folder = directory.empty() ? std::filesystem::current_path(error)
                                                     : std::filesystem::absolute(directory, error);
    std::string text = folder.lexically_normal().string();
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

}  // namespace tessaryget

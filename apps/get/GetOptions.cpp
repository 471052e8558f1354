#include "apps/get/GetOptions.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <limits>

#include "CompiledSettings.h"
#include "apps/get/OutsideText.h"
#include "apps/get/ProxySettings.h"
#include "apps/get/Units.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/transfer/SpeedControlImpl.h"

namespace tessaryget {

const char* const kUsage =
    "usage: tessary-get [options] URL... (or -i FILE); tessary-get --help lists the options";

const char* const kHelp =
    "Usage: tessary-get [options] URL...\n"
    "Downloads each address over several connections; an interrupted run resumes.\n"
    "\n"
    "Options:\n"
    "  -c, --connections N      segments and connections per download (default 3)\n"
    "                           at most 16, and no segment under 256 KiB\n"
    "  -d, --dir DIR            destination folder, created when missing (default .)\n"
    "  -o, --output PATH        file name or path (relative to -d), or an existing\n"
    "                           folder to save in; one address only\n"
    "  -i, --input-file FILE    addresses one a line ('-' for standard input); an\n"
    "                           indented 'dir=DIR', 'out=NAME' or 'checksum=ALG=HEX'\n"
    "                           line below an address applies to it; further\n"
    "                           addresses on a line, tab-separated, are mirrors\n"
    "  -j, --jobs N             downloads at once (default 1)\n"
    "      --limit RATE         total speed limit per download in KiB/s, or with K\n"
    "                           or M: 800K, 1.5M, 1MiB, 1M/s; 0 for none (default\n"
    "                           none)\n"
    "      --retries N          attempts per connection and for the first contact\n"
    "                           (default 5)\n"
    "      --retry-wait TIME    wait between attempts: seconds, or 500ms, 2s, 1m\n"
    "                           (default 1s)\n"
    "      --timeout TIME       connect and receive time-out: seconds, or 500ms,\n"
    "                           2s, 1m (default 30s)\n"
    "      --speed-limit RATE   end a download slower than RATE (KiB/s, or 800K,\n"
    "                           1.5M) for --speed-time (default none)\n"
    "      --speed-time TIME    how long --speed-limit may go unmet (default 30s)\n"
    "      --max-time TIME      end a download that takes longer (default none)\n"
    "      --max-filesize SIZE  refuse a file larger than SIZE: bytes, or 800K,\n"
    "                           1.5M, 2G (default none)\n"
    "      --ca-certificate FILE\n"
    "                           CA bundle for HTTPS (default: the system's store)\n"
    "      --insecure           no HTTPS certificate checks (default: checked)\n"
    "      --proxy [http://][USER:PASSWORD@]HOST:PORT\n"
    "                           HTTP proxy; other schemes (https://, socks5://)\n"
    "                           are refused (default: http_proxy, https_proxy,\n"
    "                           all_proxy and no_proxy from the environment)\n"
    "  -H, --header 'N: V'      extra request header, repeatable (default\n"
    "                           'User-Agent: tessary-get/VERSION')\n"
    "  -u, --user USER:PASSWORD\n"
    "                           credentials for the server (default: from ~/.netrc);\n"
    "                           -u USER asks for the password on the terminal\n"
    "      --netrc-file FILE    credentials file instead of ~/.netrc\n"
    "      --location-trusted   send credentials and cookies to the hosts redirects\n"
    "                           name too (default: only to the address's own host)\n"
    "      --allow-downgrade    follow a redirect from https to plain http or ftp\n"
    "                           (default: refused)\n"
    "      --checksum ALG=HEX   verify the file: sha256, sha1 or md5 (default: the\n"
    "                           sha-256 of a Digest or Repr-Digest header)\n"
    "      --metalink FILE      download the files a Metalink 4 file describes, from\n"
    "                           its best address, checked against its size and\n"
    "                           sha-256\n"
    "      --follow-metalink    an address that answers with a Metalink downloads\n"
    "                           what it describes; Link: rel=duplicate headers add\n"
    "                           sources\n"
    "      --mirror URL         another source of the same file, repeatable; one\n"
    "                           address only (in -i: sources tab-separated on the\n"
    "                           file's line)\n"
    "      --max-per-source N   connections at most on one source when a file has\n"
    "                           several; -c stays the total (default 4)\n"
    "      --continue           adopt a partial file of the address's name (or -o)\n"
    "                           left by another program (default: keep it, use a\n"
    "                           new name)\n"
    "      --overwrite          replace an existing file of the address's name (or\n"
    "                           -o) (default: 'file (1).bin')\n"
    "      --skip-existing      keep an existing file of the address's name (or -o)\n"
    "                           and download nothing\n"
    "      --no-remote-time     the file's time is when it was saved (default: the\n"
    "                           server's Last-Modified)\n"
    "  -N, --timestamping       download only when the server's file is newer than\n"
    "                           the local one of the address's name (or -o), and\n"
    "                           then replace it\n"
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

/// Applies an option's value; the error text when the value is bad.
using ValueHandler = std::function<std::string(GetOptions&, const std::string&)>;

/// One option: its names, and either the flag it sets or what reads its value.
struct OptionSpec {
    std::string longName;  ///< "--connections"
    char shortName;        ///< 'c'; 0: none
    bool GetOptions::*flag;
    ValueHandler value;
    /// The value holds a password to blank in the process's arguments.
    std::optional<SecretPlace::Kind> secret = std::nullopt;
};

ValueHandler IntegerValue(int32_t GetOptions::*field, int64_t minimum, const char* name) {
    return [=](GetOptions& options, const std::string& value) -> std::string {
        const auto number = ParseInteger(value, minimum, kMaxInt32);
        if (!number) return std::string("bad value for ") + name + ": " + value;
        options.*field = static_cast<int32_t>(*number);
        return {};
    };
}

ValueHandler DurationValue(int32_t GetOptions::*field, int32_t minimumMs, const char* name) {
    return [=](GetOptions& options, const std::string& value) -> std::string {
        const auto ms = ParseDurationMs(value);
        if (!ms || *ms < minimumMs)
            return std::string("bad value for ") + name +
                   ", expected seconds or 500ms, 2s, 1m: " + value;
        options.*field = *ms;
        return {};
    };
}

ValueHandler TextValue(std::string GetOptions::*field, const char* what) {
    return [=](GetOptions& options, const std::string& value) -> std::string {
        if (value.empty()) return std::string("empty ") + what;
        options.*field = value;
        return {};
    };
}

std::string ReadOutput(GetOptions& o, const std::string& v) {
    if (v == "-")
        return "-o - (standard output) is not supported: a segmented download writes "
               "its parts out of order; give a file name";
    const std::string name = std::filesystem::path(v).filename().string();
    // "DIR/" names a folder to save in: whether it exists is checked with -d known.
    if ((name.empty() && (v.empty() || v.back() != '/')) || name == "." || name == "..")
        return "bad file name: " + v;
    o.outputName = v;
    return {};
}

std::string ReadLimit(GetOptions& o, const std::string& v) {
    const auto kib = ParseRateKiB(v);
    if (!kib) return "bad value for --limit, expected KiB/s or 1.5M, 800K, 0 for none: " + v;
    // 0 is no limit, as in wget and aria2c.
    o.limitKiB = *kib > 0 ? kib : std::nullopt;
    return {};
}

std::string ReadSpeedLimit(GetOptions& o, const std::string& v) {
    const auto kib = ParseRateKiB(v);
    if (!kib) return "bad value for --speed-limit, expected KiB/s or 1.5M, 800K: " + v;
    o.speedLimitKiB = *kib;
    return {};
}

std::string ReadMaxFileSize(GetOptions& o, const std::string& v) {
    const auto bytes = ParseSizeBytes(v);
    if (!bytes) return "bad value for --max-filesize, expected bytes or 800K, 1.5M, 2G: " + v;
    o.maxFileSize = *bytes;
    return {};
}

std::string ReadProxy(GetOptions& o, const std::string& v) {
    if (std::string error = ProxySchemeError(v, "--proxy"); !error.empty()) return error;
    const auto proxy = ParseProxy(v);
    if (!proxy)
        return "bad proxy, expected [http://][USER:PASSWORD@]HOST:PORT: " + RedactedProxy(v);
    o.proxy = proxy;
    return {};
}

std::string ReadHeader(GetOptions& o, const std::string& v) {
    const auto colon = v.find(':');
    const std::string name = colon == std::string::npos ? "" : Trim(v.substr(0, colon));
    if (name.empty()) return "bad header, expected 'Name: Value': " + v;
    if (HasControlCharacter(v)) return "bad header, control characters are not allowed";
    AddHeader(o.headers, common::FromUtf8(name), common::FromUtf8(Trim(v.substr(colon + 1))));
    return {};
}

std::string ReadUser(GetOptions& o, const std::string& v) {
    // Never echoed: the value holds a password.
    if (v.empty() || v[0] == ':') return "bad value for --user, expected USER:PASSWORD";
    if (HasControlCharacter(v)) return "bad value for --user: control characters are not allowed";
    o.user = v;
    return {};
}

std::string ReadChecksum(GetOptions& o, const std::string& v) {
    const auto digest = ParseExpectedDigest(v);
    if (!digest) return "bad --checksum, expected sha256=HEX, sha1=HEX or md5=HEX: " + v;
    o.checksum = digest;
    return {};
}

std::string ReadMirror(GetOptions& o, const std::string& v) {
    if (v.empty()) return "empty --mirror address";
    if (HasControlCharacter(v)) return "bad --mirror address: control characters are not allowed";
    o.mirrors.push_back(v);
    return {};
}

const std::vector<OptionSpec>& Options() {
    using O = GetOptions;
    static const std::vector<OptionSpec> table = {
        {"--connections", 'c', nullptr, IntegerValue(&O::connections, 1, "--connections")},
        {"--dir", 'd', nullptr, TextValue(&O::directory, "folder name")},
        {"--output", 'o', nullptr, ReadOutput},
        {"--input-file", 'i', nullptr, TextValue(&O::inputFile, "input file name")},
        {"--jobs", 'j', nullptr, IntegerValue(&O::jobs, 1, "--jobs")},
        {"--limit", 0, nullptr, ReadLimit},
        {"--retries", 0, nullptr, IntegerValue(&O::retries, 0, "--retries")},
        {"--retry-wait", 0, nullptr, DurationValue(&O::retryWaitMs, 0, "--retry-wait")},
        {"--timeout", 0, nullptr, DurationValue(&O::timeoutMs, 1, "--timeout")},
        {"--speed-limit", 0, nullptr, ReadSpeedLimit},
        {"--speed-time", 0, nullptr, DurationValue(&O::speedTimeMs, 1, "--speed-time")},
        {"--max-time", 0, nullptr, DurationValue(&O::maxTimeMs, 1, "--max-time")},
        {"--max-filesize", 0, nullptr, ReadMaxFileSize},
        {"--ca-certificate", 0, nullptr, TextValue(&O::caFile, "CA certificate file name")},
        {"--insecure", 0, &O::insecure, nullptr},
        {"--proxy", 0, nullptr, ReadProxy, SecretPlace::Kind::kAddressPassword},
        {"--header", 'H', nullptr, ReadHeader},
        {"--user", 'u', nullptr, ReadUser, SecretPlace::Kind::kWholeValue},
        {"--netrc-file", 0, nullptr, TextValue(&O::netrcFile, "--netrc-file")},
        {"--location-trusted", 0, &O::trustRedirectHosts, nullptr},
        {"--allow-downgrade", 0, &O::allowDowngrade, nullptr},
        {"--checksum", 0, nullptr, ReadChecksum},
        {"--metalink", 0, nullptr, TextValue(&O::metalinkFile, "Metalink file name")},
        {"--follow-metalink", 0, &O::followMetalink, nullptr},
        {"--mirror", 0, nullptr, ReadMirror, SecretPlace::Kind::kAddressPassword},
        {"--max-per-source", 0, nullptr, IntegerValue(&O::maxPerSource, 1, "--max-per-source")},
        {"--continue", 0, &O::adoptPartial, nullptr},
        {"--overwrite", 0, &O::overwrite, nullptr},
        {"--skip-existing", 0, &O::skipExisting, nullptr},
        {"--no-remote-time", 0, &O::noRemoteTime, nullptr},
        {"--timestamping", 'N', &O::timestamping, nullptr},
        {"--json", 0, &O::json, nullptr},
        {"--quiet", 'q', &O::quiet, nullptr},
        {"--help", 'h', &O::help, nullptr},
        {"--version", 0, &O::version, nullptr},
    };
    return table;
}

const OptionSpec* FindLong(const std::string& name) {
    for (const auto& option : Options())
        if (option.longName == name) return &option;
    return nullptr;
}

const OptionSpec* FindShort(char name) {
    for (const auto& option : Options())
        if (option.shortName != 0 && option.shortName == name) return &option;
    return nullptr;
}

/// What the same spelling means to curl, wget or aria2c, where it differs.
const std::map<std::string, std::string>& PeerMeanings() {
    static const std::map<std::string, std::string> meanings = {
        {"-O", "for wget's -O use -o; curl's -O is what tessary-get does without -o"},
        {"-P", "for wget's -P use -d"},
        {"--directory-prefix", "for wget's --directory-prefix use -d"},
        {"-x", "for aria2c's -x use -c; for curl's -x use --proxy"},
        {"-s", "for curl's -s use -q; for aria2c's -s use -c"},
        {"--split", "for aria2c's --split use -c"},
        {"--max-connection-per-server", "use -c"},
        {"-C", "for curl's -C - use --continue"},
        {"-k", "for curl's -k use --insecure"},
        {"--no-check-certificate", "use --insecure"},
        {"-t", "for wget's -t use --retries"},
        {"--tries", "use --retries"},
        {"--retry", "use --retries"},
        {"-T", "for wget's -T use --timeout"},
        {"-Y", "for curl's -Y use --speed-limit"},
        {"-y", "for curl's -y use --speed-time"},
        {"-m", "for curl's -m use --max-time"},
        {"--connect-timeout", "use --timeout"},
        {"--limit-rate", "use --limit"},
        {"--max-overall-download-limit", "use --limit"},
        {"-nc", "for wget's -nc use --skip-existing"},
        {"--no-clobber", "use --skip-existing"},
        {"-L", "redirects are always followed"},
        {"--location", "redirects are always followed"},
        {"-U", "use -H 'User-Agent: ...'"},
        {"-A", "use -H 'User-Agent: ...'"},
        {"--user-agent", "use -H 'User-Agent: ...'"},
        {"--noproxy", "for curl's --noproxy set no_proxy=HOSTS in the environment"},
        {"-nv", "for wget's -nv use -q"},
        {"-J", "curl's -J is what tessary-get does without -o"},
        {"--cacert", "use --ca-certificate"},
        {"--silent", "use -q"},
        {"-v", "there is no verbose mode: notes and errors are shown unless -q"},
        {"--verbose", "there is no verbose mode: notes and errors are shown unless -q"},
        {"--output-document", "use -o"},
        {"--max-tries", "use --retries"},
        {"--max-download-limit", "use --limit"},
        {"--max-concurrent-downloads", "use -j"},
        {"--http-user", "use -u USER:PASSWORD"},
        {"--http-password", "use -u USER:PASSWORD"},
        {"--proxy-user", "use --proxy http://USER:PASSWORD@HOST:PORT"},
    };
    return meanings;
}

/// Edits that turn `a` into `b`; a change of case alone counts as one.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

/// The known option closest to `given`, when one is close enough to be
/// meant: for a letter the same letter in the other case ("-O": "-o"), for
/// a long name one a few edits away or that it begins ("--conn").
std::optional<std::string> ClosestOption(const std::string& given) {
    if (given.size() == 2) {
        for (const auto& option : Options())
            if (option.shortName != 0 &&
                std::tolower(static_cast<unsigned char>(option.shortName)) ==
                    std::tolower(static_cast<unsigned char>(given[1])))
                return std::string("-") + option.shortName;
        return std::nullopt;
    }
    if (given.rfind("--", 0) != 0) return std::nullopt;
    std::optional<std::string> best;
    size_t bestDistance = std::max<size_t>(2, given.size() / 4);
    for (const auto& option : Options()) {
        const std::string& name = option.longName;
        const size_t distance =
            given.size() > 3 && name.rfind(given, 0) == 0 ? 1 : EditDistance(given, name);
        if (distance <= bestDistance && (!best || distance < bestDistance)) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::string UnknownOption(const std::string& given) {
    std::string text = "unknown option " + given;
    // A peer's spelling is answered by what it means there: a look-alike
    // ("--noproxy": "--proxy", "-J": "-j") would often mean the opposite.
    if (const auto peer = PeerMeanings().find(given); peer != PeerMeanings().end())
        return text + " (" + peer->second + ")";
    if (const auto closest = ClosestOption(given)) text += "; did you mean " + *closest + "?";
    return text;
}

/// The error of a bad value, with the peers' meaning of `-c`.
std::string BadValue(const OptionSpec& option, const std::string& given, std::string error) {
    if (option.shortName == 'c' && given == "-c")
        error += " (-c is connections here: for wget's -c use --continue)";
    return error;
}

/// Applies `option` as written in `given`; `value` is its value when it
/// came attached ("--limit=2M", "-c8") at `attachedAt` of `arguments[next - 1]`,
/// else it is taken from `next`. A secret value's place goes to `secrets`.
std::string Apply(GetOptions& options, const OptionSpec& option, const std::string& given,
                  std::optional<std::string> value, size_t attachedAt,
                  const std::vector<std::string>& arguments, size_t& next,
                  std::vector<SecretPlace>& secrets) {
    if (option.flag) {
        if (value) return option.longName + " takes no value";
        options.*(option.flag) = true;
        return {};
    }
    if (!value) {
        if (next >= arguments.size()) return given + " needs a value";
        value = arguments[next++];
        attachedAt = 0;
    }
    if (option.secret) secrets.push_back({next - 1, attachedAt, *option.secret});
    std::string error = option.value(options, *value);
    return error.empty() ? error : BadValue(option, given, std::move(error));
}

/// Checks that need the whole command line.
std::string CheckCombination(const GetOptions& options) {
    if (options.urls.empty() && options.inputFile.empty() && options.metalinkFile.empty())
        return "no URL";
    // A Metalink of several files is refused with -o or --checksum when it is read.
    const bool several = options.urls.size() > 1 || !options.inputFile.empty() ||
                         (!options.metalinkFile.empty() && !options.urls.empty());
    if (!options.outputName.empty() && several)
        return "-o names one file: with several addresses use -d, or out= in -i";
    if (options.checksum && several)
        return "--checksum fits one address: with several use checksum= lines in -i";
    if (!options.mirrors.empty() && several)
        return "--mirror adds sources to one address: with several give each file's sources "
               "on its line in -i, tab-separated";
    if ((options.overwrite || options.timestamping) && options.skipExisting)
        return std::string(options.overwrite ? "--overwrite" : "--timestamping") +
               " and --skip-existing contradict each other";
    if (!options.caFile.empty() && access(options.caFile.c_str(), R_OK) != 0)
        return "cannot read the CA certificate file " + options.caFile + ": " +
               std::strerror(errno);
    if (!options.netrcFile.empty() && access(options.netrcFile.c_str(), R_OK) != 0)
        return "cannot read the netrc file " + options.netrcFile + ": " + std::strerror(errno);
    if (!options.outputName.empty() && options.outputName.back() == '/') {
        // "-o dir/" saves in a folder that exists; -d is the one that makes it.
        const std::filesystem::path base(options.directory.empty() ? "." : options.directory);
        std::error_code error;
        if (!std::filesystem::is_directory(base / options.outputName, error))
            return "-o " + options.outputName + ": no such folder; -d " + options.outputName +
                   " creates it and saves in it";
    }
    return {};
}

}  // namespace

std::optional<ExpectedDigest> ParseExpectedDigest(const std::string& text) {
    static const std::map<std::string, size_t> kHexLengths = {
        {"sha256", 64}, {"sha-256", 64}, {"sha1", 40}, {"sha-1", 40}, {"md5", 32}};
    const auto equals = text.find('=');
    std::string algorithm = text.substr(0, equals);
    std::string hex = equals == std::string::npos ? "" : text.substr(equals + 1);
    const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(), lower);
    std::transform(hex.begin(), hex.end(), hex.begin(), lower);
    const auto length = kHexLengths.find(algorithm);
    if (length == kHexLengths.end() || hex.size() != length->second ||
        hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    // aria2c spells them "sha-256" and "sha-1".
    algorithm.erase(std::remove(algorithm.begin(), algorithm.end(), '-'), algorithm.end());
    return ExpectedDigest{algorithm, hex};
}

namespace {

ParsedOptions Parse(const std::vector<std::string>& arguments, std::vector<SecretPlace>& secrets) {
    GetOptions options;
    bool optionsEnded = false;
    for (size_t next = 0; next < arguments.size();) {
        const std::string argument = arguments[next++];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            secrets.push_back({next - 1, 0, SecretPlace::Kind::kAddressPassword});
            options.urls.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::string error;
        if (argument.rfind("--", 0) == 0) {
            const auto equals = argument.find('=');
            const std::string name = argument.substr(0, equals);
            const OptionSpec* option = FindLong(name);
            if (!option) return {std::nullopt, UnknownOption(name)};
            const auto value = equals == std::string::npos
                                   ? std::nullopt
                                   : std::optional<std::string>(argument.substr(equals + 1));
            error = Apply(options, *option, name, value, equals + 1, arguments, next, secrets);
        } else {
            // Short options: flags may share a dash ("-qj2"); a value may
            // follow its letter at once ("-c8").
            for (size_t at = 1; at < argument.size() && error.empty(); ++at) {
                const std::string given = std::string("-") + argument[at];
                const OptionSpec* option = FindShort(argument[at]);
                if (!option) {
                    // "-nc" is one of wget's spellings, not three letters.
                    const bool peerSpelling = at == 1 && PeerMeanings().count(argument) > 0;
                    return {std::nullopt, UnknownOption(peerSpelling ? argument : given)};
                }
                std::optional<std::string> value;
                const size_t valueAt = at + 1;
                if (!option->flag && valueAt < argument.size()) {
                    value = argument.substr(valueAt);
                    at = argument.size();
                }
                error = Apply(options, *option, given, value, valueAt, arguments, next, secrets);
            }
        }
        if (!error.empty()) return {std::nullopt, error};
    }
    if (options.help || options.version) return {options, {}};
    if (std::string error = CheckCombination(options); !error.empty()) return {std::nullopt, error};
    return {options, {}};
}

}  // namespace

ParsedOptions ParseGetOptions(const std::vector<std::string>& arguments) {
    std::vector<SecretPlace> secrets;
    ParsedOptions parsed = Parse(arguments, secrets);
    parsed.secrets = std::move(secrets);
    return parsed;
}

std::shared_ptr<downloader::CConfig> MakeConfig(const GetOptions& options) {
    auto config = std::make_shared<downloader::CConfig>();
    config->SetConnectionCount(std::min(options.connections, kMaxConnections));
    config->SetSmallestSegment(kSmallestSegment);
    // Only --ca-certificate replaces the system's store here, and only
    // --insecure turns the checks off, never an inherited setting.
    config->SetCaFile(common::FromUtf8(options.caFile));
    config->SetTlsInsecure(options.insecure);
    config->SetTrustRedirectHosts(options.trustRedirectHosts);
    config->SetAllowDowngrade(options.allowDowngrade);
    // Part files in a user's folder are no earlier run of ours.
    config->SetAdoptPartFiles(false);
    downloader::EnableAdaptiveTransfer(*config);
    config->SetSmallestHelpedPiece(kSmallestSegment);
    config->SetWriterQueueLimit(kWriterQueueLimit);
    config->SetRetryCount(options.retries);
    config->SetRetryInterval(options.retryWaitMs);
    config->SetProbeRetries(options.retries);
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
    if (options.proxy) {
        config->SetProxyHost(common::FromUtf8(options.proxy->host));
        config->SetProxyPort(options.proxy->port);
        config->SetProxyUser(common::FromUtf8(options.proxy->user));
        config->SetProxyPassword(common::FromUtf8(options.proxy->password));
    }
    // --overwrite replaces only a name the user chose, never one the server sent.
    config->SetRenameIfExists(options.overwrite && !options.outputName.empty() ? 0 : 1);
    std::vector<std::wstring> mirrors;
    for (const std::string& mirror : options.mirrors) mirrors.push_back(common::FromUtf8(mirror));
    config->SetMirrors(mirrors);
    config->SetMaxPerSource(options.maxPerSource);
    if (options.checksum) {
        config->SetDigestAlgorithm(common::FromUtf8(options.checksum->algorithm));
        config->SetExpectedDigest(common::FromUtf8(options.checksum->hex));
    }
    config->SetCheckAnnouncedDigest(true);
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
    const std::filesystem::path base(directory.empty() ? "." : directory);
    const std::filesystem::path full = path.is_absolute() ? path : base / path;
    // An existing folder is where to save, under the server's name.
    std::error_code error;
    if (std::filesystem::is_directory(full, error)) return {DestinationFolder(full.string()), {}};
    return {DestinationFolder(full.parent_path().string()), full.filename().string()};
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

#include "apps/get/GetOptions.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <limits>

#include "common/Text.h"
#include "downloader/model/Config.h"

namespace tessaryget {

const char* const kUsage =
    "usage: tessary-get [-c N] [-d DIR] [-o NAME] [--limit KIB] [--retries N] [--retry-wait MS] "
    "[--timeout MS] [--proxy HOST:PORT] [-H 'N: V'] [--overwrite] [-q] "
    "[--ca-certificate FILE] [--insecure] URL";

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
            // The name is used as given inside the destination folder: a
            // path in it would place the file elsewhere.
            if (v.empty() || v == "." || v == ".." || v.find('/') != std::string::npos)
                return "bad file name: " + v;
            o.outputName = v;
            return {};
        };
        t["--limit"] = [](GetOptions& o, const std::string& v) -> std::string {
            const auto number = ParseInteger(v, 1, kMaxInt32);
            if (!number) return "bad value for --limit: " + v;
            o.limitKiB = static_cast<double>(*number);
            return {};
        };
        t["--proxy"] = [](GetOptions& o, const std::string& v) -> std::string {
            const auto colon = v.rfind(':');
            const auto port = colon == std::string::npos
                                  ? std::nullopt
                                  : ParseInteger(v.substr(colon + 1), 1, 65535);
            if (!port || colon == 0) return "bad proxy, expected HOST:PORT: " + v;
            o.proxyHost = v.substr(0, colon);
            o.proxyPort = static_cast<int32_t>(*port);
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
            o.headers[common::FromUtf8(name)] = common::FromUtf8(Trim(v.substr(colon + 1)));
            return {};
        };
        return t;
    }();
    return table;
}

const std::map<std::string, std::string>& ShortNames() {
    static const std::map<std::string, std::string> names = {
        {"-c", "--connections"}, {"-d", "--dir"},   {"-o", "--output"},
        {"-H", "--header"},      {"-q", "--quiet"},
    };
    return names;
}

}  // namespace

ParsedOptions ParseGetOptions(const std::vector<std::string>& arguments) {
    GetOptions options;
    bool urlSeen = false;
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
            if (urlSeen) return {std::nullopt, "more than one URL"};
            options.url = name;
            urlSeen = true;
            continue;
        }

        if (name == "--quiet" || name == "--overwrite" || name == "--insecure") {
            if (inlineValue) return {std::nullopt, name + " takes no value"};
            (name == "--quiet"       ? options.quiet
             : name == "--overwrite" ? options.overwrite
                                     : options.insecure) = true;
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
    if (!urlSeen) return {std::nullopt, "no URL"};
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
    }
    if (options.proxyPort != 0) {
        config->SetProxyHost(common::FromUtf8(options.proxyHost));
        config->SetProxyPort(options.proxyPort);
    }
    config->SetRenameIfExists(options.overwrite ? 0 : 1);
    return config;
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

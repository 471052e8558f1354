#include "apps/get/Credentials.h"

#include <Poco/Base64Encoder.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "apps/get/GetOptions.h"
#include "apps/get/ProxySettings.h"
#include "common/Text.h"

namespace tessaryget {
namespace {

std::string Base64(const std::string& text) {
    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    encoder.rdbuf()->setLineLength(0);
    encoder << text;
    encoder.close();
    return encoded.str();
}

}  // namespace

Login SplitUserOption(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

std::optional<Login> NetrcLogin(const std::string& text, const std::string& host) {
    struct Entry {
        std::optional<std::string> machine;  ///< none: the "default" entry
        Login login;
    };
    std::vector<Entry> entries;
    std::istringstream tokens(text);
    std::string token;
    while (tokens >> token) {
        if (token == "machine") {
            std::string name;
            tokens >> name;
            entries.push_back({name, {}});
        } else if (token == "default") {
            entries.push_back({std::nullopt, {}});
        } else if (token == "login" || token == "password" || token == "account") {
            std::string value;
            tokens >> value;
            if (entries.empty()) continue;
            if (token == "login") entries.back().login.user = value;
            if (token == "password") entries.back().login.password = value;
        } else if (token == "macdef") {
            // A macro runs to the next empty line.
            std::string line;
            std::getline(tokens, line);
            while (std::getline(tokens, line) && !line.empty()) {
            }
        }
    }
    for (const auto& entry : entries)
        if (entry.machine == host) return entry.login;
    for (const auto& entry : entries)
        if (!entry.machine) return entry.login;
    return std::nullopt;
}

std::string NetrcPath(const std::string& option) {
    if (!option.empty()) return option;
    const auto home = ProcessEnvironment("HOME");
    return home ? *home + "/.netrc" : std::string();
}

bool HasUserInfo(const std::string& url) {
    const auto separator = url.find("://");
    if (separator == std::string::npos) return false;
    const std::string authority =
        url.substr(separator + 3, url.find_first_of("/?#", separator + 3) - (separator + 3));
    return authority.find('@') != std::string::npos;
}

LoggedInRequest ApplyLogin(const std::string& url, const Login& login,
                           std::map<std::wstring, std::wstring>& headers) {
    const std::string scheme = SchemeOf(url);
    if (scheme == "ftp") {
        if (HasUserInfo(url)) return {url, {}};
        // The FTP engine reads the login from the address as written.
        if (login.user.find_first_of(":@/") != std::string::npos ||
            login.password.find_first_of("@/") != std::string::npos)
            return {url,
                    "an FTP login cannot hold ':', '@' or '/' in the user name, nor '@' or "
                    "'/' in the password"};
        const auto separator = url.find("://") + 3;
        return {url.substr(0, separator) + login.user + ":" + login.password + "@" +
                    url.substr(separator),
                {}};
    }
    const bool given = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return SameHeaderName(header.first, L"Authorization");
    });
    if (!given)
        headers[L"Authorization"] =
            common::FromUtf8("Basic " + Base64(login.user + ":" + login.password));
    return {url, {}};
}

}  // namespace tessaryget

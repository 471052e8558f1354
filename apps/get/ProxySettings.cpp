/*
 * Decides which proxy an address uses and takes proxy settings and addresses apart as plain
 * strings. ChooseProxy ties the pieces together: it gets the scheme, looks variables up through
 * the function it is given, checks the setting's scheme, then parses it. That lookup function is
 * the only way it sees the environment, so a caller can supply any set of variables. No state is
 * kept between calls.
 */
#include "apps/get/ProxySettings.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "apps/get/OutsideText.h"
#include "common/Log.h"
#include "common/Text.h"
#include "downloader/protocol/HttpConnection.h"

namespace tessaryget {
namespace {

std::string Lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// The first of the variables that is set and not empty, with its name.
std::optional<std::pair<std::string, std::string>> FirstSet(
    const Environment& environment, std::initializer_list<const char*> names) {
    // The order of the names is their priority. A variable set to an empty string counts as unset,
    // and the search goes on to the next name.
    for (const char* name : names) {
        if (auto value = environment(name); value && !value->empty()) return {{name, *value}};
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProxyAddress> ParseProxy(const std::string& text) {
    std::string rest = text;
    if (Lower(rest.substr(0, 7)) == "http://") rest.erase(0, 7);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string user, password;
    // The last "@" ends the login, so an unencoded one in the password survives: "al:p@ss@host:80"
    // has the password "p@ss".
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        const std::string login = rest.substr(0, at);
        // The first colon splits the login, so a password may itself hold colons. Without a colon
        // the whole login is the user and the password stays empty.
        const auto separator = login.find(':');
        try {
            Poco::URI::decode(login.substr(0, separator), user);
            if (separator != std::string::npos)
                Poco::URI::decode(login.substr(separator + 1), password);
        } catch (const Poco::Exception&) {
            return std::nullopt;
        }
        // Checked after decoding, because an encoded "%0D%0A" becomes a line break only then. A
        // login with an empty user, such as ":pw@host:80", is refused too.
        if (user.empty() || HasControlCharacter(user) || HasControlCharacter(password))
            return std::nullopt;
        rest.erase(0, at + 1);
    }
    // Searching from the right keeps a bracketed IPv6 host whole: "[::1]:8080" splits into "[::1]"
    // and 8080. A colon at position 0 would mean an empty host.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    if (rest.find_first_of("/@") != std::string::npos) return std::nullopt;
    int32_t port = 0;
    const char* end = rest.data() + rest.size();
    // from_chars skips no spaces and reports overflow as an error. Comparing `last` with `end`
    // refuses trailing text, so "80a" does not pass as 80.
    const auto [last, error] = std::from_chars(rest.data() + colon + 1, end, port);
    if (error != std::errc() || last != end || port < 1 || port > 65535 || colon + 1 == rest.size())
        return std::nullopt;
    return ProxyAddress{rest.substr(0, colon), port, user, password};
}

std::string ProxySchemeError(const std::string& text, const std::string& where) {
    const auto separator = text.find("://");
    if (separator == std::string::npos) return {};
    const std::string scheme = text.substr(0, separator);
    // Text before "://" that is no scheme belongs to a login: never printed.
    const bool isScheme = !scheme.empty() &&
                          std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                          std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                              return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                          });
    if (!isScheme || Lower(scheme) == "http") return {};
    return "proxy scheme " + scheme + ":// in " + where +
           " is not supported (only http:// proxies are); nothing was sent to it";
}

std::string RedactedProxy(const std::string& text) { return common::RedactAddress(text); }

std::optional<std::string> ProcessEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string SchemeOf(const std::string& url) {
    const auto separator = url.find("://");
    return separator == std::string::npos ? std::string() : Lower(url.substr(0, separator));
}

std::string WithDefaultScheme(const std::string& url) {
    return url.find("://") == std::string::npos ? "http://" + url : url;
}

std::string HostOf(const std::string& url) {
    const auto separator = url.find("://");
    if (separator == std::string::npos) return {};
    std::string authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority.front() == '[')
        return Lower(authority.substr(1, authority.find(']') - 1));
    return Lower(authority.substr(0, authority.find(':')));
}

ProxyChoice ChooseProxy(const std::string& url, const std::optional<ProxyAddress>& commandLine,
                        const Environment& environment) {
    const std::string scheme = SchemeOf(url);
    const auto noProxy = FirstSet(environment, {"no_proxy", "NO_PROXY"});
    const std::string noProxyList = noProxy ? noProxy->second : std::string();
    // Used only to silence the FTP note below; for other schemes the list itself is handed on.
    const bool excluded =
        noProxy && downloader::BypassesProxy(common::FromUtf8(noProxyList), HostOf(url));
    // Each way out of this branch leaves the proxy empty; they differ only in the note.
    if (scheme == "ftp") {
        if (commandLine) return {std::nullopt, "FTP goes direct: --proxy serves HTTP only", {}, {}};
        const auto variable =
            FirstSet(environment, {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY"});
        if (variable && !excluded)
            return {std::nullopt, "FTP goes direct: " + variable->first + " is not used", {}, {}};
        return {};
    }
    // The command line outranks the proxy variables, yet the no_proxy list still travels with it.
    if (commandLine) return {commandLine, {}, {}, noProxyList};
    // Upper-case HTTP_PROXY is left alone, as curl leaves it.
    const auto variable =
        scheme == "https"
            ? FirstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            : FirstSet(environment, {"http_proxy", "all_proxy", "ALL_PROXY"});
    // The engine decides for each host (redirect targets too) whether the
    // proxy is used, so it gets the proxy even when no_proxy names this one.
    if (!variable) return {};
    if (std::string error = ProxySchemeError(variable->second, variable->first); !error.empty())
        return {std::nullopt, {}, error, {}};
    const auto proxy = ParseProxy(variable->second);
    if (!proxy)
        return {
            std::nullopt,
            {},
            "bad proxy in " + variable->first +
                ", expected [http://][USER:PASSWORD@]HOST:PORT: " + RedactedProxy(variable->second),
            {}};
    return {proxy, {}, {}, noProxyList};
}

}  // namespace tessaryget

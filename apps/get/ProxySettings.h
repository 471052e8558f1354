// Which HTTP proxy a download goes through: --proxy, or the proxy
// environment variables as curl reads them (http_proxy, https_proxy,
// ftp_proxy, all_proxy, no_proxy; upper case too except HTTP_PROXY, which a
// CGI program's environment fills from a request's "Proxy:" header).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tessaryget {

struct ProxyAddress {
    std::string host;
    int32_t port = 0;
    std::string user;  ///< sent as Basic "Proxy-Authorization" when not empty
    std::string password;
};

/// "[http://][USER[:PASSWORD]@]HOST:PORT[/]", the login percent-decoded;
/// nullopt for anything else (control characters in the login too).
std::optional<ProxyAddress> ParseProxy(const std::string& text);

/// The error for a proxy setting that names a scheme other than http://
/// ("socks5://", "https://"), naming the scheme and `where` it was given but
/// never the login; empty for http:// or no scheme. Such a proxy is not
/// used: it would get plain requests and the login in clear text.
std::string ProxySchemeError(const std::string& text, const std::string& where);

/// A proxy setting fit to print: any login replaced by "***".
std::string RedactedProxy(const std::string& text);

/// The value of an environment variable, nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string&)>;
/// The process's own environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

struct ProxyChoice {
    std::optional<ProxyAddress> proxy;  ///< none: connect directly
    std::string note;                   ///< said on standard error when not empty
    std::string error;                  ///< a proxy variable that cannot be used
    std::string noProxy;                ///< no_proxy (or NO_PROXY): hosts reached directly
};

/// The proxy for `url`: `commandLine` when given, else the variable for the
/// address's scheme, with the no_proxy list: the engine applies that list to
/// each host it contacts, the address's own and those redirects name, so the
/// proxy comes along even when the list names this host. FTP never goes
/// through the (HTTP) proxy; the note says so when one was asked for.
ProxyChoice ChooseProxy(const std::string& url, const std::optional<ProxyAddress>& commandLine,
                        const Environment& environment);

/// The scheme of `url` in lower case ("http"), empty when it has none.
std::string SchemeOf(const std::string& url);
/// `url` with "http://" before it when it names no scheme ("example.org/f"),
/// as curl and wget take it.
std::string WithDefaultScheme(const std::string& url);
/// The host of `url` without user-info and port.
std::string HostOf(const std::string& url);

}  // namespace tessaryget

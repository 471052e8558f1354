// How the probe and the workers set up an HTTP(S) connection and its
// request from the task's configuration: session kind, time-out, proxy with
// its login and exceptions, the request target, credentials and the form body.
#pragma once

#include <memory>
#include <string>

namespace Poco {
class Exception;
class URI;
namespace Net {
class HTMLForm;
class HTTPClientSession;
class HTTPRequest;
}  // namespace Net
}  // namespace Poco

namespace downloader {

class CConfig;

/// Whether `host` is reached without the proxy: `noProxy` is a comma-separated
/// list of names ("*" for every host); a name matches the host itself and,
/// with or without a leading dot, every host below it. Case-insensitive.
bool BypassesProxy(const std::wstring& noProxy, const std::string& host);

/// A new, unconnected session for the address's scheme ("https": TLS with
/// the configured trust; otherwise plain TCP), with the configured time-out
/// for connect and receive, and the configured proxy and its Basic login
/// unless `NoProxy` names the host; one that keeps its connection when the
/// configuration reuses connections. A failed connect to the proxy throws
/// CProxyUnreachable. Throws Poco::Net::SSLContextException when the CA
/// bundle cannot be read.
std::unique_ptr<Poco::Net::HTTPClientSession> NewHttpSession(const Poco::URI& uri,
                                                             const CConfig& config);

/// What a connection NewHttpSession makes for this address and configuration
/// depends on, as one text: scheme, host, port, time-out, the proxy in use
/// with its login, and for TLS the trust (CA bundle, verification). Idle
/// connections are shared only between equal keys.
std::string ConnectionKeyOf(const Poco::URI& uri, const CConfig& config);

/// A request of `method` for `address` with its request target (see
/// RequestTargetOf), version HTTP/1.1, and Basic "Authorization" from the
/// address's user-info when it carries one. Throws Poco::SyntaxException for
/// an address with a control character.
std::unique_ptr<Poco::Net::HTTPRequest> NewHttpRequest(const std::string& address,
                                                       const std::string& method);

/// Prepares `request` to carry `body` as an "application/x-www-form-urlencoded"
/// form and returns the form, which writes the body once the headers are sent.
std::unique_ptr<Poco::Net::HTMLForm> PrepareForm(Poco::Net::HTTPRequest& request,
                                                 const std::wstring& body);

/// The text an error built from `failure` carries: its message, or its
/// kind ("Connection refused") when the message is empty.
std::string FailureText(const Poco::Exception& failure);

}  // namespace downloader

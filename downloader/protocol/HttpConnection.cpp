/*
 * Turns an address and the task's configuration into a session ready to connect, the key under
 * which its connection may be shared, and the request to send on it. NewHttpSession and
 * ConnectionKeyOf both ask ProxyHostFor whether a proxy applies, so the key names a proxy exactly
 * when the session uses one. The two must change together: a setting that shapes the connection
 * but is absent from the key would let a connection made under other settings be reused.
 * PrepareForm has to run before the headers go out, because it changes them.
 */
#include "downloader/protocol/HttpConnection.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/AddressCredentials.h"
#include "downloader/protocol/HttpAddress.h"
#include "downloader/protocol/HttpClientSession.h"
#include "downloader/protocol/TlsClient.h"

namespace downloader {
namespace {

// `host` must already be in lower case, as BypassesProxy passes it; only the list's name is folded
// here. The check for a dot keeps matches to whole labels: with the name "example.com", the host
// "a.example.com" has a dot just before the suffix and matches, while "badexample.com" has a "d"
// there and does not.
bool NamesHost(std::string name, const std::string& host) {
    name = Poco::toLower(Poco::trim(name));
    if (name == "*") return true;
    if (!name.empty() && name.front() == '.') name.erase(0, 1);
    // A blank entry, as in "a,,b" or an empty list, names no host.
    if (name.empty()) return false;
    return host == name || (host.size() > name.size() &&
                            host.compare(host.size() - name.size(), name.size(), name) == 0 &&
                            host[host.size() - name.size() - 1] == '.');
}

// The proxy the address is reached through; empty when none.
std::string ProxyHostFor(const Poco::URI& uri, const CConfig& config) {
    const std::wstring proxyHost = config.GetProxyHost();
    // A proxy counts only with both a host and a port, so port 0 switches it off even when a host
    // is set.
    if (proxyHost.empty() || config.GetProxyPort() == 0 ||
        BypassesProxy(config.GetNoProxy(), uri.getHost())) {
        return {};
    }
    return common::ToUtf8(proxyHost);
}

}  // namespace

bool BypassesProxy(const std::wstring& noProxy, const std::string& host) {
    const std::string list = common::ToUtf8(noProxy);
    const std::string lowerHost = Poco::toLower(host);
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        // For the last name `comma` is npos, and substr cuts the huge count at the end of the
        // list. After a trailing comma `start` equals the list's size, which substr still accepts
        // and answers with an empty name.
        if (NamesHost(list.substr(start, comma - start), lowerHost)) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

std::unique_ptr<Poco::Net::HTTPClientSession> NewHttpSession(const Poco::URI& uri,
                                                             const CConfig& config) {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https") {
        auto secure = std::make_unique<CHttpsCustomClientSession>(
            uri.getHost(), uri.getPort(),
            CTlsClient::For(common::ToUtf8(config.GetCaFile()), config.GetTlsInsecure()));
        // Set while the concrete type is at hand: the base class pointer that is returned does not
        // offer this limit.
        secure->SetAnswerHeadLimit(config.GetAnswerHeadTimeout());
        session = std::move(secure);
    } else {
        auto plain = std::make_unique<CHttpCustomClientSession>(uri.getHost(), uri.getPort());
        plain->SetAnswerHeadLimit(config.GetAnswerHeadTimeout());
        session = std::move(plain);
    }
    // The cast comes before the product so that it is computed in 64 bits: 3,000,000 ms make
    // 3,000,000,000 microseconds, more than a signed 32-bit number holds.
    session->setTimeout(
        Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(config.GetConnectTimeout()) *
                       Poco::Timespan::MILLISECONDS));
    if (const std::string proxyHost = ProxyHostFor(uri, config); !proxyHost.empty()) {
        Poco::Net::HTTPClientSession::ProxyConfig proxy;
        proxy.host = proxyHost;
        proxy.port = static_cast<Poco::UInt16>(config.GetProxyPort());
        // The library sends a login as Basic "Proxy-Authorization" on every
        // request to the proxy, CONNECT included, and an empty one ("Og==")
        // unless told there is none.
        proxy.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;
        if (!config.GetProxyUser().empty()) {
            proxy.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC;
            proxy.username = common::ToUtf8(config.GetProxyUser());
            proxy.password = common::ToUtf8(config.GetProxyPassword());
        }
        session->setProxyConfig(proxy);
    }
    if (config.GetReuseConnections()) KeptAliveSessionOf(*session)->KeepConnection();
    return session;
}

std::string ConnectionKeyOf(const Poco::URI& uri, const CConfig& config) {
    // Fields joined by a byte no address or setting holds.
    constexpr char kSeparator = '\n';
    // The host is lower-cased so that spellings differing only in case share connections. The
    // scheme comes first and decides with the proxy how many fields follow, so keys of different
    // shape cannot be equal.
    std::string key = uri.getScheme() + kSeparator + Poco::toLower(uri.getHost()) + kSeparator +
                      std::to_string(uri.getPort()) + kSeparator +
                      std::to_string(config.GetConnectTimeout()) + kSeparator +
                      std::to_string(config.GetAnswerHeadTimeout());
    // With the login in the key, a connection set up for one proxy user is not handed to a request
    // configured for another.
    if (const std::string proxyHost = ProxyHostFor(uri, config); !proxyHost.empty()) {
        key += kSeparator + proxyHost + kSeparator + std::to_string(config.GetProxyPort()) +
               kSeparator + common::ToUtf8(config.GetProxyUser()) + kSeparator +
               common::ToUtf8(config.GetProxyPassword());
    }
    // Trust settings matter to TLS alone; leaving them out for plain connections lets tasks that
    // differ only in these share them.
    if (uri.getScheme() == "https") {
        key += kSeparator + common::ToUtf8(config.GetCaFile()) + kSeparator +
               (config.GetTlsInsecure() ? "insecure" : "verified");
    }
    return key;
}

std::unique_ptr<Poco::Net::HTTPRequest> NewHttpRequest(const std::string& address,
                                                       const std::string& method) {
    auto request = std::make_unique<Poco::Net::HTTPRequest>(method, RequestTargetOf(address),
                                                            Poco::Net::HTTPMessage::HTTP_1_1);
    SetBasicAuthorization(*request, address);
    return request;
}

std::unique_ptr<Poco::Net::HTMLForm> PrepareForm(Poco::Net::HTTPRequest& request,
                                                 const std::wstring& body) {
    const std::string text = common::ToUtf8(body);
    request.setContentType(Poco::Net::HTMLForm::ENCODING_URL);
    request.setKeepAlive(true);
    request.setContentLength64(static_cast<Poco::Int64>(text.size()));
    // Read from the body alone: the address's query stays in the request target.
    auto form = std::make_unique<Poco::Net::HTMLForm>(Poco::Net::HTMLForm::ENCODING_URL);
    // The text is split into names and values here and encoded again when the form is written, so
    // the bytes sent may be escaped differently from `body`.
    form->read(text);
    // For a POST this sets the content length from the form as it will be written, which is the
    // length that has to match the bytes on the wire.
    form->prepareSubmit(request);
    return form;
}

std::string FailureText(const Poco::Exception& failure) {
    return failure.message().empty() ? failure.name() : failure.message();
}

}  // namespace downloader

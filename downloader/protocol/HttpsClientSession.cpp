/*
 * Opens a TLS connection to one host, directly or through a proxy's CONNECT tunnel, and accepts it
 * only after the certificate names that host, unless verification is off. Both routes leave a
 * secure socket in this session, so the checks after them are shared. The host and port form the
 * key under which `tls_` finds a session at construction and receives a newer one from
 * KeepTlsSession.
 */
#include "downloader/protocol/HttpsClientSession.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <utility>

#include "common/Log.h"

namespace downloader {

// The base is initialised before `tls_`, so `tls` is still filled when its context is read; the
// move comes last.
CHttpsClientSession::CHttpsClientSession(const std::string& host, Poco::UInt16 port,
                                         std::shared_ptr<CTlsClient> tls)
    : HTTPSClientSession(host, port, tls->Context(),
                         tls->SessionFor(host + ":" + std::to_string(port))),
      tls_(std::move(tls)) {}

POCO_IMPLEMENT_EXCEPTION(CProxyLoginRefused, Poco::Net::HTTPException,
                         "the proxy refused the login")

void CHttpsClientSession::connect(const Poco::Net::SocketAddress& address) {
    try {
        if (getProxyHost().empty() || bypassProxy())
            HTTPSClientSession::connect(address);
        else
            ConnectThroughTunnel();
    } catch (const Poco::Net::SSLException& failure) {
        CTlsClient::RethrowHandshakeFailure(failure);
    }
    Poco::Net::SecureStreamSocket secure(socket());
    // The level is tested first, so the socket is asked about resumption only when the line would
    // be logged.
    if (common::LogEnabled(common::kLogDebug) && secure.sessionWasReused()) {
        common::Log(common::kLogDebug, "TLS session resumed with " + ServerKey());
    }
    if (!tls_->Insecure()) CTlsClient::CheckHostName(secure.peerCertificate(), getHost());
}

void CHttpsClientSession::ConnectThroughTunnel() {
    // The same CONNECT the library sends, whose failure would name only the
    // proxy's reason phrase.
    Poco::Net::HTTPClientSession proxy(getProxyHost(), getProxyPort(),
                                       Poco::Net::HTTPClientSession::ProxyConfig());
    // This separate session knows nothing of ours, so our timeout is passed on to bound the wait
    // for the proxy.
    proxy.setTimeout(getTimeout());
    const std::string target = getHost() + ":" + std::to_string(getPort());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Proxy-Connection", "keep-alive");
    request.set("Host", getHost());
    proxyAuthenticateImpl(request, getProxyConfig());
    proxy.setKeepAlive(true);
    proxy.sendRequest(request);
    Poco::Net::HTTPResponse answer;
    proxy.receiveResponse(answer);
    const std::string proxyName = getProxyHost() + ":" + std::to_string(getProxyPort());
    if (answer.getStatus() == Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED)
        throw CProxyLoginRefused(proxyName);
    if (answer.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        throw Poco::Net::HTTPException("Cannot establish proxy connection", answer.getReason());
    // The proxy's plain connection is taken out of the local session, and the TLS handshake with
    // the target runs inside it.
    attachSocket(Poco::Net::SecureStreamSocket::attach(proxy.detachSocket(), getHost(),
                                                       tls_->Context(), sslSession()));
}

void CHttpsClientSession::KeepTlsSession() {
    try {
        tls_->KeepSession(ServerKey(), Poco::Net::SecureStreamSocket(socket()).currentSession());
    } catch (const Poco::Exception&) {
        // A connection already gone has no session to keep.
    }
}

// Must spell the key as the constructor does, such as "example.org:443", or a kept session is
// never found again.
std::string CHttpsClientSession::ServerKey() const {
    return getHost() + ":" + std::to_string(getPort());
}

}  // namespace downloader

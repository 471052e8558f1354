// The library's HTTPS client session with the checks this engine wants:
// the certificate must name the host, and TLS sessions are resumed across
// connections to one server.
#pragma once

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>

#include <memory>
#include <string>

#include "downloader/protocol/TlsClient.h"

namespace downloader {

/// Thrown when the proxy answers the tunnel's CONNECT with 407: it refused
/// the login (or wants one). The message names the proxy.
POCO_DECLARE_EXCEPTION(, CProxyLoginRefused, Poco::Net::HTTPException)

/// An HTTPS session to one host through `tls`'s context. Through a proxy it
/// opens a CONNECT tunnel first (the library's way).
class CHttpsClientSession : public Poco::Net::HTTPSClientSession {
public:
    /// Resumes the TLS session `tls` kept for this host and port, if any.
    CHttpsClientSession(const std::string& host, Poco::UInt16 port,
                        std::shared_ptr<CTlsClient> tls);

    /// Keeps the connection's TLS session for the next connection to this
    /// server. Call it once the response head is read: a TLS 1.3 server
    /// sends its session ticket after the handshake.
    void KeepTlsSession();

protected:
    /// Connects and completes the handshake, then checks the certificate's
    /// names unless verification is off. Throws CCertificateRejected with
    /// the reason when the certificate is refused, Poco::Net::NetException
    /// (and Poco::Net::SSLException) for other failures.
    void connect(const Poco::Net::SocketAddress& address) override;

private:
    std::string ServerKey() const;
    /// The library's tunnel, with the proxy's status kept: a refused login
    /// (CProxyLoginRefused) is told from other refusals (HTTPException).
    void ConnectThroughTunnel();

    std::shared_ptr<CTlsClient> tls_;
};

}  // namespace downloader

#include "downloader/probe/HttpsClientSession.h"

#include <Poco/Net/SecureStreamSocket.h>

#include <utility>

#include "common/Log.h"

namespace downloader {

CHttpsClientSession::CHttpsClientSession(const std::string& host, Poco::UInt16 port,
                                         std::shared_ptr<CTlsClient> tls)
    : HTTPSClientSession(host, port, tls->Context(),
                         tls->SessionFor(host + ":" + std::to_string(port))),
      tls_(std::move(tls)) {}

void CHttpsClientSession::connect(const Poco::Net::SocketAddress& address) {
    try {
        HTTPSClientSession::connect(address);
    } catch (const Poco::Net::SSLException& failure) {
        CTlsClient::RethrowHandshakeFailure(failure);
    }
    Poco::Net::SecureStreamSocket secure(socket());
    if (common::LogEnabled(common::kLogDebug) && secure.sessionWasReused()) {
        common::Log(common::kLogDebug, "TLS session resumed with " + ServerKey());
    }
    if (!tls_->Insecure()) CTlsClient::CheckHostName(secure.peerCertificate(), getHost());
}

void CHttpsClientSession::KeepTlsSession() {
    try {
        tls_->KeepSession(ServerKey(), Poco::Net::SecureStreamSocket(socket()).currentSession());
    } catch (const Poco::Exception&) {
        // A connection already gone has no session to keep.
    }
}

std::string CHttpsClientSession::ServerKey() const {
    return getHost() + ":" + std::to_string(getPort());
}

}  // namespace downloader

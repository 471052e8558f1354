// The TLS side of HTTPS connections: one client context per trust choice,
// the reason a certificate was refused, and the TLS sessions kept so that the
// next connection to a server resumes instead of a full handshake.
#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/Session.h>
#include <Poco/Net/X509Certificate.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace downloader {

/// Thrown when a server's certificate is refused; the message names the
/// reason ("certificate has expired", "certificate is not for host x").
POCO_DECLARE_EXCEPTION(, CCertificateRejected, Poco::Net::SSLException)

class CTlsClient {
public:
    /// The client for this CA bundle (empty: the system's store) and
    /// verification choice, shared by every connection of the process that
    /// makes the same choice. Throws Poco::Net::SSLContextException when the
    /// bundle cannot be read.
    static std::shared_ptr<CTlsClient> For(const std::string& caFile, bool insecure);

    CTlsClient(const std::string& caFile, bool insecure);
    CTlsClient(const CTlsClient&) = delete;
    CTlsClient& operator=(const CTlsClient&) = delete;

    /// The context every connection of this client uses.
    Poco::Net::Context::Ptr Context() const { return context_; }
    /// Whether certificates go unchecked.
    bool Insecure() const { return insecure_; }

    /// The TLS session last kept for `server` ("host:port"); null when none.
    Poco::Net::Session::Ptr SessionFor(const std::string& server) const;
    /// Keeps `session` for the next connection to `server`.
    void KeepSession(const std::string& server, Poco::Net::Session::Ptr session);

    /// Runs the handshake's failure through the reason the certificate check
    /// gave on this thread: throws CCertificateRejected with that reason when
    /// the check refused the certificate, else rethrows `failure`.
    [[noreturn]] static void RethrowHandshakeFailure(const Poco::Net::SSLException& failure);
    /// Throws CCertificateRejected unless the connection's certificate names
    /// `host` (a DNS name or an IP address, by the rules of RFC 6125).
    static void CheckHostName(const Poco::Net::X509Certificate& certificate,
                              const std::string& host);

private:
    Poco::Net::Context::Ptr context_;
    const bool insecure_;
    mutable std::mutex lock_;  // guards sessions_
    std::map<std::string, Poco::Net::Session::Ptr> sessions_;
};

}  // namespace downloader

/*
 * Supplies the TLS contexts for client connections and turns certificate refusals into
 * CCertificateRejected. For sets up the library once and then returns the shared client for a
 * trust choice. During a handshake the library's verification event stores its reason in a
 * thread-local string, which RethrowHandshakeFailure must collect on that same thread. The host
 * name is a separate check, to be made after the handshake, and each client's session map has its
 * own lock.
 */
#include "downloader/protocol/TlsClient.h"

#include <Poco/Delegate.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/X509Certificate.h>
#include <openssl/x509v3.h>

#include <tuple>
#include <utility>

namespace downloader {

POCO_IMPLEMENT_EXCEPTION(CCertificateRejected, Poco::Net::SSLException,
                         "Certificate verification failed")

namespace {

// The handshake runs on the thread that connects, and so does the library's
// verification event: the reason waits there for RethrowHandshakeFailure.
thread_local std::string verificationFailure;

class VerificationRecorder {
public:
    void OnError(const void*, Poco::Net::VerificationErrorArgs& args) {
        verificationFailure = args.errorMessage();
        // The error stays an error, so the handshake fails after the reason is recorded.
        args.setIgnoreError(false);
    }
};

void InitializeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::Net::initializeSSL();
        // Static, because the delegate keeps this address after the lambda has returned.
        static VerificationRecorder recorder;
        Poco::Net::SSLManager::instance().ClientVerificationError +=
            Poco::delegate(&recorder, &VerificationRecorder::OnError);
    });
}

Poco::Net::Context::Ptr MakeContext(const std::string& caFile, bool insecure) {
    Poco::Net::Context::Params params;
    params.verificationMode =
        insecure ? Poco::Net::Context::VERIFY_NONE : Poco::Net::Context::VERIFY_RELAXED;
    params.caLocation = caFile;
    // A given bundle replaces the default authorities instead of adding to them.
    params.loadDefaultCAs = caFile.empty();
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    context->enableSessionCache(true);
    // The library's own host check resolves the certificate's names through
    // DNS and fails with a generic error; CheckHostName runs after every
    // handshake instead.
    context->enableExtendedCertificateVerification(false);
    return context;
}

}  // namespace

std::shared_ptr<CTlsClient> CTlsClient::For(const std::string& caFile, bool insecure) {
    InitializeOnce();
    static std::mutex lock;
    static std::map<std::pair<std::string, bool>, std::shared_ptr<CTlsClient>> clients;
    const std::lock_guard<std::mutex> guard(lock);
    // The lookup inserts a null entry for a new pair. If making the client throws, that entry
    // stays null and the next call tries again.
    auto& client = clients[{caFile, insecure}];
    if (!client) client = std::make_shared<CTlsClient>(caFile, insecure);
    return client;
}

CTlsClient::CTlsClient(const std::string& caFile, bool insecure)
    : context_(MakeContext(caFile, insecure)), insecure_(insecure) {}

Poco::Net::Session::Ptr CTlsClient::SessionFor(const std::string& server) const {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = sessions_.find(server);
    return found == sessions_.end() ? nullptr : found->second;
}

void CTlsClient::KeepSession(const std::string& server, Poco::Net::Session::Ptr session) {
    // A null session must not displace one kept earlier.
    if (!session) return;
    const std::lock_guard<std::mutex> guard(lock_);
    sessions_[server] = std::move(session);
}

void CTlsClient::RethrowHandshakeFailure(const Poco::Net::SSLException& failure) {
    // Taking the reason also clears it, so a later failure on this thread is not blamed on an old
    // certificate.
    const std::string reason = std::exchange(verificationFailure, {});
    if (!reason.empty()) throw CCertificateRejected(reason);
    // Keeps the exception's real class, which a throw by the static type would cut down to
    // SSLException.
    failure.rethrow();
    throw failure;  // not reached: rethrow() throws
}

void CTlsClient::CheckHostName(const Poco::Net::X509Certificate& certificate,
                               const std::string& host) {
    // The library's own check resolves the certificate's names through DNS;
    // OpenSSL's compares names and addresses as RFC 6125 says.
    X509* x509 = const_cast<X509*>(certificate.certificate());
    Poco::Net::IPAddress address;
    const int matches = Poco::Net::IPAddress::tryParse(host, address)
                            ? X509_check_ip_asc(x509, host.c_str(), 0)
                            : X509_check_host(x509, host.data(), host.size(),
                                              X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    // OpenSSL returns 1 for a match, 0 for none and a negative number on errors, so a failed check
    // also refuses.
    if (matches != 1) throw CCertificateRejected("certificate is not for host " + host);
}

}  // namespace downloader

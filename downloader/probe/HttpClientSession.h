// The HTTP(S) client session of the probe and the workers: time-outs and
// no-delay on connect, a clear failure when the proxy cannot be reached, and
// a body stream framed by the engine's rules.
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/NetException.h>

#include <istream>
#include <memory>
#include <string>

#include "downloader/probe/HttpResponseBody.h"
#include "downloader/probe/HttpsClientSession.h"

namespace downloader {

/// Thrown when the connection to the configured proxy itself fails; the
/// message says "cannot reach the proxy" with its address and the reason.
POCO_DECLARE_EXCEPTION(, CProxyUnreachable, Poco::Net::NetException)

/// An HTTP client session for one request, over plain TCP (Base is the
/// library's HTTPClientSession) or TLS (Base is CHttpsClientSession). It
/// differs from the library's in two steps: connecting uses the session's
/// time-out for the connect and for every later receive, with TCP no-delay
/// on; and the body of a response is read until the server closes the
/// connection (chunk-decoded when the last transfer coding is chunked),
/// whatever "Content-Length" claims. The worker counts the bytes of its
/// segment itself, so a wrong length can neither cut a body short nor hang
/// on bytes that never come; where it does not know the length, the body
/// tells whether it reached the end the server announced.
template <class Base>
class CCustomClientSession : public Base, private IBodySource {
public:
    using Base::Base;
    ~CCustomClientSession() override;

    /// Sends the request headers (connecting first when needed) and returns
    /// the stream for a request body. Throws Poco::Net::NetException,
    /// CProxyUnreachable when the proxy cannot be reached.
    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override;
    /// Reads the status line and headers (skipping at most a few interim 1xx
    /// answers) into `response` and returns the body stream, a CResponseBody
    /// valid until the next call or the session's end. A body in a transfer
    /// coding other than chunked reads as empty and not whole. Throws
    /// Poco::Net::NetException (the socket is closed then).
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override;

    /// Interim answers ("100 Continue", "103 Early Hints") read before a
    /// final one; more end the exchange.
    static constexpr int kMaxInterimAnswers = 10;

protected:
    /// Connects with the session's time-out and sets the receive time-out and
    /// TCP no-delay; over TLS also completes and checks the handshake.
    void connect(const Poco::Net::SocketAddress& address) override;

private:
    int ReadBody(char* buffer, std::streamsize length) override;
    int GetBodyByte() override;
    void ConnectDirectly(const Poco::Net::SocketAddress& address);

    std::unique_ptr<CResponseBody> responseStream_;
    std::string method_;
};

using CHttpCustomClientSession = CCustomClientSession<Poco::Net::HTTPClientSession>;
using CHttpsCustomClientSession = CCustomClientSession<CHttpsClientSession>;

extern template class CCustomClientSession<Poco::Net::HTTPClientSession>;
extern template class CCustomClientSession<CHttpsClientSession>;

}  // namespace downloader

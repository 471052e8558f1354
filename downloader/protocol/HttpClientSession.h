// The HTTP(S) client session of the probe and the workers: time-outs and
// no-delay on connect, a clear failure when the proxy cannot be reached, a
// body stream framed by the engine's rules, and connections kept open for the
// next request when the engine reuses them.
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/NetException.h>

#include <istream>
#include <memory>
#include <string>

#include "downloader/protocol/HttpResponseBody.h"
#include "downloader/protocol/HttpsClientSession.h"

namespace downloader {

/// Thrown when the connection to the configured proxy itself fails; the
/// message says "cannot reach the proxy" with its address and the reason.
POCO_DECLARE_EXCEPTION(, CProxyUnreachable, Poco::Net::NetException)

/// Thrown when a kept connection that carried an earlier answer ends (closed
/// or reset) before any byte of the next answer: the server closed it between
/// requests, and the request may go again on a new connection. The socket is
/// closed then.
POCO_DECLARE_EXCEPTION(, CStaleConnection, Poco::Net::NetException)

/// The side of an engine session that keeps its connection for later requests.
class IKeptAliveSession {
public:
    /// From now on, bodies framed by "Content-Length" end at that length and
    /// the connection stays open after an answer; a failed write no longer
    /// connects again by itself. Call before the first request.
    virtual void KeepConnection() = 0;
    /// Whether the connection may carry the next request: the last answer's
    /// body was read exactly to its framed end (a chunked body's closing
    /// chunk is read here when all its data was), nothing arrived beyond it,
    /// no failure was met and the server did not announce a close ("Connection:
    /// close", or HTTP/1.0 without keep-alive). May read from the connection:
    /// call it while the connection can still be broken.
    virtual bool FinishExchange() = 0;

protected:
    ~IKeptAliveSession() = default;
};

/// The engine's own view of `session`; null for a session of another kind.
IKeptAliveSession* KeptAliveSessionOf(Poco::Net::HTTPClientSession& session);

/// An HTTP client session over plain TCP (Base is the library's
/// HTTPClientSession) or TLS (Base is CHttpsClientSession). It differs from
/// the library's in two steps: connecting uses the session's time-out for the
/// connect and for every later receive, with TCP no-delay on; and the body of
/// a response is read until the server closes the connection (chunk-decoded
/// when the last transfer coding is chunked), whatever "Content-Length"
/// claims. The worker counts the bytes of its segment itself, so a wrong
/// length can neither cut a body short nor hang on bytes that never come;
/// where it does not know the length, the body tells whether it reached the
/// end the server announced. A session told to KeepConnection frames bodies
/// by their length instead and carries one request after another.
template <class Base>
class CCustomClientSession : public Base, public IKeptAliveSession, private IBodySource {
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
    /// Poco::Net::NetException (the socket is closed then), CStaleConnection
    /// when a kept connection ended before the answer began,
    /// Poco::TimeoutException when the head outlasted SetAnswerHeadLimit.
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override;

    void KeepConnection() override;
    bool FinishExchange() override;

    /// Milliseconds the whole head of an answer (interim answers included)
    /// may take from the wait's start; past them receiveResponse throws
    /// Poco::TimeoutException. 0: no bound beyond the time-out of each read.
    void SetAnswerHeadLimit(int32_t milliseconds) { answerHeadLimitMs_ = milliseconds; }

    /// Interim answers ("100 Continue", "103 Early Hints") read before a
    /// final one; more end the exchange.
    static constexpr int kMaxInterimAnswers = 10;

protected:
    /// Connects with the session's time-out and sets the receive time-out and
    /// TCP no-delay; over TLS also completes and checks the handshake.
    void connect(const Poco::Net::SocketAddress& address) override;
    /// A kept connection writes without the library's quiet reconnect: a
    /// server that closed it shows in the answer's wait (CStaleConnection).
    int write(const char* buffer, std::streamsize length) override;

private:
    int ReadBody(char* buffer, std::streamsize length) override;
    int GetBodyByte() override;
    void ConnectDirectly(const Poco::Net::SocketAddress& address);
    /// Throws CStaleConnection when a kept connection that carried an answer
    /// ends before the first byte of the next one.
    void AwaitAnswerOnKeptConnection();

    std::unique_ptr<CResponseBody> responseStream_;
    std::string method_;
    bool keepConnection_ = false;
    int64_t answersCarried_ = 0;   // final answers read on the current connection
    bool closeAnnounced_ = false;  // the last answer said the server closes
    int32_t answerHeadLimitMs_ = 0;
};

using CHttpCustomClientSession = CCustomClientSession<Poco::Net::HTTPClientSession>;
using CHttpsCustomClientSession = CCustomClientSession<CHttpsClientSession>;

extern template class CCustomClientSession<Poco::Net::HTTPClientSession>;
extern template class CCustomClientSession<CHttpsClientSession>;

}  // namespace downloader

// The HTTP client session of the download workers: time-outs and no-delay on
// connect, and a body stream that reads until the server closes.
#pragma once

#include <Poco/Net/HTTPClientSession.h>

#include <cstdint>
#include <istream>
#include <memory>

#include "downloader/probe/HttpsClientSession.h"

namespace downloader {

/// Where a response body's bytes come from: the session's buffered reads of
/// its socket (plain or TLS).
class IBodySource {
public:
    /// Up to `length` bytes into `buffer`; 0 at the end of the connection.
    virtual int ReadBody(char* buffer, std::streamsize length) = 0;
    /// One byte, or the end-of-file value at the end of the connection.
    virtual int GetBodyByte() = 0;

protected:
    ~IBodySource() = default;
};

/// A response body, read until the server closes the connection or
/// chunk-decoded, that remembers whether it reached the end the server
/// announced.
class CResponseBody : public std::istream {
public:
    enum class Framing { kEmpty, kUntilClose, kChunked };

    /// `announced` is the "Content-Length", -1 when there is none.
    CResponseBody(IBodySource& source, Framing framing, int64_t announced);
    ~CResponseBody() override;

    /// False when the body ended before its announced end: a chunked body
    /// without its last chunk, or fewer bytes than its "Content-Length".
    /// True for a body that runs until the server closes.
    bool IsWhole() const;

private:
    class CBuffer;
    std::unique_ptr<CBuffer> buffer_;
};

/// An HTTP client session for one request, over plain TCP (Base is the
/// library's HTTPClientSession) or TLS (Base is CHttpsClientSession). It
/// differs from the library's in two steps: connecting uses the session's
/// time-out for the connect and for every later receive, with TCP no-delay
/// on; and the body of a response is read until the server closes the
/// connection (chunk-decoded when the server says so), whatever
/// "Content-Length" claims. The worker counts the bytes of its segment
/// itself, so a wrong length can neither cut a body short nor hang on bytes
/// that never come; where it does not know the length, the body tells
/// whether it reached the end the server announced.
template <class Base>
class CCustomClientSession : public Base, private IBodySource {
public:
    using Base::Base;
    ~CCustomClientSession() override;

    /// Sends the request headers (connecting first when needed) and returns
    /// the stream for a request body. Throws Poco::Net::NetException.
    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override;
    /// Reads the status line and headers (skipping "100 Continue") into
    /// `response` and returns the body stream, a CResponseBody valid until the
    /// next call or the session's end. Throws Poco::Net::NetException (the
    /// socket is closed then).
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override;

protected:
    /// Connects with the session's time-out and sets the receive time-out and
    /// TCP no-delay; over TLS also completes and checks the handshake.
    void connect(const Poco::Net::SocketAddress& address) override;

private:
    int ReadBody(char* buffer, std::streamsize length) override;
    int GetBodyByte() override;

    std::unique_ptr<CResponseBody> responseStream_;
    bool expectResponseBody_ = true;
};

using CHttpCustomClientSession = CCustomClientSession<Poco::Net::HTTPClientSession>;
using CHttpsCustomClientSession = CCustomClientSession<CHttpsClientSession>;

extern template class CCustomClientSession<Poco::Net::HTTPClientSession>;
extern template class CCustomClientSession<CHttpsClientSession>;

}  // namespace downloader

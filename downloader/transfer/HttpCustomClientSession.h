// The HTTP client session of the download workers: time-outs and no-delay on
// connect, and a body stream that reads until the server closes.
#pragma once

#include <Poco/Net/HTTPClientSession.h>

#include <istream>
#include <memory>

#include "downloader/probe/HttpsClientSession.h"

namespace downloader {

/// An HTTP client session for one request, over plain TCP (Base is the
/// library's HTTPClientSession) or TLS (Base is CHttpsClientSession). It
/// differs from the library's in two steps: connecting uses the session's
/// time-out for the connect and for every later receive, with TCP no-delay
/// on; and the body of a response is read until the server closes the
/// connection (chunk-decoded when the server says so), whatever
/// "Content-Length" claims. The worker counts the bytes of its segment
/// itself, so a wrong length can neither cut a body short nor hang on bytes
/// that never come.
template <class Base>
class CCustomClientSession : public Base {
public:
    using Base::Base;
    ~CCustomClientSession() override;

    /// Sends the request headers (connecting first when needed) and returns
    /// the stream for a request body. Throws Poco::Net::NetException.
    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override;
    /// Reads the status line and headers (skipping "100 Continue") into
    /// `response` and returns the body stream, valid until the next call or
    /// the session's end. Throws Poco::Net::NetException (the socket is closed then).
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override;

protected:
    /// Connects with the session's time-out and sets the receive time-out and
    /// TCP no-delay; over TLS also completes and checks the handshake.
    void connect(const Poco::Net::SocketAddress& address) override;

private:
    std::unique_ptr<std::istream> responseStream_;
    bool expectResponseBody_ = true;
};

using CHttpCustomClientSession = CCustomClientSession<Poco::Net::HTTPClientSession>;
using CHttpsCustomClientSession = CCustomClientSession<CHttpsClientSession>;

extern template class CCustomClientSession<Poco::Net::HTTPClientSession>;
extern template class CCustomClientSession<CHttpsClientSession>;

}  // namespace downloader

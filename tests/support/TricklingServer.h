// An HTTP server on 127.0.0.1 that never finishes: after each request it
// sends a fixed beginning at once, then one byte of filler at a time with a
// pause between, until the client goes away or the server stops. With no
// beginning the answer's head itself never ends; with a whole head as the
// beginning the body crawls. Either passes every receive time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/TcpListener.h"

namespace testsupport {

class TricklingServer {
public:
    /// `beginning` goes out at once; then `filler` one byte each `pause`.
    TricklingServer(std::string beginning, char filler, std::chrono::milliseconds pause);

    std::uint16_t Port() const { return listener_.Port(); }
    /// "http://127.0.0.1:PORT/path".
    std::string Url(const std::string& path) const;
    /// Connections accepted so far.
    int ConnectionCount() const { return listener_.ConnectionCount(); }

    /// A head that begins "HTTP/1.1 200 OK" and then grows one header byte
    /// at a time, never ending.
    static std::string EndlessHead() { return "HTTP/1.1 200 OK\r\nX-Slow: "; }
    /// A whole head announcing `length` body bytes, after which the body crawls.
    static std::string HeadOfLength(std::uint64_t length);

private:
    void Serve(Poco::Net::StreamSocket& socket);

    const std::string beginning_;
    const char filler_;
    const std::chrono::milliseconds pause_;
    TcpListener listener_;  // last: its threads use the members above
};

}  // namespace testsupport

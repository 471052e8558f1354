// An HTTP proxy on 127.0.0.1 that only tunnels: "CONNECT host:port" opens a
// TCP connection to 127.0.0.1:port (whatever the host) and relays bytes both
// ways, as a proxy does for HTTPS.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/TcpListener.h"

namespace testsupport {

class ConnectProxy {
public:
    /// Starts listening on an ephemeral port.
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t Port() const { return listener_.Port(); }
    /// The request line of every connection so far ("CONNECT h:443 HTTP/1.1").
    std::vector<std::string> RequestLines() const;
    /// The whole request head (request line and header lines) of every connection so far.
    std::vector<std::string> RequestHeads() const;

private:
    void Serve(Poco::Net::StreamSocket& client);

    mutable std::mutex mutex_;  // guards requestLines_ and requestHeads_
    std::vector<std::string> requestLines_;
    std::vector<std::string> requestHeads_;
    TcpListener listener_;  // last: its threads use the members above
};

}  // namespace testsupport

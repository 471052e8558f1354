// A raw HTTP client for the server tests: sends a request text and reads
// until the server closes, so cut-off and lying bodies show as they are.
#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <string>

namespace testsupport {

/// What came back: the head and the body as received.
struct RawResponse {
    std::string head;  ///< status line and headers, without the blank line
    std::string body;  ///< every byte after the blank line until the close
};

/// Sends `request` verbatim to 127.0.0.1:`port` and reads until the close.
inline RawResponse Exchange(std::uint16_t port, const std::string& request) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string all;
    char buffer[8192];
    int n;
    while ((n = socket.receiveBytes(buffer, sizeof(buffer))) > 0) all.append(buffer, n);
    const auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return {all, {}};
    return {all.substr(0, end), all.substr(end + 4)};
}

/// A GET of `path` with "Connection: close" and the extra header lines.
inline RawResponse Get(std::uint16_t port, const std::string& path,
                       const std::string& extraHeaders = {}) {
    return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                              "Connection: close\r\n\r\n");
}

}  // namespace testsupport

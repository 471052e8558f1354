/*
 * Accepts connections through a TcpListener and handles each in Serve, which reads the request
 * head, records it, connects to the local port it names and then copies bytes until one side ends.
 * The recorded lines and heads are shared between the serving threads and the test, so they are
 * touched under the mutex.
 */
#include "tests/support/ConnectProxy.h"

#include <Poco/Net/SocketAddress.h>

namespace testsupport {

ConnectProxy::ConnectProxy()
    : listener_(0, [this](Poco::Net::StreamSocket& client, int) { Serve(client); }) {}

ConnectProxy::~ConnectProxy() { listener_.Stop(); }

// Returns a copy made under the lock, so a test may look while connections are still being served.
std::vector<std::string> ConnectProxy::RequestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestLines_;
}

std::vector<std::string> ConnectProxy::RequestHeads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestHeads_;
}

void ConnectProxy::Serve(Poco::Net::StreamSocket& client) {
    std::string head;
    char byte = 0;
    // Reads one byte at a time so as not to swallow tunnel data that follows the head. The size
    // limit ends a head that has no blank line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        if (client.receiveBytes(&byte, 1) != 1) return;
        head += byte;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the method is checked, so refused requests are listed too.
        requestLines_.push_back(line);
        requestHeads_.push_back(head);
    }
    const auto colon = line.rfind(':');
    // The last colon is taken because an IPv6 host has colons of its own. In "CONNECT h:443
    // HTTP/1.1" the colon is at 9 and the blank at 13, so four characters, "443 ", go to stoi,
    // which stops at the blank.
    const auto blank = line.find(' ', colon == std::string::npos ? 0 : colon);
    if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos ||
        blank == std::string::npos) {
        const std::string refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
        client.sendBytes(refusal.data(), static_cast<int>(refusal.size()));
        return;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1, blank - colon)));
    Poco::Net::StreamSocket server(Poco::Net::SocketAddress("127.0.0.1", port));
    const TcpListener::Tracked tracked(listener_, server);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    client.sendBytes(established.data(), static_cast<int>(established.size()));

    char buffer[16384];
    for (;;) {
        // Built anew for each round, because select leaves just the ready sockets in the lists.
        Poco::Net::Socket::SocketList readable{client, server}, writable, failed;
        // Thirty seconds without data from either side end the tunnel.
        if (Poco::Net::Socket::select(readable, writable, failed, Poco::Timespan(30, 0)) == 0)
            return;
        for (auto& from : readable) {
            Poco::Net::StreamSocket source(from);
            Poco::Net::StreamSocket target = source == client ? server : client;
            const int n = source.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) return;
            target.sendBytes(buffer, n);
        }
    }
}

}  // namespace testsupport

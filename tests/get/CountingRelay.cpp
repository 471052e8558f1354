#include "CountingRelay.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <poll.h>
#include <sys/socket.h>

namespace gettest {
namespace {

// Bounds each wait, so the loops look at stopping_ again even when no traffic arrives.
constexpr int kPollMs = 50;

/// Sends all bytes; false when the peer is gone.
bool SendAll(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end
        // the whole test process.
        const ssize_t sent = ::send(descriptor, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

CountingRelay::CountingRelay(std::uint16_t serverPort)
    : serverPort_(serverPort), listener_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

CountingRelay::~CountingRelay() {
    stopping_ = true;
    // The accept thread goes first: once it has ended, no new relay thread can be added to
    // threads_.
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    // Joined without the lock, because a relay thread may still need mutex_ in Record to finish.
    for (auto& thread : threads) thread.join();
}

std::string CountingRelay::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.address().port()) +
           (path.rfind('/', 0) == 0 ? path : "/" + path);
}

std::vector<RelayedConnection> CountingRelay::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void CountingRelay::AcceptLoop() {
    while (!stopping_) {
        if (!listener_.poll(Poco::Timespan(kPollMs * 1000), Poco::Net::Socket::SELECT_READ))
            continue;
        Poco::Net::StreamSocket client = listener_.acceptConnection();
        // Held across both appends, so the index taken below belongs to this connection's entry.
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back();
        threads_.emplace_back(
            [this, client, index = connections_.size() - 1] { Relay(client, index); });
    }
}

void CountingRelay::Relay(Poco::Net::StreamSocket client, std::size_t index) {
    Poco::Net::StreamSocket server;
    try {
        server.connect(Poco::Net::SocketAddress("127.0.0.1", serverPort_));
    } catch (const Poco::Exception&) {
        // The entry stays in connections_ with an empty head and zero bytes.
        return;
    }
    const int clientFd = client.impl()->sockfd();
    const int serverFd = server.impl()->sockfd();
    std::string requestHead, responseHead;
    bool requestDone = false, responseDone = false;
    char buffer[16384];
    while (!stopping_) {
        pollfd fds[2] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}};
        if (::poll(fds, 2, kPollMs) <= 0) continue;
        bool open = true;
        for (int side = 0; side < 2 && open; ++side) {
            if (fds[side].revents == 0) continue;
            const ssize_t got = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
            // End of stream or an error on either side ends both directions.
            if (got <= 0) {
                open = false;
                break;
            }
            const bool fromServer = side == 1;
            Record(index, buffer, static_cast<std::size_t>(got), fromServer,
                   fromServer ? responseHead : requestHead,
                   fromServer ? responseDone : requestDone);
            // A dead client still counts: what the server sent was sent.
            open = SendAll(fromServer ? clientFd : serverFd, buffer, static_cast<std::size_t>(got));
        }
        if (!open) break;
    }
}

void CountingRelay::Record(std::size_t index, const char* data, std::size_t size, bool fromServer,
                           std::string& head, bool& headDone) {
    std::size_t body = size;
    if (!headDone) {
        // Searching the accumulated head finds a blank line split across reads. With 90 bytes
        // held, 50 arriving and the head ending at 100, body is 50 - (100 - 90) = 40.
        const std::size_t before = head.size();
        head.append(data, size);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) return;
        headDone = true;
        head.resize(end + 4);
        body = size - (head.size() - before);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (fromServer) {
        connections_[index].bodyBytes += body;
    } else if (connections_[index].requestHead.empty()) {
        connections_[index].requestHead = head;
    }
}

}  // namespace gettest

#include "tests/support/TcpListener.h"

#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <sys/socket.h>

#include <exception>

namespace testsupport {

namespace {

// Ends blocked calls on the socket in other threads without closing its
// descriptor, which stays owned by the thread that uses it.
void ShutDown(const Poco::Net::Socket& socket) { ::shutdown(socket.impl()->sockfd(), SHUT_RDWR); }

}  // namespace

TcpListener::Tracked::Tracked(TcpListener& listener, const Poco::Net::Socket& socket)
    : listener_(listener), id_(listener.Add(socket)) {}

TcpListener::Tracked::~Tracked() { listener_.Remove(id_); }

TcpListener::TcpListener(std::uint16_t port, Handler handler, Poco::Net::Context::Ptr tls)
    : handler_(std::move(handler)) {
    if (tls) server_ = Poco::Net::SecureServerSocket(tls);
    server_.bind(Poco::Net::SocketAddress("127.0.0.1", port), true);
    server_.listen(128);
    port_ = server_.address().port();
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TcpListener::~TcpListener() { Stop(); }

void TcpListener::AcceptLoop() {
    while (!stopping_.Raised()) {
        // The connection owns its socket and only its thread touches it after
        // the start, so the descriptor is closed exactly when the handler ends.
        auto connection = std::make_unique<Connection>();
        try {
            connection->socket = server_.acceptConnection();
        } catch (const std::exception&) {
            if (stopping_.Raised()) return;
            continue;  // a connection reset before accept; keep serving
        }
        const int number = ++accepted_;
        JoinFinished();
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_.Raised()) return;
        Connection* raw = connection.get();
        const int id = ++nextId_;
        sockets_.emplace(id, raw->socket);
        raw->thread = std::thread([this, raw, id, number] {
            try {
                handler_(raw->socket, number);
            } catch (const std::exception&) {
                // The peer went away or Stop() shut the socket: the connection ends.
            }
            Remove(id);
            raw->socket.close();
            raw->done = true;
        });
        connections_.push_back(std::move(connection));
    }
}

void TcpListener::JoinFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if ((*it)->done) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    for (auto& connection : finished) connection->thread.join();
}

int TcpListener::Add(const Poco::Net::Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A socket that arrives after Stop() began must not block its thread.
    if (stopping_.Raised()) ShutDown(socket);
    const int id = ++nextId_;
    sockets_.emplace(id, socket);
    return id;
}

void TcpListener::Remove(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.erase(id);
}

void TcpListener::Stop() {
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    if (!acceptThread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.Raise();
        ShutDown(server_);
        for (const auto& [id, socket] : sockets_) ShutDown(socket);
    }
    acceptThread_.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection->thread.join();
    server_.close();
}

}  // namespace testsupport

// The accept loop both test servers share.
#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/StopSignal.h"

namespace testsupport {

/// Listens on 127.0.0.1 and runs each accepted connection on its own thread.
/// Stop() shuts down the listening socket and every tracked socket, which ends
/// blocked reads, writes and accepts, then joins all threads.
class TcpListener {
public:
    /// Handles one connection; `number` counts connections from 1.
    using Handler = std::function<void(Poco::Net::StreamSocket& socket, int number)>;

    /// Keeps a socket in the set Stop() shuts down while the guard lives.
    class Tracked {
    public:
        Tracked(TcpListener& listener, const Poco::Net::Socket& socket);
        ~Tracked();
        Tracked(const Tracked&) = delete;
        Tracked& operator=(const Tracked&) = delete;

    private:
        TcpListener& listener_;
        int id_;
    };

    /// Binds 127.0.0.1:`port` (0: ephemeral) and starts accepting; with a
    /// TLS context every accepted connection speaks TLS.
    TcpListener(std::uint16_t port, Handler handler, Poco::Net::Context::Ptr tls = nullptr);
    /// Stops (see Stop).
    ~TcpListener();

    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    /// The bound port.
    std::uint16_t Port() const { return port_; }
    /// Connections accepted so far.
    int ConnectionCount() const { return accepted_.load(); }
    /// Raised when the listener stops; handlers sleep on it.
    const StopSignal& Stopping() const { return stopping_; }

    /// Ends every connection and joins every thread. Idempotent.
    void Stop();

private:
    struct Connection {
        Poco::Net::StreamSocket socket;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void JoinFinished();
    int Add(const Poco::Net::Socket& socket);
    void Remove(int id);

    Handler handler_;
    Poco::Net::ServerSocket server_;
    std::uint16_t port_ = 0;
    StopSignal stopping_;
    std::atomic<int> accepted_{0};

    std::mutex mutex_;  // guards connections_, sockets_, nextId_
    std::list<std::unique_ptr<Connection>> connections_;
    std::map<int, Poco::Net::Socket> sockets_;
    int nextId_ = 0;

    std::mutex stopMutex_;  // serialises Stop()
    std::thread acceptThread_;
};

}  // namespace testsupport

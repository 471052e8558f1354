// Unblocks a worker thread stuck in a network call, from another thread.
#pragma once

#include <Poco/Net/Socket.h>

#include <mutex>
#include <optional>

namespace downloader {

/// Remembers the socket a worker thread is using so that a destroying thread
/// can shut it down: a blocked connect or receive then returns at once. The
/// worker thread watches a socket before it connects it, and must call Forget
/// before it closes the socket, so a descriptor that was closed (and perhaps
/// reused) is never shut down. Once broken, the breaker stays broken; an
/// interruption only ends the current connection.
class CSocketBreaker {
public:
    /// Remembers `socket` (a shared handle of the same connection). Throws
    /// Poco::Net::NetException once Break was called: the worker is going
    /// away and starts no further network call.
    void Watch(const Poco::Net::Socket& socket);
    /// Forgets the remembered socket; call before closing it.
    void Forget();
    /// Shuts the remembered socket down for reading and writing (errors are
    /// ignored) and refuses every later Watch.
    void Break();
    /// Shuts the remembered socket down as Break does, while later Watch calls
    /// still succeed: the worker goes on with another connection.
    void Interrupt();

private:
    /// Shuts the remembered socket down; under the lock.
    void ShutDown();

    std::mutex lock_;
    bool broken_ = false;
    std::optional<Poco::Net::Socket> socket_;
};

}  // namespace downloader

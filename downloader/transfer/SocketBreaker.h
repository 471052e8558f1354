// Unblocks a worker thread stuck in a network call, from another thread.
#pragma once

#include <Poco/Net/Socket.h>

#include <mutex>
#include <optional>

namespace downloader {

/// Remembers the socket a worker thread is using so that a destroying thread
/// can shut it down: a blocked receive then returns at once. The worker
/// thread must call Forget before it closes the socket, so a descriptor that
/// was closed (and perhaps reused) is never shut down.
class CSocketBreaker {
public:
    /// Remembers `socket` (a shared handle of the same connection).
    void Watch(const Poco::Net::Socket& socket);
    /// Forgets the remembered socket; call before closing it.
    void Forget();
    /// Shuts the remembered socket down for reading and writing; errors are ignored.
    void Break();

private:
    std::mutex lock_;
    std::optional<Poco::Net::Socket> socket_;
};

}  // namespace downloader

// A TCP relay on 127.0.0.1 that counts what a server sends to its clients,
// connection by connection, so a test can add up the body bytes a download
// cost across runs, including bytes that were in flight when a client died.
#pragma once

#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gettest {

/// One relayed connection as the relay saw it.
struct RelayedConnection {
    std::string requestHead;      ///< the client's bytes up to the first blank line
    std::uint64_t bodyBytes = 0;  ///< server bytes after its response head
};

class CountingRelay {
public:
    /// Listens on an ephemeral port and relays every connection to
    /// 127.0.0.1:`serverPort`.
    explicit CountingRelay(std::uint16_t serverPort);
    /// Closes everything and joins the threads.
    ~CountingRelay();
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    /// "http://127.0.0.1:PORT/path" through the relay.
    std::string Url(const std::string& path) const;
    /// A copy of every connection so far, in accept order; counts of open
    /// connections may still grow.
    std::vector<RelayedConnection> Connections() const;

private:
    void AcceptLoop();
    void Relay(Poco::Net::StreamSocket client, std::size_t index);
    void Record(std::size_t index, const char* data, std::size_t size, bool fromServer,
                std::string& head, bool& headDone);

    const std::uint16_t serverPort_;
    Poco::Net::ServerSocket listener_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<RelayedConnection> connections_;
    std::vector<std::thread> threads_;  // guarded by mutex_
    std::thread acceptThread_;
};

}  // namespace gettest

// The idle HTTP(S) connections of the process, shared by the probes and the
// workers of every download that reuses connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPClientSession;
}

namespace downloader {

/// Sessions whose connection finished an exchange cleanly wait here, under
/// their ConnectionKeyOf key, for the next request to the same server with
/// the same settings. Safe from any thread: a session belongs to the pool
/// while it waits and to exactly one taker afterwards.
class CHttpConnectionPool {
public:
    using Clock = std::chrono::steady_clock;

    /// Idle connections kept per key; more are closed, the longest idle first.
    static constexpr std::size_t kIdlePerKey = 8;
    /// How long a connection may wait. Below the few seconds many servers
    /// wait before they close an idle connection themselves.
    static constexpr std::chrono::milliseconds kIdleExpiry{4000};

    /// The pool of the process, made on first use and never destroyed: the
    /// sessions it holds may need the TLS library until the process ends.
    static CHttpConnectionPool& Instance();

    CHttpConnectionPool(std::size_t idlePerKey, std::chrono::milliseconds idleExpiry);
    ~CHttpConnectionPool();
    CHttpConnectionPool(const CHttpConnectionPool&) = delete;
    CHttpConnectionPool& operator=(const CHttpConnectionPool&) = delete;

    /// The session kept last under `key`; null when none is left. Closes on
    /// the way every expired one and those whose connection has something to
    /// read: the server closed it or sent bytes nobody asked for.
    std::unique_ptr<Poco::Net::HTTPClientSession> Take(const std::string& key);
    /// Keeps `session` under `key` when its connection may carry the next
    /// request (IKeptAliveSession::FinishExchange, which should have run
    /// already while the connection could still be broken); closes it
    /// otherwise.
    void Keep(const std::string& key, std::unique_ptr<Poco::Net::HTTPClientSession> session);
    /// The connections waiting under `key` now.
    std::size_t IdleCount(const std::string& key);

private:
    struct Idle {
        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        Clock::time_point since;
    };
    using Sessions = std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>>;

    /// Moves the expired sessions of every key into `closing`; under the lock.
    void TakeExpired(Clock::time_point now, Sessions& closing);

    const std::size_t idlePerKey_;
    const std::chrono::milliseconds idleExpiry_;
    std::mutex lock_;                                // guards idle_
    std::map<std::string, std::vector<Idle>> idle_;  // per key, oldest first
};

}  // namespace downloader

/*
 * Keeps finished connections for reuse, in one list per key with the newest at the back. Keep
 * appends a session and Take removes one from the back, so ownership moves in and out with the
 * pointer. Each public call first clears out what has waited too long, so no background thread is
 * needed. Sessions to be dropped are gathered in a local list declared before the lock guard;
 * locals are destroyed in reverse order, so the connections close without the mutex held.
 */
#include "downloader/protocol/HttpConnectionPool.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>

#include <algorithm>
#include <utility>

#include "downloader/protocol/HttpClientSession.h"

namespace downloader {
namespace {

// An idle connection has nothing to read: a byte means the server closed it
// or sent what the next answer's head would be mistaken for.
bool StillQuiet(Poco::Net::HTTPClientSession& session) {
    // A closed connection also polls as readable, so one check finds both cases. The zero wait
    // makes it return at once, which matters because Take calls it under the lock.
    try {
        return session.connected() &&
               !session.socket().poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ);
    } catch (const Poco::Exception&) {
        return false;
    }
}

}  // namespace

CHttpConnectionPool& CHttpConnectionPool::Instance() {
    // The initialisation of a local static is thread-safe, so simultaneous first calls still make
    // one pool.
    static CHttpConnectionPool* const pool = new CHttpConnectionPool(kIdlePerKey, kIdleExpiry);
    return *pool;
}

CHttpConnectionPool::CHttpConnectionPool(std::size_t idlePerKey,
                                         std::chrono::milliseconds idleExpiry)
    : idlePerKey_(idlePerKey), idleExpiry_(idleExpiry) {}

CHttpConnectionPool::~CHttpConnectionPool() = default;

std::unique_ptr<Poco::Net::HTTPClientSession> CHttpConnectionPool::Take(const std::string& key) {
    Sessions closing;  // closed after the lock is released
    const std::lock_guard<std::mutex> guard(lock_);
    TakeExpired(Clock::now(), closing);
    const auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    std::vector<Idle>& waiting = found->second;
    std::unique_ptr<Poco::Net::HTTPClientSession> taken;
    // Tries the newest first, as the one least likely to have been closed. With A, B and C waiting
    // and C readable, C goes to `closing`, B is returned and A stays.
    while (!taken && !waiting.empty()) {
        std::unique_ptr<Poco::Net::HTTPClientSession> last = std::move(waiting.back().session);
        waiting.pop_back();
        if (StillQuiet(*last)) {
            taken = std::move(last);
        } else {
            closing.push_back(std::move(last));
        }
    }
    // Drops the key with its last session, so keys no longer in use do not pile up. `waiting`
    // refers into the erased entry and must not be used afterwards.
    if (waiting.empty()) idle_.erase(found);
    return taken;
}

void CHttpConnectionPool::Keep(const std::string& key,
                               std::unique_ptr<Poco::Net::HTTPClientSession> session) {
    Sessions closing;
    if (!session) return;
    IKeptAliveSession* kept = KeptAliveSessionOf(*session);
    // Asked before the lock is taken, so that work on this connection does not hold up other
    // threads.
    if (!kept || !kept->FinishExchange()) {
        closing.push_back(std::move(session));
        return;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    // Read under the lock, so sessions are appended in the order of their times; TakeExpired
    // relies on that order.
    const Clock::time_point now = Clock::now();
    TakeExpired(now, closing);
    std::vector<Idle>& waiting = idle_[key];
    waiting.push_back({std::move(session), now});
    while (waiting.size() > idlePerKey_) {
        closing.push_back(std::move(waiting.front().session));
        waiting.erase(waiting.begin());
    }
}

std::size_t CHttpConnectionPool::IdleCount(const std::string& key) {
    Sessions closing;
    const std::lock_guard<std::mutex> guard(lock_);
    TakeExpired(Clock::now(), closing);
    // Counts without polling, so it may include connections that Take would discard.
    const auto found = idle_.find(key);
    return found == idle_.end() ? 0 : found->second.size();
}

void CHttpConnectionPool::TakeExpired(Clock::time_point now, Sessions& closing) {
    for (auto entry = idle_.begin(); entry != idle_.end();) {
        std::vector<Idle>& waiting = entry->second;
        // Oldest first: the expired ones lead.
        const auto fresh = std::find_if(waiting.begin(), waiting.end(), [&](const Idle& idle) {
            // A wait of exactly the limit counts as expired. With a limit of 4000 ms, ages of
            // 5000, 3500 and 2000 ms lose only the first.
            return now - idle.since < idleExpiry_;
        });
        for (auto expired = waiting.begin(); expired != fresh; ++expired) {
            closing.push_back(std::move(expired->session));
        }
        waiting.erase(waiting.begin(), fresh);
        entry = waiting.empty() ? idle_.erase(entry) : std::next(entry);
    }
}

}  // namespace downloader

// A deadline for a whole exchange with a server: a time-out per read cannot
// end an answer that trickles in one byte at a time.
#pragma once

#include <Poco/Net/Socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "downloader/transfer/SocketBreaker.h"
#include "platform/Event.h"

namespace tessary {

/// Shuts the watched connection down once `limit` has passed since the
/// construction: a connect, send or receive blocked on it returns at once,
/// and no connection is watched from then on. Its watching thread ends with
/// the object.
class CFetchDeadline {
public:
    explicit CFetchDeadline(std::chrono::milliseconds limit);
    ~CFetchDeadline();
    CFetchDeadline(const CFetchDeadline&) = delete;
    CFetchDeadline& operator=(const CFetchDeadline&) = delete;

    /// Watches `socket` (a session's, before it connects) in place of the
    /// one before. Throws Poco::Net::NetException once the deadline passed.
    void Watch(const Poco::Net::Socket& socket) { breaker_.Watch(socket); }
    /// Forgets the watched socket; call before its session closes it.
    void Forget() { breaker_.Forget(); }
    /// Whether the deadline has passed.
    bool Passed() const { return passed_.load(); }

private:
    void WatchTime(std::chrono::milliseconds limit);

    downloader::CSocketBreaker breaker_;
    platform::Event ended_{platform::Event::Reset::kManual};
    std::atomic<bool> passed_{false};
    std::thread watcher_;  // last: started once the members above exist
};

}  // namespace tessary

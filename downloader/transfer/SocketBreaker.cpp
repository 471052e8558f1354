/*
 * Lets another thread shut down the socket a worker blocks on; one mutex guards both the handle
 * and the broken flag.
 */
#include "downloader/transfer/SocketBreaker.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

namespace downloader {

void CSocketBreaker::Watch(const Poco::Net::Socket& socket) {
    std::lock_guard<std::mutex> guard(lock_);
    // Checked under the lock Break takes, so a socket is either refused here or within Break's
    // reach.
    if (broken_) throw Poco::Net::NetException("The worker is stopping");
    socket_ = socket;
}

void CSocketBreaker::Forget() {
    std::lock_guard<std::mutex> guard(lock_);
    socket_.reset();
}

void CSocketBreaker::Break() {
    std::lock_guard<std::mutex> guard(lock_);
    broken_ = true;
    ShutDown();
}

void CSocketBreaker::Interrupt() {
    std::lock_guard<std::mutex> guard(lock_);
    ShutDown();
}

void CSocketBreaker::ShutDown() {
    // Empty before the first Watch and after Forget.
    if (!socket_) return;
    try {
        socket_->impl()->shutdown();
    } catch (const Poco::Exception&) {
        // Already shut down or reset by the peer: the blocked call returns anyway.
    }
}

}  // namespace downloader

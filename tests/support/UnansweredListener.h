// A listening socket on 127.0.0.1 whose accept queue is full and never
// drained: a further connect to it waits without an answer, as it would for
// an unreachable host.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class UnansweredListener {
public:
    /// Listens with the smallest backlog and fills it with connections of
    /// its own until a connect no longer completes.
    UnansweredListener() : listener_(Poco::Net::SocketAddress("127.0.0.1", 0), 0) {
        const Poco::Timespan wait(0, 200000);
        for (int i = 0; i < 64; ++i) {
            Poco::Net::StreamSocket client;
            try {
                client.connect(listener_.address(), wait);
            } catch (const Poco::Exception&) {
                return;  // the queue is full: connects from now on wait
            }
            fillers_.push_back(client);
        }
    }

    std::uint16_t Port() const { return listener_.address().port(); }
    /// "SCHEME://127.0.0.1:PORT/path".
    std::string Url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(Port()) + path;
    }

private:
    Poco::Net::ServerSocket listener_;
    std::vector<Poco::Net::StreamSocket> fillers_;
};

}  // namespace testsupport

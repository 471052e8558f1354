// A loopback server for fuzz targets: every connection is answered with the
// current input, then closed.
#pragma once

#include <Poco/Net/ServerSocket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace fuzztest {

/// Accepts connections on 127.0.0.1 on its own thread. Each connection first
/// has its request read (HTTP: up to the blank line) unless `greets`, then
/// gets the bytes last given to SetAnswer, and is closed.
class ReplayServer {
public:
    /// Starts listening; `greets` sends the answer at once (FTP servers
    /// speak first).
    explicit ReplayServer(bool greets);
    /// Stops the thread.
    ~ReplayServer();

    ReplayServer(const ReplayServer&) = delete;
    ReplayServer& operator=(const ReplayServer&) = delete;

    /// The bytes every following connection gets.
    void SetAnswer(std::string answer);
    /// The port listened on.
    std::uint16_t Port() const { return socket_.address().port(); }

private:
    void Serve();

    Poco::Net::ServerSocket socket_;
    bool greets_;
    std::mutex mutex_;  // guards answer_
    std::string answer_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace fuzztest

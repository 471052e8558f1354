#include "tests/fuzz/ReplayServer.h"

#include <Poco/Net/StreamSocket.h>

namespace fuzztest {

ReplayServer::ReplayServer(bool greets)
    : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)),
      greets_(greets),
      thread_([this] { Serve(); }) {}

ReplayServer::~ReplayServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    try {
        Poco::Net::StreamSocket wake(socket_.address());
    } catch (const Poco::Exception&) {
        // The thread may already be gone.
    }
    thread_.join();
}

void ReplayServer::SetAnswer(std::string answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
}

void ReplayServer::Serve() {
    for (;;) {
        try {
            Poco::Net::StreamSocket client = socket_.acceptConnection();
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
                answer = answer_;
            }
            client.setReceiveTimeout(Poco::Timespan(1, 0));
            if (!greets_) {
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                    const int read = client.receiveBytes(buffer, sizeof buffer);
                    if (read <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(read));
                }
            }
            client.sendBytes(answer.data(), static_cast<int>(answer.size()));
            client.shutdownSend();
            client.close();
        } catch (const Poco::Exception&) {
            // A client that went away early changes nothing for the next one.
        }
    }
}

}  // namespace fuzztest

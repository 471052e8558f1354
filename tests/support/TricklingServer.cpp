/*
 * Connections reach Serve through the callback given to the listener, and each goes through three
 * steps in order: read to the end of the request head, send the beginning, drip the filler; a
 * failed step returns from Serve.
 */
#include "tests/support/TricklingServer.h"

#include <Poco/Exception.h>

namespace testsupport {

TricklingServer::TricklingServer(std::string beginning, char filler,
                                 std::chrono::milliseconds pause)
    : beginning_(std::move(beginning)),
      filler_(filler),
      pause_(pause),
      listener_(0, [this](Poco::Net::StreamSocket& socket, int) { Serve(socket); }) {}

std::string TricklingServer::Url(const std::string& path) const {
    // The path is appended straight after the port, so it must bring its own leading "/".
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

std::string TricklingServer::HeadOfLength(std::uint64_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
           "\r\nAccept-Ranges: bytes\r\n\r\n";
}

void TricklingServer::Serve(Poco::Net::StreamSocket& socket) {
    try {
        // The request head, whatever it asks.
        std::string request;
        char buffer[1024];
        // The search covers everything received so far, since the blank line may be split between
        // two receives.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int count = socket.receiveBytes(buffer, sizeof buffer);
            if (count <= 0) return;
            request.append(buffer, static_cast<std::size_t>(count));
        }
        if (socket.sendBytes(beginning_.data(), static_cast<int>(beginning_.size())) !=
            static_cast<int>(beginning_.size()))
            return;
        // The pause comes before each byte, and nothing counts the bytes against an announced
        // length.
        while (listener_.Stopping().WaitFor(pause_)) {
            if (socket.sendBytes(&filler_, 1) != 1) return;
        }
    } catch (const Poco::Exception&) {
        // The client went away.
    }
}

}  // namespace testsupport

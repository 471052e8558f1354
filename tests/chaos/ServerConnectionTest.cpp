// The connection habits the randomised test draws for its HTTP server: a
// kept-alive connection closed when idle, and answers that close it.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/TestHttpServer.h"

namespace {

constexpr const char* kKeptAliveGet =
    "GET /k HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";

/// Reads until the server closes the connection (a long receive time-out
/// only keeps a broken server from hanging the test); what arrived.
std::string ReadToClose(Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    std::string all;
    char buffer[4096];
    int n;
    while ((n = socket.receiveBytes(buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all;
}

}  // namespace

TEST(ServerConnectionTest, KeptAliveConnectionClosesWhenIdleOrWhenTheAnswerSaysSo) {
    struct Case {
        const char* name;
        bool closeAfter;
        int idleMs;
    };
    for (const Case& c : {Case{"idle", false, 20}, Case{"close after", true, 0}}) {
        SCOPED_TRACE(c.name);
        testsupport::TestHttpServer server;
        testsupport::Route route = testsupport::Route::Bytes("abc");
        route.closeAfter = c.closeAfter;
        server.AddRoute("/k", route);
        if (c.idleMs > 0) server.SetIdleTimeout(std::chrono::milliseconds(c.idleMs));
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.Port()));
        socket.sendBytes(kKeptAliveGet, static_cast<int>(std::string(kKeptAliveGet).size()));
        const std::string answer = ReadToClose(socket);
        EXPECT_NE(answer.find("\r\n\r\nabc"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.closeAfter ? "Connection: close" : "Connection: keep-alive"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

TEST(ServerConnectionTest, AZeroPauseWithARateSlowsTheRestOfTheBodyDown) {
    const std::string body(5000, 'b');
    testsupport::TestHttpServer server;
    testsupport::Route route = testsupport::Route::Bytes(body);
    // 4000 bytes at 20000 B/s after the first 1000 unlimited ones: 200 ms.
    route.pause = testsupport::Pause{1000, std::chrono::milliseconds(0), 20000};
    server.AddRoute("/k", route);
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.Port()));
    const auto start = std::chrono::steady_clock::now();
    socket.sendBytes(kKeptAliveGet, static_cast<int>(std::string(kKeptAliveGet).size()));
    const std::string answer = ReadToClose(socket);
    // A lower bound only: a busy machine may send slower, never faster.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), body);
}

/*
 * Checks the opening of an FTP session against a one-connection server on the loopback address.
 * The server thread sends a greeting and notes what the client does next, while the test connects
 * a control socket and builds a session on it. The note is read after join, once the server is
 * done.
 */
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "downloader/probe/FtpControlSocket.h"
#include "downloader/probe/FtpSession.h"

namespace {

// What the server reads after its greeting: "closed" when the client hung up,
// "timed out" when the connection was left open.
std::string ServeGreeting(Poco::Net::ServerSocket& listener, const std::string& greeting) {
    Poco::Net::StreamSocket client = listener.acceptConnection();
    client.sendBytes(greeting.data(), static_cast<int>(greeting.size()));
    // Bounds the read, so a client that leaves the connection open gives "timed out" after five
    // seconds and not a hang.
    client.setReceiveTimeout(Poco::Timespan(5, 0));
    char byte = 0;
    try {
        // Zero bytes mean the peer closed in an orderly way; one byte means it sent something.
        return client.receiveBytes(&byte, 1) == 0 ? "closed" : "a command";
    } catch (const Poco::TimeoutException&) {
        return "timed out";
    }
}

TEST(FtpSessionTest, AFailedGreetingClosesTheControlConnection) {
    for (const std::string greeting : {"421 Too many users\r\n", "not ftp\r\n"}) {
        SCOPED_TRACE(greeting);
        // Port 0 lets the system pick a free one. The socket listens before the thread starts, so
        // an early connect waits in the queue.
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        std::string serverSaw;
        std::thread server([&] { serverSaw = ServeGreeting(listener, greeting); });
        {
            downloader::CFtpControlSocket control;
            control.connect(listener.address());
            EXPECT_THROW(downloader::CFtpSession session(control), Poco::Net::FTPException);
        }
        server.join();
        EXPECT_EQ(serverSaw, "closed");
    }
}

TEST(FtpSessionTest, APositiveGreetingOpensTheSession) {
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::string serverSaw;
    std::thread server([&] { serverSaw = ServeGreeting(listener, "220 ready\r\n"); });
    {
        downloader::CFtpControlSocket control;
        control.connect(listener.address());
        downloader::CFtpSession session(control);
        EXPECT_TRUE(session.isOpen());
        // The server has to see "closed" and not "a command", so closing the session must not send
        // a byte first.
        session.close();
    }
    server.join();
    EXPECT_EQ(serverSaw, "closed");
}

}  // namespace

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloader/protocol/FtpControlConnection.h"
#include "downloader/protocol/FtpDataStream.h"

namespace {

using downloader::CFtpControlConnection;
using downloader::CFtpDataStream;
using downloader::CFtpReply;

/// A server on 127.0.0.1 that greets with "220 ready", answers each command
/// line with the next scripted reply (raw bytes; "%s" stands for the six
/// numbers of its data port), then reads until the client hangs up, or with
/// `hangUp` closes the connection at once. Its data port sends `data` to the
/// one client that connects.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<std::string> replies, std::string data = {},
                          bool hangUp = false)
        : control_(Poco::Net::SocketAddress("127.0.0.1", 0)),
          data_(Poco::Net::SocketAddress("127.0.0.1", 0)),
          replies_(std::move(replies)),
          hangUp_(hangUp),
          thread_([this, data = std::move(data)] { Serve(data); }) {}
    ~ScriptedPeer() {
        thread_.join();
        if (dataThread_.joinable()) dataThread_.join();
    }

    Poco::Net::SocketAddress Address() const { return control_.address(); }
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }

private:
    void Serve(const std::string& data) {
        if (!data.empty())
            dataThread_ = std::thread([this, data] {
                if (!data_.poll(Poco::Timespan(10, 0), Poco::Net::Socket::SELECT_READ)) return;
                Poco::Net::StreamSocket client = data_.acceptConnection();
                client.sendBytes(data.data(), static_cast<int>(data.size()));
                client.shutdownSend();
            });
        Poco::Net::StreamSocket client = control_.acceptConnection();
        client.setReceiveTimeout(Poco::Timespan(10, 0));
        Send(client, "220 ready\r\n");
        std::string buffer;
        std::size_t next = 0;
        char chunk[512];
        for (;;) {
            int received = 0;
            try {
                received = client.receiveBytes(chunk, sizeof chunk);
            } catch (const Poco::Exception&) {
                return;
            }
            if (received <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(received));
            for (std::size_t end; (end = buffer.find("\r\n")) != std::string::npos;) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(buffer.substr(0, end));
                }
                buffer.erase(0, end + 2);
                if (next < replies_.size()) Send(client, WithDataPort(replies_[next++]));
                if (hangUp_ && next == replies_.size()) return;
            }
        }
    }
    std::string WithDataPort(std::string reply) const {
        const unsigned port = data_.address().port();
        const std::string numbers =
            "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
        if (const auto at = reply.find("%s"); at != std::string::npos)
            reply.replace(at, 2, numbers);
        return reply;
    }
    static void Send(Poco::Net::StreamSocket& client, const std::string& bytes) {
        client.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    }

    Poco::Net::ServerSocket control_;
    Poco::Net::ServerSocket data_;
    const std::vector<std::string> replies_;
    const bool hangUp_;
    std::mutex mutex_;  // guards commands_
    std::vector<std::string> commands_;
    std::thread dataThread_;  // started by thread_, joined after it
    std::thread thread_;
};

CFtpControlConnection Connect(const ScriptedPeer& peer) {
    return CFtpControlConnection(Poco::Net::StreamSocket(Poco::Net::SocketAddress::IPv4),
                                 peer.Address(), Poco::Timespan(5, 0));
}

TEST(FtpControlConnection, RepliesAreReadWholeOrRefused) {
    struct Case {
        std::string bytes;
        int status;  // 0: the reply is refused with an exception
        std::string text;
    };
    const std::vector<Case> cases = {
        {"213 1500\r\n", 213, "213 1500"},
        // Inner lines may start with other codes or with the code and no blank.
        {"211-Features:\r\n SIZE\r\n230 not the end\r\n211-still not\r\n211 End\r\n", 211,
         "211-Features:\n SIZE\n230 not the end\n211-still not\n211 End"},
        {"211-bare\n211 line feeds\n", 211, "211-bare\n211 line feeds"},
        {"hello\r\n", 0, ""},
        {"21\r\n", 0, ""},
        // The server hangs up inside a multi-line reply.
        {"211-start\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ScriptedPeer peer({c.bytes}, {}, true);
        {
            CFtpControlConnection control = Connect(peer);
            if (c.status == 0) {
                EXPECT_THROW(control.Command("FEAT"), Poco::Net::NetException);
            } else {
                const CFtpReply reply = control.Command("FEAT");
                EXPECT_EQ(reply.status, c.status);
                EXPECT_EQ(reply.text, c.text);
            }
        }
    }
}

// Only the port of a passive reply is taken, in every form servers write it;
// EPSV is tried first, and the transfer is whole only with the server's 226.
TEST(FtpControlConnection, PassiveRepliesAndTheEndOfATransfer) {
    struct Case {
        const char* name;
        std::string passive;  // "%s": the six numbers
        std::string end;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"Parentheses", "227 Entering Passive Mode (%s).\r\n", "226 Done\r\n", true},
        {"NoParentheses", "227 Entering Passive Mode %s\r\n", "226 Done\r\n", true},
        {"EqualsSign", "227 =%s\r\n", "250 Done\r\n", true},
        {"Aborted", "227 Entering Passive Mode (%s)\r\n", "426 Aborted\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload(20000, 'p');
        ScriptedPeer peer({"500 EPSV not understood\r\n", c.passive, "150 Here\r\n" + c.end},
                          payload);
        std::string received;
        bool whole = false;
        {
            CFtpControlConnection control = Connect(peer);
            CFtpDataStream stream(control, control.Retrieve("/f.bin", std::nullopt, {}),
                                  std::nullopt, {});
            received.assign(std::istreambuf_iterator<char>(stream), {});
            whole = stream.IsWhole();
        }
        EXPECT_EQ(received, payload);
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"EPSV", "PASV", "RETR /f.bin"}));
    }
}

}  // namespace

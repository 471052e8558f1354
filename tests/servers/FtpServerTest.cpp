/*
 * Runs a TestFtpServer on the loopback address and checks its replies, its data transfers and the
 * faults it can be told to produce. One test uses the Poco client; the others speak the protocol
 * through FtpControl, which sends one command and takes one reply at a time. A transfer follows a
 * fixed order: log in, open the data connection, send RETR, read the data to its end, then read
 * the closing reply. A closing reply left unread would be taken for the answer to the next
 * command.
 */
#include <Poco/Net/FTPClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"

namespace testsupport {
namespace {

/// A line-by-line FTP client, so a test decides every command it sends.
class FtpControl {
public:
    // The server speaks first, so the greeting is taken here. Otherwise each Send would return the
    // reply to the command before it.
    explicit FtpControl(std::uint16_t port) : socket_(Poco::Net::SocketAddress("127.0.0.1", port)) {
        greeting_ = ReadReply();
    }

    /// Sends one command and returns the final line of its reply.
    std::string Send(const std::string& line) {
        const std::string text = line + "\r\n";
        socket_.sendBytes(text.data(), static_cast<int>(text.size()));
        return ReadReply();
    }

    /// The final line of the next reply (a "150" is followed by a "226" later).
    std::string ReadReply() {
        // Skips the inner lines of a multi-line reply: those with '-' after the code and those
        // starting with a space. Of "220-Hello", " more" and "220 Ready", only the last is
        // returned. A closed connection gives an empty line, which ends the loop too, so callers
        // see "" for a hang-up.
        std::string line;
        do {
            line = ReadLine();
        } while ((line.size() > 3 && line[3] == '-') || line.rfind(' ', 0) == 0);
        return line;
    }

    /// Logs in anonymously, or fails the test.
    void Login() {
        Send("USER anonymous");
        ASSERT_EQ(Send("PASS me@example.org").substr(0, 3), "230");
    }

    /// EPSV, then a connected data socket.
    Poco::Net::StreamSocket OpenData() {
        const std::string reply = Send("EPSV");
        // The port stands between "|||" and the next '|': from "(|||50123|)" the text "50123" is
        // parsed. Text that is no number makes the Poco parser throw, which fails the test.
        const auto start = reply.find("|||") + 3;
        const auto port =
            Poco::NumberParser::parse(reply.substr(start, reply.find('|', start) - start));
        return Poco::Net::StreamSocket(
            Poco::Net::SocketAddress("127.0.0.1", static_cast<std::uint16_t>(port)));
    }

    const std::string& Greeting() const { return greeting_; }

private:
    std::string ReadLine() {
        // Reads one byte at a time so that nothing after the line end is consumed; a second reply
        // already in the socket stays there for the next ReadReply. A close returns 0 and ends the
        // line with what has arrived.
        std::string line;
        char c;
        while (socket_.receiveBytes(&c, 1) == 1 && c != '\n') line += c;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    Poco::Net::StreamSocket socket_;
    std::string greeting_;
};

// The end of the data is marked by the server closing the connection, so this returns only then,
// whether the file was complete or cut off.
std::string ReadAll(Poco::Net::StreamSocket& socket) {
    std::string all;
    char buffer[8192];
    int n;
    while ((n = socket.receiveBytes(buffer, sizeof(buffer))) > 0) all.append(buffer, n);
    return all;
}

TEST(TestFtpServer, PocoClientDownloadsAndEveryCommandIsLogged) {
    const std::string body = PatternBytes(70000, 5);
    TestFtpServer server;
    server.AddFile("/dir/f.bin", body);
    Poco::Net::FTPClientSession session("127.0.0.1", server.Port(), "anonymous", "me@example.org");
    std::ostringstream received;
    Poco::StreamCopier::copyStream(session.beginDownload("/dir/f.bin"), received);
    // Finishes the transfer on the control connection before close sends the QUIT that the log
    // must end with.
    session.endDownload();
    session.close();
    EXPECT_EQ(received.str(), body);

    const auto commands = server.Commands();
    // The whole list is compared, so an additional, missing or reordered command fails the test.
    const std::vector<std::string> expected = {"USER anonymous", "PASS me@example.org", "TYPE I",
                                               "EPSV",           "RETR /dir/f.bin",     "QUIT"};
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(TestFtpServer, RestThenRetrSendsTheTail) {
    const std::string body = PatternBytes(5000, 9);
    TestFtpServer server;
    server.AddFile("f.bin", body);
    FtpControl control(server.Port());
    control.Login();
    // The file was added as "f.bin" and is asked for as "/f.bin": the leading slash makes no
    // difference.
    EXPECT_EQ(control.Send("SIZE /f.bin"), "213 5000");
    auto data = control.OpenData();
    EXPECT_EQ(control.Send("REST 1000").substr(0, 3), "350");
    EXPECT_EQ(control.Send("RETR /f.bin").substr(0, 3), "150");
    EXPECT_EQ(ReadAll(data), body.substr(1000));
    // Must be read before the next Send, which would otherwise return this 226 as the reply to
    // CWD.
    EXPECT_EQ(control.ReadReply().substr(0, 3), "226");

    // The restart marker is used once: the next transfer starts at 0 again.
    server.ClearCommands();
    EXPECT_EQ(control.Send("CWD /"), "250 Directory successfully changed.");
    auto again = control.OpenData();
    // A relative name, resolved against the folder set by CWD. The log keeps it as it was sent.
    control.Send("RETR f.bin");
    EXPECT_EQ(ReadAll(again), body);
    EXPECT_EQ(control.ReadReply().substr(0, 3), "226");
    const std::vector<std::string> expected = {"CWD /", "EPSV", "RETR f.bin"};
    EXPECT_EQ(server.Commands(), expected);
}

TEST(TestFtpServer, LoginRules) {
    TestFtpServer server;
    server.AddUser("bob", "secret");
    struct Case {
        std::string user, password;
        bool anonymousAllowed, refuse;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"anonymous", "x", true, false, "230"}, {"anonymous", "x", false, false, "530"},
        {"bob", "secret", true, false, "230"},  {"bob", "wrong", true, false, "530"},
        {"eve", "secret", true, false, "530"},  {"bob", "secret", true, true, "530"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.password);
        // Both switches are set again for each case, before its connection is made, so no case
        // depends on the one before it.
        server.AllowAnonymous(c.anonymousAllowed);
        server.RefuseLogin(c.refuse);
        FtpControl control(server.Port());
        EXPECT_EQ(control.Greeting().substr(0, 3), "220");
        // USER gets 331 even for an unknown or refused user; the decision falls with PASS.
        EXPECT_EQ(control.Send("USER " + c.user).substr(0, 3), "331");
        EXPECT_EQ(control.Send("PASS " + c.password).substr(0, 3), c.reply);
    }
    // A new connection that never logs in: even SIZE is refused with 530.
    FtpControl control(server.Port());
    EXPECT_EQ(control.Send("SIZE /x").substr(0, 3), "530");
}

TEST(TestFtpServer, ScriptedSizeAndRestReplies) {
    const std::string body = PatternBytes(3000);
    TestFtpServer server;
    server.AddFile("/f.bin", body);
    FtpControl control(server.Port());
    control.Login();
    EXPECT_EQ(control.Send("SIZE /none"), "550 Could not get file size.");
    // A scripted reply goes out unchanged even when it contradicts the file: 15504 for a file of
    // 3000 bytes, or a 213 without a number.
    for (const std::string reply : {"550 No such file", "213 15504", "213 "}) {
        server.SetSizeReply(reply);
        EXPECT_EQ(control.Send("SIZE /f.bin"), reply);
    }

    struct Case {
        std::string restReply;
        // Where the transfer must start. The code of the scripted reply decides: 502 leaves the
        // start at 0, while 350 applies the 1000 that was sent, although its text says 1.
        std::size_t offset;
    };
    for (const Case& c :
         {Case{"502 Not implemented", 0}, Case{"350 Restarting at 1. Send STORE or RETR", 1000}}) {
        SCOPED_TRACE(c.restReply);
        server.SetRestReply(c.restReply);
        auto data = control.OpenData();
        EXPECT_EQ(control.Send("REST 1000"), c.restReply);
        control.Send("RETR /f.bin");
        EXPECT_EQ(ReadAll(data), body.substr(c.offset));
        // Takes the closing reply so that the EPSV of the next round gets its own.
        control.ReadReply();
    }
}

TEST(TestFtpServer, DropAfterCutsTheDataConnection) {
    const std::string body = PatternBytes(100000);
    TempDir dir;
    WriteFile(dir.File("disk.bin"), body);
    TestFtpServer server;
    server.AddDiskFile("/disk.bin", dir.File("disk.bin"));
    server.SetDropAfter(4096);
    // The slower pace must not change how many bytes arrive before the cut.
    server.SetRateLimit(2000000);
    FtpControl control(server.Port());
    control.Login();
    auto data = control.OpenData();
    control.Send("RETR /disk.bin");
    EXPECT_EQ(ReadAll(data), body.substr(0, 4096));
    EXPECT_EQ(control.ReadReply().substr(0, 3), "426");
}

TEST(TestFtpServer, RestRefusedAfterSomeAcceptedOnes) {
    TestFtpServer server;
    server.AddFile("/f.bin", PatternBytes(3000));
    // Two restarts are accepted, so REST 10 and REST 20 get 350 and the third gets the given text.
    server.SetRestRefusedAfter(2, "502 No more restarts");
    FtpControl control(server.Port());
    control.Login();
    EXPECT_EQ(control.Send("REST 10").substr(0, 3), "350");
    EXPECT_EQ(control.Send("REST 20").substr(0, 3), "350");
    EXPECT_EQ(control.Send("REST 30"), "502 No more restarts");
    // The refusal keeps no offset: the transfer starts at the first byte.
    auto data = control.OpenData();
    control.Send("RETR /f.bin");
    EXPECT_EQ(ReadAll(data), PatternBytes(3000));
}

TEST(TestFtpServer, ScriptedEndOfATransfer) {
    const std::string body = PatternBytes(10000);
    TestFtpServer server;
    server.AddFile("/f.bin", body);
    // One control connection: the hook runs on its thread only.
    int transfers = 0;
    // Called once per RETR. All three transfers are cut at 1000 of 10000 bytes and differ in how
    // they end: a false success, no reply at all, then an empty reply, which closes the control
    // connection. The transfers below must keep this order.
    server.SetRetrieveHook([&](std::uint64_t, std::uint64_t) {
        RetrieveFault cut;
        cut.dropAfter = 1000;
        switch (transfers++) {
            case 0:
                cut.endReply = "226 All fine (it is not).";
                break;
            case 1:
                cut.silentEnd = true;
                break;
            default:
                cut.endReply = "";
                break;
        }
        return std::optional<RetrieveFault>(cut);
    });
    FtpControl control(server.Port());
    control.Login();

    auto lied = control.OpenData();
    control.Send("RETR /f.bin");
    EXPECT_EQ(ReadAll(lied), body.substr(0, 1000));
    EXPECT_EQ(control.ReadReply(), "226 All fine (it is not).");

    auto silent = control.OpenData();
    control.Send("RETR /f.bin");
    EXPECT_EQ(ReadAll(silent), body.substr(0, 1000));
    EXPECT_EQ(control.Send("NOOP"), "200 NOOP ok.");  // no reply came between

    auto hangUp = control.OpenData();
    control.Send("RETR /f.bin");
    EXPECT_EQ(ReadAll(hangUp), body.substr(0, 1000));
    EXPECT_EQ(control.ReadReply(), "");  // the control connection closed
}

TEST(TestFtpServer, ServesAFolderAndRefusesMissingFiles) {
    TempDir dir;
    WriteFile(dir.File("a.txt"), "folder file");
    TestFtpServer server;
    server.ServeFolder(dir.Path());
    FtpControl control(server.Port());
    control.Login();
    EXPECT_EQ(control.Send("SIZE /a.txt"), "213 11");
    // A path that climbs out of the served folder is answered like a missing file.
    EXPECT_EQ(control.Send("SIZE /../a.txt").substr(0, 3), "550");
    // No EPSV came before, so there is no data connection to use, and 425 is sent although the
    // file exists.
    EXPECT_EQ(control.Send("RETR /a.txt").substr(0, 3), "425");
    // The returned socket is dropped at once; the step only gets RETR past the 425, so that the
    // missing file is what is reported.
    control.OpenData();
    EXPECT_EQ(control.Send("RETR /b.txt").substr(0, 3), "550");
    EXPECT_EQ(server.Url("a.txt", "u", "p"),
              "ftp://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/a.txt");
    EXPECT_EQ(server.Url("/a.txt"), "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/a.txt");
}

TEST(TestFtpServer, StopEndsAPendingTransfer) {
    // Held by pointer so that the test can destroy the server while the control connection is
    // still open.
    auto server = std::make_unique<TestFtpServer>();
    server->AddFile("/f.bin", PatternBytes(100));
    FtpControl control(server->Port());
    control.Login();
    control.Send("EPSV");
    // RETR waits for a data connection that never comes; Stop must end it.
    EXPECT_EQ(control.Send("RETR /f.bin").substr(0, 3), "150");
    server.reset();
    // The empty line means that the connection was closed without a closing reply.
    EXPECT_EQ(control.ReadReply(), "");
}

}  // namespace
}  // namespace testsupport

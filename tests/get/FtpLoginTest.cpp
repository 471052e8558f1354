// An FTP login given with -u goes to the server as given: "@", ":" and
// "/" in the user name or password need no escaping; a server at its
// connection limit is waited for, also at the first contact.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "GetRun.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"

namespace {

const std::string kBody = testsupport::PatternBytes(300000, 71);

TEST(FtpLoginTest, TheLoginGoesToTheServerAsGiven) {
    testsupport::TestFtpServer ftp;
    ftp.AllowAnonymous(false);
    ftp.AddUser("b@b", "p@:/w");
    ftp.AddFile("/f.bin", kBody);
    testsupport::TempDir folder;
    const auto run =
        gettest::RunGetMain({"-q", "-d", folder.Path(), "-u", "b@b:p@:/w", ftp.Url("/f.bin")});
    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(testsupport::Sha256File(folder.File("f.bin")), testsupport::Sha256Hex(kBody));
    const auto commands = ftp.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "USER b@b"), commands.end());
}

// The server allows one connection per client and another client of ours
// holds it: the first contact is refused with 421 and waits for the slot
// instead of failing the download as a refused login.
TEST(FtpLoginTest, TheFirstContactWaitsForAFreeSlot) {
    testsupport::TestFtpServer ftp;
    ftp.AddFile("/a.bin", kBody);
    ftp.SetConnectionLimit(1);
    Poco::Net::StreamSocket holder(Poco::Net::SocketAddress("127.0.0.1", ftp.Port()));
    char greeting[64];
    ASSERT_GT(holder.receiveBytes(greeting, sizeof greeting), 0);  // the slot is taken

    testsupport::TempDir folder;
    std::atomic<bool> ended{false};
    gettest::GetRun run;
    std::thread get([&] {
        run = gettest::RunGetMain(
            {"-q", "-j", "2", "-c", "1", "--retries", "3", "-d", folder.Path(), ftp.Url("/a.bin")});
        ended = true;
    });
    // Frees the slot once the first contact was refused (or the run gave up).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ftp.RefusedConnections() == 0 && !ended && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    holder.close();
    get.join();

    EXPECT_GE(ftp.RefusedConnections(), 1);
    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(testsupport::Sha256File(folder.File("a.bin")), testsupport::Sha256Hex(kBody));
}

}  // namespace

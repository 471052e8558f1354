#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/protocol/FtpServerFile.h"
#include "tests/protocol/ProbeHelpers.h"
#include "tests/support/TestFtpServer.h"

namespace {

using common::FromUtf8;
using downloader::CConfig;
using downloader::CFtpServerFile;
using Commands = std::vector<std::string>;
namespace code = common::code;

class FtpProbeTest : public ::testing::Test {
protected:
    FtpProbeTest() : config_(std::make_shared<CConfig>()) {
        server_.AddFile("/dir/f.bin", std::string(1500, 'x'));
    }

    int32_t Probe(const std::string& url) {
        probe_ = std::make_shared<CFtpServerFile>(FromUtf8(url), downloader::HeaderMap{}, config_);
        return probe_->Probe();
    }

    /// The command log after the login (USER, PASS and TYPE left out).
    Commands CommandsAfterLogin() const {
        Commands commands = server_.Commands();
        std::erase_if(commands, [](const std::string& command) {
            return command.rfind("USER", 0) == 0 || command.rfind("PASS", 0) == 0 ||
                   command.rfind("TYPE", 0) == 0;
        });
        return commands;
    }

    testsupport::TestFtpServer server_;
    std::shared_ptr<CConfig> config_;
    std::shared_ptr<CFtpServerFile> probe_;
};

TEST_F(FtpProbeTest, SizeRestAndQuitWithoutTransfer) {
    EXPECT_EQ(Probe(server_.Url("/dir/f.bin")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), 1500);
    EXPECT_TRUE(probe_->IsRangeSupported());
    EXPECT_EQ(probe_->GetFileName(), L"f.bin");
    EXPECT_EQ(probe_->GetStatusCode(), 0);
    EXPECT_EQ(probe_->GetUrl(), FromUtf8(server_.Url("/dir/f.bin")));
    EXPECT_EQ(CommandsAfterLogin(),
              (Commands{"SIZE /dir/f.bin", "MDTM /dir/f.bin", "REST 1", "QUIT"}));
    EXPECT_EQ(server_.ConnectionCount(), 1);
    EXPECT_EQ(probe_->GetLastModified(), L"");  // the server has no MDTM
}

// The file's time as an HTTP date, which the plan keeps with its validators
// and the saved file takes; fractions of a second are dropped, and a reply
// that names no valid time gives none.
TEST_F(FtpProbeTest, ModifiedTimeBecomesTheLastModifiedDate) {
    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {"20261218070509", L"Fri, 18 Dec 2026 07:05:09 GMT"},
        {"20240229235959.123", L"Thu, 29 Feb 2024 23:59:59 GMT"},
        {"20230229000000", L""},  // no such day
        {"2026121807050", L""},
        {"20261218070509.", L""},
        {"20261218070509 x", L""},
        {"2026-12-18 07:05:09", L""},
    };
    for (const auto& [time, date] : cases) {
        server_.SetModifiedTime(time);
        EXPECT_EQ(Probe(server_.Url("/dir/f.bin")), code::kSuccess) << time;
        EXPECT_EQ(probe_->GetLastModified(), date) << time;
    }
}

TEST_F(FtpProbeTest, AnonymousPasswordIsTheSetting) {
    const std::optional<std::string> old =
        std::getenv("TESSARY_FTP_PASSWORD")
            ? std::optional<std::string>(std::getenv("TESSARY_FTP_PASSWORD"))
            : std::nullopt;
    ::setenv("TESSARY_FTP_PASSWORD", "probe@tests.example", 1);
    const int32_t result = Probe(server_.Url("/dir/f.bin"));
    old ? ::setenv("TESSARY_FTP_PASSWORD", old->c_str(), 1) : ::unsetenv("TESSARY_FTP_PASSWORD");

    EXPECT_EQ(result, code::kSuccess);
    const Commands commands = server_.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], "USER anonymous");
    EXPECT_EQ(commands[1], "PASS probe@tests.example");
}

// The address's user-info wins; without one the configured login is used
// exactly as given; without that, the anonymous login.
TEST_F(FtpProbeTest, CredentialsComeFromTheAddressThenTheConfiguration) {
    server_.AddUser("joe", "pw");
    server_.AddUser("ann", "");
    server_.AddUser("bob", "p@:/x");
    server_.AddUser("carl@home", "p@ss:w%41rd");
    struct Case {
        std::string url;
        std::wstring configuredUser;
        Commands login;
    };
    const std::vector<Case> cases = {
        {server_.Url("/dir/f.bin", "joe", "pw"), L"carl@home", {"USER joe", "PASS pw"}},
        {server_.Url("/dir/f.bin", "ann"), L"", {"USER ann", "PASS"}},
        // Escapes are decoded, so a password can hold "@", ":" and "/".
        {server_.Url("/dir/f.bin", "b%6Fb", "p%40%3A%2Fx"), L"", {"USER bob", "PASS p@:/x"}},
        // Configured values are not escapes: "%41" stays as it is.
        {server_.Url("/dir/f.bin"), L"carl@home", {"USER carl@home", "PASS p@ss:w%41rd"}},
        {server_.Url("/dir/f.bin"),
         L"",
         {"USER anonymous", "PASS " + common::GetSetting("TESSARY_FTP_PASSWORD")}},
    };
    config_->SetFtpPassword(L"p@ss:w%41rd");
    for (const Case& c : cases) {
        server_.ClearCommands();
        config_->SetFtpUser(c.configuredUser);
        EXPECT_EQ(Probe(c.url), code::kSuccess) << c.url;
        const Commands commands = server_.Commands();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(Commands(commands.begin(), commands.begin() + 2), c.login) << c.url;
    }
}

TEST_F(FtpProbeTest, LongCredentialsAreParsedWithoutACrash) {
    // 50 KB of user name once overflowed the stack of a regular expression.
    const std::string user(50000, 'u');
    server_.AddUser(user, "pw");

    EXPECT_EQ(Probe(server_.Url("/dir/f.bin", user, "pw")), code::kSuccess);
    ASSERT_FALSE(server_.Commands().empty());
    EXPECT_EQ(server_.Commands().front(), "USER " + user);
}

// A server at its connection limit is a wait for a free slot, as for the
// workers, whether it says so at the greeting or at the login.
TEST_F(FtpProbeTest, ConnectionLimitWaitsForAFreeSlot) {
    for (const std::string refusal :
         {"421 Too many connections from this address.", "530 Too many connections."}) {
        SCOPED_TRACE(refusal);
        server_.SetConnectionLimit(0, refusal);

        EXPECT_EQ(Probe(server_.Url("/dir/f.bin")), code::kTooManyConnections);
        EXPECT_NE(probe_->GetErrorMessage().find(FromUtf8(refusal.substr(0, 3))),
                  std::wstring::npos);
        ASSERT_TRUE(probe_->GetFailure().has_value());
        EXPECT_TRUE(probe_->GetFailure()->WaitsForSlot());
    }
}

TEST_F(FtpProbeTest, RefusedLoginGivesLoginFailedAndQuits) {
    server_.RefuseLogin(true);
    probetest::CapturedLog log;

    EXPECT_EQ(Probe(server_.Url("/dir/f.bin", "joe", "pw")), code::kLoginFailed);
    EXPECT_NE(probe_->GetErrorMessage(), L"");
    // Asking again with the same login cannot help.
    ASSERT_TRUE(probe_->GetFailure().has_value());
    EXPECT_FALSE(probe_->GetFailure()->IsRetried());
    EXPECT_EQ(server_.Commands(), (Commands{"USER joe", "PASS pw", "QUIT"}));
    EXPECT_TRUE(log.Has(common::kLogError, "Failed to login ftp"));
    EXPECT_EQ(log.Text().find("pw\n"), std::string::npos);
}

struct SizeCase {
    std::string reply;
    int32_t result;
    int64_t size;
    std::wstring name;
    Commands after;  ///< commands after the login
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << '"' << c.reply << '"'; }

class FtpSizeReplyTest : public FtpProbeTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FtpSizeReplyTest, SizeReplyDecidesSizeAndName) {
    server_.SetSizeReply(GetParam().reply);

    EXPECT_EQ(Probe(server_.Url("/dir/f.bin")), GetParam().result);
    EXPECT_EQ(probe_->GetFileSize(), GetParam().size);
    EXPECT_EQ(probe_->GetFileName(), GetParam().name);
    EXPECT_EQ(CommandsAfterLogin(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FtpSizeReplyTest,
    ::testing::Values(
        SizeCase{"213 1048576",
                 code::kSuccess,
                 1048576,
                 L"f.bin",
                 {"SIZE /dir/f.bin", "MDTM /dir/f.bin", "REST 1", "QUIT"}},
        // The digits 550 inside a size are a size, not "file unavailable".
        SizeCase{"213 15504",
                 code::kSuccess,
                 15504,
                 L"f.bin",
                 {"SIZE /dir/f.bin", "MDTM /dir/f.bin", "REST 1", "QUIT"}},
        // A size of 0 is left to the transfer to confirm: nothing else would check it.
        SizeCase{"213 0",
                 code::kSuccess,
                 -1,
                 L"f.bin",
                 {"SIZE /dir/f.bin", "MDTM /dir/f.bin", "REST 1", "QUIT"}},
        SizeCase{"550 No such file", code::kFtpFileNotFound, -1, L"", {"SIZE /dir/f.bin", "QUIT"}},
        // Without SIZE the name still comes from the address.
        SizeCase{"502 Not implemented",
                 code::kSuccess,
                 -1,
                 L"f.bin",
                 {"SIZE /dir/f.bin", "MDTM /dir/f.bin", "REST 1", "QUIT"}},
        SizeCase{"500 Unknown command",
                 code::kSuccess,
                 -1,
                 L"f.bin",
                 {"SIZE /dir/f.bin", "MDTM /dir/f.bin", "REST 1", "QUIT"}},
        // "213 " without digits is a broken reply; the session still says goodbye.
        SizeCase{"213 ", code::kLibraryException, -1, L"f.bin", {"SIZE /dir/f.bin", "QUIT"}}));

TEST_F(FtpProbeTest, RestReplyDecidesRangeSupport) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"350 Restarting at 1", true},
        {"350 Restart position accepted (1).", true},
        {"350 Restart position accepted; send RETR", false},
        {"502 Not implemented", false},
    };
    for (const auto& [reply, ranges] : cases) {
        server_.SetRestReply(reply);
        EXPECT_EQ(Probe(server_.Url("/dir/f.bin")), code::kSuccess) << reply;
        EXPECT_EQ(probe_->IsRangeSupported(), ranges) << reply;
    }
}

TEST_F(FtpProbeTest, AddressEndingInASlashNamesTheFileUnknown) {
    server_.SetSizeReply("213 5");

    EXPECT_EQ(Probe(server_.Url("/dir/")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileName(), L"Unknown");
}

TEST_F(FtpProbeTest, LineBreakInThePathSendsNoCommand) {
    probetest::CapturedLog log;

    EXPECT_EQ(Probe(server_.Url("/f.bin%0D%0ADELE%20f.bin")), code::kLibraryException);
    EXPECT_EQ(server_.ConnectionCount(), 0);
    EXPECT_NE(log.Text().find("Error response: "), std::string::npos);
}

// Control characters in a decoded login would end the USER or PASS line and
// send a command of the address's choosing (an HTTP redirect can name such an
// address): nothing at all is sent.
TEST_F(FtpProbeTest, ControlCharactersInTheLoginSendNothing) {
    const std::vector<std::string> urls = {
        server_.Url("/dir/f.bin", "anonymous", "x%0d%0aDELE%20victim.txt"),
        server_.Url("/dir/f.bin", "anonymous%0d%0aDELE%20victim.txt", "x"),
        server_.Url("/dir/f.bin", "anonymous", "x%0aDELE%20victim.txt"),
        server_.Url("/dir/f.bin", "anonymous", "x%00y"),
        server_.Url("/dir/f.bin", "anonymous", "x%1By"),
        server_.Url("/dir/f.bin", "anonymous", "x%7Fy"),
    };
    for (const std::string& url : urls) {
        EXPECT_EQ(Probe(url), code::kLibraryException) << url;
        EXPECT_NE(probe_->GetErrorMessage().find(L"Control character"), std::wstring::npos);
    }
    // The configured login is refused alike.
    config_->SetFtpUser(L"anonymous");
    config_->SetFtpPassword(L"x\r\nDELE victim.txt");
    EXPECT_EQ(Probe(server_.Url("/dir/f.bin")), code::kLibraryException);

    EXPECT_EQ(server_.ConnectionCount(), 0);
    EXPECT_TRUE(server_.Commands().empty());
}

// The configured time-out bounds the wait for the greeting: a server that
// greets only after a while is given up well before it does.
TEST_F(FtpProbeTest, SilentServerTimesOutAtTheConfiguredTimeout) {
    server_.SetGreetingDelay(std::chrono::seconds(8));
    config_->SetConnectTimeout(300);
    probetest::CapturedLog log;

    EXPECT_EQ(Probe(server_.Url("/dir/f.bin")), code::kLibraryException);
    // The exception's own message, without the library's class name.
    EXPECT_EQ(probe_->GetErrorMessage(), L"No reply from the FTP server within 300 ms");
    EXPECT_TRUE(
        log.Has(common::kLogError, "Error response: No reply from the FTP server within 300 ms"));
    EXPECT_TRUE(server_.Commands().empty());
}

// A greeting whose last line never comes is given up after a bounded size,
// not read into memory for as long as the server keeps sending.
TEST_F(FtpProbeTest, EndlessGreetingEndsTheProbeAtABoundedSize) {
    server_.SetEndlessGreeting(4 * 1024 * 1024);
    probetest::CapturedLog log;

    EXPECT_EQ(Probe(server_.Url("/dir/f.bin")), code::kLoginFailed);
    EXPECT_EQ(probe_->GetErrorMessage(), L"FTP reply longer than 65536 bytes");
    EXPECT_TRUE(log.Has(common::kLogError, "Failed to login ftp"));
    EXPECT_TRUE(server_.Commands().empty());
}

// A greeting that trickles in a line at a time never lets the wait for the
// reply run out; the whole reply must come within the time-out.
TEST_F(FtpProbeTest, TricklingGreetingTimesOut) {
    server_.SetEndlessGreeting(1024 * 1024, std::chrono::milliseconds(50));
    config_->SetConnectTimeout(500);

    EXPECT_EQ(Probe(server_.Url("/dir/f.bin")), code::kLibraryException);
    EXPECT_EQ(probe_->GetErrorMessage(), L"No reply from the FTP server within 500 ms");
    EXPECT_TRUE(server_.Commands().empty());
}

TEST(FtpProbeConnectTest, NothingListeningGivesLibraryFailure) {
    CFtpServerFile probe(
        FromUtf8("ftp://127.0.0.1:" + std::to_string(probetest::UnusedPort()) + "/f.bin"), {},
        std::make_shared<CConfig>());

    EXPECT_EQ(probe.Probe(), code::kLibraryException);
    EXPECT_NE(probe.GetErrorMessage(), L"");
}

TEST(FtpProbeConnectTest, ServerClosingInsideAMultiLineReplyEndsTheProbe) {
    // A hostile server: the start of a multi-line greeting, then it hangs up.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::thread server([&] {
        Poco::Net::StreamSocket client = listener.acceptConnection();
        client.sendBytes("220-hello\r\n", 11);
        client.shutdown();
        client.close();
    });
    CFtpServerFile probe(
        FromUtf8("ftp://127.0.0.1:" + std::to_string(listener.address().port()) + "/f.bin"), {},
        std::make_shared<CConfig>());
    const int32_t result = probe.Probe();
    server.join();
    EXPECT_TRUE(result == code::kLoginFailed || result == code::kLibraryException) << result;
    EXPECT_NE(probe.GetErrorMessage(), L"");
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/ResultCodes.h"
#include "downloader/transfer/FtpDownloader.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/UnansweredListener.h"
#include "tests/transfer/SegmentDownload.h"

namespace downloader::testing {
namespace {

namespace code = common::code;
using testsupport::PatternBytes;
using testsupport::TestFtpServer;
using Worker = CodeRecorder<CFtpDownloader>;

constexpr int64_t kSize = 300000;

// Command lines that start with `verb`, without trailing blanks.
std::vector<std::string> CommandsOf(const TestFtpServer& server, const std::string& verb) {
    std::vector<std::string> found;
    for (std::string line : server.Commands()) {
        if (line.compare(0, verb.size(), verb) != 0) continue;
        line.erase(line.find_last_not_of(' ') + 1);
        found.push_back(line);
    }
    return found;
}

class FtpDownloaderTest : public ::testing::Test {
protected:
    FtpDownloaderTest() : content(PatternBytes(kSize)) { server.AddFile("/dir/f.bin", content); }

    TestFtpServer server;
    std::string content;
};

struct CredentialCase {
    const char* name;
    const char* user;      // written in the address; empty for none
    const char* password;  // written in the address; empty for none
    const char* userLine;
    const char* passLine;
};

class FtpCredentialTest : public FtpDownloaderTest,
                          public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(FtpCredentialTest, LogsInWithAddressCredentials) {
    const CredentialCase& c = GetParam();
    ::setenv("TESSARY_FTP_PASSWORD", "tester@tessary.example", 1);
    server.AddUser("alice", "s3cret");
    server.AddUser("bob", "");
    server.AddUser("carol", "s3cret@:/");
    SegmentDownload download(kSize, 1);
    LogCapture log;

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/dir/f.bin", c.user, c.password), 0), "complete");

    EXPECT_EQ(CommandsOf(server, "USER"), std::vector<std::string>{c.userLine});
    EXPECT_EQ(CommandsOf(server, "PASS"), std::vector<std::string>{c.passLine});
    EXPECT_EQ(download.FileBytes(), content);
    EXPECT_TRUE(log.LinesWith("s3cret").empty());
    EXPECT_TRUE(log.LinesWith("tester@").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FtpCredentialTest,
    ::testing::Values(
        CredentialCase{"UserAndPassword", "alice", "s3cret", "USER alice", "PASS s3cret"},
        CredentialCase{"UserOnly", "bob", "", "USER bob", "PASS"},
        CredentialCase{"PercentDecoded", "c%61rol", "s3cret%40%3A%2F", "USER carol",
                       "PASS s3cret@:/"},
        CredentialCase{"Anonymous", "", "", "USER anonymous", "PASS tester@tessary.example"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FtpDownloaderTest, RefusedLoginIsRetriedOnNewConnections) {
    server.RefuseLogin(true);
    SegmentDownload download(kSize, 1);
    download.Config().SetRetryCount(2);

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 0), "state 5");

    EXPECT_EQ(worker.LoginCodes(), std::vector<int32_t>(2, code::kLoginFailed));
    EXPECT_EQ(server.ConnectionCount(), 2);
    EXPECT_TRUE(CommandsOf(server, "RETR").empty());
}

TEST_F(FtpDownloaderTest, LongCredentialsAreParsedWithoutACrash) {
    // 50 KB of user name once overflowed the stack of a regular expression.
    const std::string user(50000, 'u');
    server.AddUser(user, "pw");
    SegmentDownload download(kSize, 1);

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/dir/f.bin", user, "pw"), 0), "complete");
    EXPECT_EQ(CommandsOf(server, "USER"), std::vector<std::string>{"USER " + user});
    EXPECT_EQ(download.FileBytes(), content);
}

struct LimitCase {
    const char* name;
    const char* refusal;
};

// Failure messages name the case rather than its bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FtpConnectionLimitTest : public FtpDownloaderTest,
                               public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FtpConnectionLimitTest, RefusalAtTheLimitEndsForbiddenWithItsCode) {
    server.SetConnectionLimit(0, GetParam().refusal);
    SegmentDownload download(kSize, 1);
    download.Config().SetRetryCount(2);

    Worker worker;
    // Forbidden, not failed: the task restarts the worker when a slot frees.
    EXPECT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 0), "forbidden");
    EXPECT_EQ(worker.LoginCodes(), std::vector<int32_t>(2, code::kTooManyConnections));
    EXPECT_EQ(download.listener.ForbiddenCodes(), std::vector<int32_t>{code::kTooManyConnections});
    EXPECT_EQ(server.RefusedConnections(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FtpConnectionLimitTest,
    ::testing::Values(LimitCase{"Greeting", "421 Too many connections from this address."},
                      LimitCase{"Login", "530 Too many connections (2) from this IP"},
                      LimitCase{"LoginMaximum",
                                "530 Sorry, the maximum number of clients (1) is reached"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RestCase {
    const char* name;
    int32_t segments;
    int32_t index;
    bool rangeFlag;
    std::optional<std::string> restReply;
    std::optional<std::string> restLine;  // nullopt: no REST sent
    bool completes;
};

class FtpRestTest : public FtpDownloaderTest, public ::testing::WithParamInterface<RestCase> {};

TEST_P(FtpRestTest, RestartsRightBeforeRetrieve) {
    const RestCase& c = GetParam();
    server.SetRestReply(c.restReply);
    SegmentDownload download(kSize, c.segments, c.rangeFlag);
    download.Config().SetRetryCount(2);
    const auto segment = download.Segment(c.index);

    Worker worker;
    const std::string outcome = download.Run(worker, server.Url("/dir/f.bin"), c.index);

    const std::vector<std::string> commands = server.Commands();
    const auto retr = std::find(commands.begin(), commands.end(), "RETR /dir/f.bin");
    const auto rest = std::find_if(commands.begin(), commands.end(), [](const std::string& line) {
        return line.rfind("REST", 0) == 0;
    });
    if (c.restLine) {
        ASSERT_NE(rest, commands.end());
        EXPECT_EQ(*rest, *c.restLine);
        ASSERT_NE(rest, commands.begin());
        const std::string& before = *(rest - 1);
        EXPECT_TRUE(before == "EPSV" || before == "PASV") << before;
    } else {
        EXPECT_EQ(rest, commands.end());
    }
    const std::string bytes = download.FileBytes();
    const std::string wanted =
        content.substr(segment->GetStart(), segment->GetEnd() - segment->GetStart());
    const std::string got = bytes.substr(segment->GetStart(), wanted.size());
    if (c.completes) {
        EXPECT_EQ(outcome, "complete");
        ASSERT_NE(retr, commands.end());
        if (c.restLine) {
            EXPECT_EQ(retr, rest + 1);
        }
        EXPECT_EQ(got, wanted);
    } else {
        // Not retried, and the file's first bytes never land in the segment.
        EXPECT_EQ(outcome, "state 5");
        EXPECT_EQ(worker.PassCodes(), std::vector<int32_t>{code::kNetworkError});
        EXPECT_EQ(retr, commands.end());
        EXPECT_EQ(got, std::string(wanted.size(), '\0'));
    }
    EXPECT_EQ(CommandsOf(server, "QUIT").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FtpRestTest,
    ::testing::Values(
        RestCase{"SecondSegment", 2, 1, true, std::nullopt, "REST 150000", true},
        RestCase{"FirstSegment", 2, 0, true, std::nullopt, "REST 0", true},
        RestCase{"NoRangeSupport", 1, 0, false, std::nullopt, std::nullopt, true},
        RestCase{"RefusedAtOffset", 2, 1, true, "502 Not implemented", "REST 150000", false},
        RestCase{"RefusedAtStart", 2, 0, true, "502 Not implemented", "REST 0", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without restart support the server sends the file from its first byte on
// every attempt, so a retried segment starts again there.
TEST_F(FtpDownloaderTest, RetryWithoutRangesStartsAgainAtTheFirstByte) {
    server.SetDropAfter(100000, 1);
    SegmentDownload download(kSize, 1, false);
    download.Config().SetRetryCount(2);

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 0), "complete");

    EXPECT_EQ(CommandsOf(server, "RETR").size(), 2u);
    EXPECT_TRUE(CommandsOf(server, "REST").empty());
    EXPECT_EQ(download.FileBytes(), content);
}

TEST_F(FtpDownloaderTest, EveryPassLogsInOnceAndQuitsOnce) {
    server.SetDropAfter(100000);
    SegmentDownload download(kSize, 1);
    download.Config().SetRetryCount(3);

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 0), "state 5");

    EXPECT_EQ(worker.PassCodes(), std::vector<int32_t>(3, code::kConnectFailed));
    EXPECT_EQ(server.ConnectionCount(), 3);
    EXPECT_EQ(CommandsOf(server, "USER").size(), 3u);
    EXPECT_EQ(CommandsOf(server, "RETR").size(), 3u);
    EXPECT_EQ(CommandsOf(server, "QUIT").size(), 3u);
}

TEST_F(FtpDownloaderTest, DataGoesToTheControlServerWhateverHostThePassiveReplyNames) {
    // Nothing listens on 127.0.0.2: following the reply would fail.
    server.SetPassiveHost("127,0,0,2");
    SegmentDownload download(kSize, 2);
    download.Config().SetRetryCount(1);
    const auto segment = download.Segment(1);

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 1), "complete");

    EXPECT_EQ(CommandsOf(server, "PASV").size(), 1u);
    const std::string wanted =
        content.substr(segment->GetStart(), segment->GetEnd() - segment->GetStart());
    EXPECT_EQ(download.FileBytes().substr(segment->GetStart(), wanted.size()), wanted);
}

// A control connect that never completes is broken by the worker's destruction.
TEST(FtpDownloaderStopTest, DestroyingWorkerInAStalledConnectBreaksIt) {
    testsupport::UnansweredListener unanswered;
    SegmentDownload download(kSize, 1);
    download.Config().SetConnectTimeout(600000);  // the connect would wait out the test
    auto worker = std::make_unique<Worker>();
    worker->SetExitWait(50);
    download.Start(*worker, unanswered.Url("ftp", "/dir/f.bin"), 0);
    ASSERT_TRUE(download.listener.WaitFor("state 3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    worker.reset();  // returns only once the blocked connect was broken

    const auto events = download.listener.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 0);
}

}  // namespace
}  // namespace downloader::testing

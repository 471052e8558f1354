#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
using testsupport::RetrieveFault;
using testsupport::Sha256Hex;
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
    const char* user;           // written in the address; empty for none
    const char* password;       // written in the address; empty for none
    const wchar_t* configured;  // FtpUser, with FtpPassword "p@ss:w%41rd"; empty for none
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
    server.AddUser("dan@home", "p@ss:w%41rd");
    SegmentDownload download(kSize, 1);
    download.Config().SetFtpUser(c.configured);
    download.Config().SetFtpPassword(L"p@ss:w%41rd");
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
        CredentialCase{"UserAndPassword", "alice", "s3cret", L"", "USER alice", "PASS s3cret"},
        CredentialCase{"UserOnly", "bob", "", L"", "USER bob", "PASS"},
        CredentialCase{"PercentDecoded", "c%61rol", "s3cret%40%3A%2F", L"", "USER carol",
                       "PASS s3cret@:/"},
        CredentialCase{"Anonymous", "", "", L"", "USER anonymous", "PASS tester@tessary.example"},
        // The address wins over the configured login; without user-info the
        // configured one is sent exactly as given ("%41" is no escape there).
        CredentialCase{"AddressOverConfigured", "alice", "s3cret", L"dan@home", "USER alice",
                       "PASS s3cret"},
        CredentialCase{"Configured", "", "", L"dan@home", "USER dan@home", "PASS p@ss:w%41rd"}),
    [](const auto& info) { return std::string(info.param.name); });

// A decoded line break in the login would send a command of the address's
// choosing after USER or PASS: the worker refuses before it connects.
TEST_F(FtpDownloaderTest, ControlCharactersInTheLoginSendNothing) {
    SegmentDownload download(kSize, 1);
    LogCapture log;

    Worker worker;
    EXPECT_EQ(
        download.Run(worker, server.Url("/dir/f.bin", "anonymous", "x%0d%0aDELE%20victim.txt"), 0),
        "state Failed");

    EXPECT_EQ(server.ConnectionCount(), 0);
    EXPECT_TRUE(server.Commands().empty());
    EXPECT_FALSE(log.LinesWith("Login Implement fail").empty());
}

TEST_F(FtpDownloaderTest, RefusedLoginIsRetriedOnNewConnections) {
    server.RefuseLogin(true);
    SegmentDownload download(kSize, 1);
    download.Config().SetRetryCount(2);

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 0), "state Failed");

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
        EXPECT_EQ(outcome, "state Failed");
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
    EXPECT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 0), "state Failed");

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
    ASSERT_TRUE(download.listener.WaitFor("state Connecting"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    worker.reset();  // returns only once the blocked connect was broken

    const auto events = download.listener.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 0);
}

}  // namespace
}  // namespace downloader::testing

namespace downloader::testing {
namespace {

// The configured time-out bounds every wait of the worker: a server that
// greets only after a while is given up (not retried, like any control
// connection that cannot be set up) before it does.
TEST_F(FtpDownloaderTest, SilentGreetingTimesOutAtTheConfiguredTimeout) {
    server.SetGreetingDelay(std::chrono::seconds(8));
    SegmentDownload download(kSize, 1);
    download.Config().SetConnectTimeout(300);
    download.Config().SetRetryCount(2);
    LogCapture log;

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 0), "state Failed");

    EXPECT_FALSE(log.LinesWith("Login Implement fail").empty());
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_TRUE(server.Commands().empty());
}

// A data connection that falls silent is a broken connection once the
// configured time-out has passed, and the attempt is retried.
TEST_F(FtpDownloaderTest, SilentDataConnectionBreaksAtTheConfiguredTimeout) {
    std::atomic<int> transfers{0};
    server.SetRetrieveHook([&](std::uint64_t, std::uint64_t) -> std::optional<RetrieveFault> {
        if (transfers++ > 0) return std::nullopt;
        RetrieveFault stall;
        stall.pause = testsupport::Pause{100000, std::chrono::seconds(20)};
        return stall;
    });
    SegmentDownload download(kSize, 1);
    download.Config().SetConnectTimeout(300);
    download.Config().SetRetryCount(2);
    LogCapture log;

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 0), "complete");

    EXPECT_EQ(worker.PassCodes(), (std::vector<int32_t>{code::kConnectFailed, 0}));
    EXPECT_FALSE(
        log.LinesWith("FTP data connection failed: No data from the FTP server within 300 ms")
            .empty());
    EXPECT_EQ(Sha256Hex(download.FileBytes()), Sha256Hex(content));
}

struct TransferEndCase {
    const char* name;
    bool cut;  // the data connection closes after 100000 bytes
    std::optional<std::string> endReply;
    bool silentEnd;
};

void PrintTo(const TransferEndCase& c, std::ostream* os) { *os << c.name; }

class FtpUnknownSizeTest : public FtpDownloaderTest,
                           public ::testing::WithParamInterface<TransferEndCase> {};

// With the size unknown (a server without SIZE) only the end of the data
// connection followed by the server's confirmation ends the file; anything
// else is a broken connection, retried, never a complete file.
TEST_P(FtpUnknownSizeTest, OnlyAConfirmedEndCompletesTheFile) {
    const TransferEndCase& c = GetParam();
    std::atomic<int> transfers{0};
    server.SetRetrieveHook([&](std::uint64_t, std::uint64_t) -> std::optional<RetrieveFault> {
        if (transfers++ > 0) return std::nullopt;
        RetrieveFault fault;
        if (c.cut) fault.dropAfter = 100000;
        fault.endReply = c.endReply;
        fault.silentEnd = c.silentEnd;
        return fault;
    });
    SegmentDownload download(-1, 1);
    download.Config().SetConnectTimeout(300);
    download.Config().SetRetryCount(2);

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/dir/f.bin"), 0), "complete");

    EXPECT_EQ(worker.PassCodes(), (std::vector<int32_t>{code::kConnectFailed, 0}));
    EXPECT_EQ(CommandsOf(server, "RETR").size(), 2u);
    EXPECT_EQ(Sha256Hex(download.FileBytes()), Sha256Hex(content));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FtpUnknownSizeTest,
    ::testing::Values(TransferEndCase{"CutThenAborted", true, std::nullopt, false},
                      TransferEndCase{"CutThenHangUp", true, "", false},
                      TransferEndCase{"CutThenSilence", true, std::nullopt, true},
                      TransferEndCase{"WholeThenAborted", false,
                                      "426 Connection closed; transfer aborted.", false},
                      TransferEndCase{"WholeThenRefused", false, "451 Local error in processing.",
                                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of unknown size resumed after the server's file became shorter than
// the bytes already stored: the data connection ends inside the bytes fetched
// again, so the server has another version, never a complete file.
TEST_F(FtpDownloaderTest, UnknownSizeEndingBeforeTheStoredBytesIsAnotherVersion) {
    constexpr int64_t kStored = 60000;
    // The new version ends inside the overlap fetched again, or before it.
    for (const int64_t shorter : {kStored - 500, int64_t{30000}}) {
        SCOPED_TRACE(shorter);
        TestFtpServer changed;
        changed.AddFile("/dir/f.bin", content.substr(0, static_cast<size_t>(shorter)));
        SegmentDownload download(-1, 1);
        download.Store(0, content.substr(0, kStored));
        download.Segment(0)->SetProgress(download.Segment(0)->GetStart() + kStored);
        download.Config().SetRetryCount(3);

        Worker worker;
        EXPECT_EQ(download.Run(worker, changed.Url("/dir/f.bin"), 0), "state Failed");
        EXPECT_EQ(worker.PassCodes(), std::vector<int32_t>{code::kRemoteChanged});
    }
}

// A SIZE that is smaller than the file: the last segment's data connection
// goes on past the planned end. Those bytes belong to another version of the
// file (or the size was wrong), so the pass fails with -10622, is not
// retried, and the segment is never reported complete.
TEST_F(FtpDownloaderTest, DataPastThePlannedSizeFailsTheLastSegment) {
    for (const int64_t extra : {int64_t{1}, int64_t{20000}}) {
        SCOPED_TRACE(extra);
        TestFtpServer longer;
        longer.AddFile("/dir/f.bin", content);
        SegmentDownload download(kSize - extra, 2);
        download.Config().SetRetryCount(3);
        LogCapture log;

        Worker worker;
        EXPECT_EQ(download.Run(worker, longer.Url("/dir/f.bin"), 1), "state Failed");

        EXPECT_EQ(worker.PassCodes(), std::vector<int32_t>{code::kRemoteChanged});
        EXPECT_EQ(CommandsOf(longer, "RETR").size(), 1u);
        EXPECT_FALSE(download.Segment(1)->IsComplete());
    }
}

}  // namespace
}  // namespace downloader::testing

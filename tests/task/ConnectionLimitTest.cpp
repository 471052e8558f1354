// Servers that allow only a few connections per client: the refused workers
// wait and are restarted as others finish, and the file is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "TaskHarness.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/transfer/WorkerRecorder.h"

namespace {

using tasktest::LocalConfig;
using tasktest::RecordingListener;
using tasktest::StartTask;
using testsupport::PatternBytes;
using testsupport::Response;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

constexpr std::uint64_t kSize = 600000;
// Slow enough that every connection of the plan asks while the first ones
// still download.
constexpr std::uint64_t kBytesPerSecond = 800000;

struct LimitCase {
    const char* name;
    bool ftp;
    int limit;
    int connections;
    const char* refusal;  ///< FTP refusal line, or the HTTP status as text
};

// Failure messages name the case rather than its bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ConnectionLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ConnectionLimitTest, RefusedWorkersWaitForAFreeSlotAndTheFileIsExact) {
    const LimitCase& c = GetParam();
    const std::string body = PatternBytes(kSize, 31);
    testsupport::TestHttpServer http;
    testsupport::TestFtpServer ftp;
    std::string url;
    if (c.ftp) {
        ftp.AddFile("/f.bin", body);
        ftp.SetRateLimit(kBytesPerSecond);
        ftp.SetConnectionLimit(c.limit, c.refusal);
        url = ftp.Url("/f.bin");
    } else {
        testsupport::Route route = testsupport::Route::Bytes(body);
        route.rateLimit = kBytesPerSecond;
        http.AddRoute("/f.bin", route);
        testsupport::Response refusal = testsupport::Response::Status(std::stoi(c.refusal));
        refusal.headers = {{"Retry-After", "0"}};
        http.SetConnectionLimit(c.limit, refusal);
        url = http.Url("/f.bin");
    }
    testsupport::TempDir folder;
    auto config = LocalConfig(c.connections);
    config->SetRetryCount(3);
    config->SetRetryInterval(50);
    downloader::testing::LogCapture log;
    RecordingListener listener;

    auto [task, code] = StartTask(url, folder.Path(), config, listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    task.reset();

    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    const int refused = c.ftp ? ftp.RefusedConnections() : http.RefusedConnections();
    EXPECT_GT(refused, 0);
    // The log keeps a running count; its last figure is every refusal.
    const auto counts = log.LinesWith("Connections refused by the server's connection limit: ");
    ASSERT_FALSE(counts.empty());
    EXPECT_NE(counts.back().find("limit: " + std::to_string(refused)), std::string::npos)
        << counts.back();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionLimitTest,
    ::testing::Values(
        LimitCase{"HttpOne503", false, 1, 3, "503"}, LimitCase{"HttpTwo503", false, 2, 4, "503"},
        LimitCase{"HttpTwo429", false, 2, 3, "429"},
        LimitCase{"FtpOneGreeting421", true, 1, 3, "421 Too many connections from this address."},
        LimitCase{"FtpTwoGreeting421", true, 2, 4, "421 Too many connections from this address."},
        LimitCase{"FtpTwoLogin530", true, 2, 3,
                  "530 Sorry, the maximum number of clients (2) is reached"}),
    [](const auto& info) { return std::string(info.param.name); });

// With helping on, a worker that fails for good leaves its rest to the
// others; its connection's slot is then free, and a worker that the server
// refused for its connection limit until it gave up waits for that slot. It
// must take it, or the rest waits for that worker while nothing restarts it.
TEST(RefusedHelperTest, AWorkerThatFailedForGoodFreesItsSlotForARefusedOne) {
    constexpr int kAttempts = 2;
    const std::string body = PatternBytes(kSize, 33);
    const int64_t secondSegment = static_cast<int64_t>(kSize) / 2;
    // What the server has answered so far, for the order below.
    struct Answers {
        std::mutex lock;
        std::condition_variable changed;
        int refusals = 0;  // of the second segment
        int failures = 0;  // of the first segment
    };
    auto answers = std::make_shared<Answers>();
    testsupport::TestHttpServer http;
    testsupport::Route route = testsupport::Route::Bytes(body);
    // The second segment's worker is refused until it waits for a slot; only
    // then does the first segment's worker fail for good; after that every
    // range is served.
    route.hook = [=](const testsupport::RecordedRequest& request) -> std::optional<Response> {
        const auto range = request.Header("Range");
        if (!range || *range == "bytes=0-1") return std::nullopt;  // the probe
        std::unique_lock<std::mutex> lock(answers->lock);
        if (answers->failures == kAttempts) return std::nullopt;
        if (std::stoll(range->substr(6)) >= secondSegment) {
            ++answers->refusals;
            answers->changed.notify_all();
            Response refusal = Response::Status(503);
            refusal.headers = {{"Retry-After", "0"}};
            return refusal;
        }
        answers->changed.wait(lock, [&] { return answers->refusals == kAttempts; });
        ++answers->failures;
        Response failure = Response::Status(500);
        failure.closeAfter = true;
        return failure;
    };
    http.AddRoute("/f.bin", route);
    testsupport::TempDir folder;
    auto config = LocalConfig(2);
    config->SetHelpSegments(true);
    config->SetRetryCount(kAttempts);
    RecordingListener listener;

    auto [task, code] = StartTask(http.Url("/f.bin"), folder.Path(), config, listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd()) << "the rest waited for a worker nothing restarted";
    task.reset();
    EXPECT_TRUE(listener.Saw("worker 1 state Forbidden"));
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
}

TEST(RetryAfterTest, ARefusedAttemptWaitsAsLongAsTheServerAsks) {
    const std::string body = PatternBytes(100000, 32);
    testsupport::TestHttpServer http;
    testsupport::Route route = testsupport::Route::Bytes(body);
    testsupport::Response busy = testsupport::Response::Status(503);
    busy.headers = {{"Retry-After", "1"}};
    route.script = {testsupport::Response::Status(200, body), busy};  // the probe, then a refusal
    http.AddRoute("/f.bin", route);
    testsupport::TempDir folder;
    auto config = LocalConfig(1);
    config->SetRetryInterval(10);
    RecordingListener listener;

    const auto start = std::chrono::steady_clock::now();
    auto [task, code] = StartTask(http.Url("/f.bin"), folder.Path(), config, listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(listener.Saw("task complete"));
    // The configured wait is 10 ms; the server asked for a second.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    const auto requests = http.RequestsFor("/f.bin");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    EXPECT_TRUE(listener.Saw("worker 0 error -12503"));
}

}  // namespace

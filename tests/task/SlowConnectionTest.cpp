// A connection far slower than its peers, or stalled while they deliver or
// after they delivered, is replaced by a new one from where it stands; a
// uniformly slow server keeps its connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "TaskHarness.h"
#include "platform/CoarseClock.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/transfer/WorkerRecorder.h"

using tasktest::LocalConfig;
using tasktest::RecordingListener;
using testsupport::PatternBytes;
using testsupport::RecordedRequest;
using testsupport::Response;

namespace {

// The first byte a ranged GET asked for; nullopt without a range.
std::optional<int64_t> FirstAsked(const RecordedRequest& request) {
    const auto range = request.Header("Range");
    if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
    return std::stoll(range->substr(6));
}

struct SlowCase {
    const char* name;
    int32_t connections;
    int64_t size;
    // Paces the answer to a ranged GET from `first`.
    std::function<void(Response&, int64_t first)> pacing;
    bool replaced;  // the second segment's connection is replaced
    // The task's clock jumps an hour once the peers completed: the look on
    // the task's loop finds the stall at once, and says how long it was on
    // that clock. Otherwise the clock runs as the system's.
    bool clockJumpsAfterPeers = false;
};

void PrintTo(const SlowCase& c, std::ostream* out) { *out << c.name; }

class SlowConnectionTest : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowConnectionTest, OnlyAConnectionLaggingBehindFastPeersIsReplaced) {
    const SlowCase& c = GetParam();
    const std::string body = PatternBytes(static_cast<size_t>(c.size), 31);
    const int64_t second = c.size / c.connections;
    testsupport::TestHttpServer server;
    testsupport::Route route = testsupport::Route::Bytes(body);
    route.hook = [&](const RecordedRequest& request) -> std::optional<Response> {
        const auto first = FirstAsked(request);
        const auto range = request.Header("Range");
        if (!first || *range == "bytes=0-1") return std::nullopt;  // the probe
        const int64_t last = std::stoll(range->substr(range->find('-') + 1));
        Response part;
        part.body =
            body.substr(static_cast<size_t>(*first), static_cast<size_t>(last - *first + 1));
        part.contentRange = "bytes " + std::to_string(*first) + "-" + std::to_string(last) + "/" +
                            std::to_string(body.size());
        c.pacing(part, *first);
        return part;
    };
    server.AddRoute("/f.bin", route);
    testsupport::TempDir folder;
    downloader::testing::LogCapture log;
    auto config = LocalConfig(c.connections);
    config->SetReplaceSlowConnections(true);
    // One attempt: a replacement counted as a failed attempt would end it.
    config->SetRetryCount(0);
    // Long enough that only a replacement can end a stall.
    config->SetConnectTimeout(30000);
    RecordingListener listener;
    std::atomic<int64_t> clockOffsetNs{0};  // before the task, which reads it
    downloader::CDownloadTask task(downloader::CDownloadTask::Parameters{
        common::FromUtf8(server.Url("/f.bin")), common::FromUtf8(folder.Path()), 0, false});
    task.SetConfig(config);
    task.SetListener(&listener);
    task.SetClock([&clockOffsetNs] {
        return platform::CoarseClock::now() + std::chrono::nanoseconds(clockOffsetNs.load());
    });
    ASSERT_EQ(tasktest::StartAndWait(task, listener), 0);
    if (c.clockJumpsAfterPeers) {
        ASSERT_TRUE(listener.WaitFor("worker 0 complete"));
        ASSERT_TRUE(listener.WaitFor("worker 2 complete"));
        clockOffsetNs.store(std::chrono::nanoseconds(std::chrono::hours(1)).count());
    }
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(testsupport::Sha256File(folder.File("f.bin")), testsupport::Sha256Hex(body));

    std::vector<RecordedRequest> ofSecond;  // requests for the second segment
    for (const auto& request : server.RequestsFor("/f.bin")) {
        const auto first = FirstAsked(request);
        if (first && *first >= second && *first < 2 * second) ofSecond.push_back(request);
    }
    const auto replacing = log.LinesWith("replacing slow connection of segment 1");
    if (!c.replaced) {
        EXPECT_EQ(ofSecond.size(), 1u);
        EXPECT_TRUE(log.LinesWith("replacing slow connection").empty());
        return;
    }
    ASSERT_EQ(replacing.size(), 1u);
    if (c.clockJumpsAfterPeers) {
        EXPECT_NE(replacing[0].find("nothing for 36"), std::string::npos) << replacing[0];
    }
    ASSERT_EQ(ofSecond.size(), 2u);
    // A new connection, from where the first one stood (less the overlap).
    EXPECT_NE(ofSecond[1].connection, ofSecond[0].connection);
    EXPECT_GT(*FirstAsked(ofSecond[1]), second);
    EXPECT_LT(*FirstAsked(ofSecond[1]), second + 128 * 1024);
    EXPECT_FALSE(listener.Saw("worker 1 error -10609"));
}

INSTANTIATE_TEST_SUITE_P(Table, SlowConnectionTest,
                         ::testing::Values(
                             // The slow connection is replaced only after three slow samples
                             // in a row, each taken while a peer still delivers at a rate
                             // worth comparing with; a sample against a peer in its first
                             // second of one-byte reads (slow on a loaded machine) starts the
                             // count again. The peers deliver for eight seconds, twice what
                             // the three samples take, so the count is complete before they
                             // end: left alone, the slow connection would take 64 s.
                             SlowCase{"FarSlowerThanItsPeers", 3, 3 << 20,
                                      [](Response& r, int64_t first) {
                                          if (first == 1 << 20)
                                              r.rateLimit = 16 * 1024;
                                          else if (first % (1 << 20) == 0)
                                              r.rateLimit = 128 * 1024;
                                      },
                                      true},
                             SlowCase{"StalledWhileItsPeersDeliver", 3, 3 << 20,
                                      [](Response& r, int64_t first) {
                                          if (first == 1 << 20)
                                              r.pause = testsupport::Pause{64 * 1024};
                                          else if (first % (1 << 20) == 0)
                                              r.rateLimit = 192 * 1024;
                                      },
                                      true},
                             // The peers finish within a second, long before the stall is
                             // three seconds old: nobody samples when it is found.
                             SlowCase{"StalledAfterItsPeersFinished", 3, 3 << 20,
                                      [](Response& r, int64_t first) {
                                          if (first == 1 << 20)
                                              r.pause = testsupport::Pause{64 * 1024};
                                          else if (first % (1 << 20) == 0)
                                              r.rateLimit = 1 << 20;
                                      },
                                      true, true},
                             SlowCase{"UniformlySlowServer", 2, 256 * 1024,
                                      [](Response& r, int64_t) { r.rateLimit = 32 * 1024; },
                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

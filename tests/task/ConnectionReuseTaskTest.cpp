// Downloads that reuse connections: the probe's answer goes on as the first
// segment's, and the downloads of one process share idle connections.
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TaskHarness.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"
#include "tests/transfer/WorkerRecorder.h"

namespace {

using testsupport::PatternBytes;
using testsupport::RecordedRequest;
using testsupport::Response;
using testsupport::Route;
using testsupport::Sha256File;
using testsupport::Sha256Hex;
using testsupport::TestHttpServer;

std::shared_ptr<downloader::CConfig> ReusingConfig(int connections) {
    auto config = tasktest::LocalConfig(connections);
    config->SetReuseConnections(true);
    return config;
}

// Runs one task to its end; true when it completed.
bool Download(const std::string& url, const std::string& folder,
              const std::shared_ptr<downloader::CConfig>& config) {
    tasktest::RecordingListener listener;
    auto [task, code] = tasktest::StartTask(url, folder, config, listener);
    if (code != 0 || !listener.WaitForEnd()) return false;
    task.reset();
    return listener.Saw("task complete");
}

class SmallFileTest : public ::testing::TestWithParam<bool> {};

// Whether the server answers the probe's range (206) or sends the whole file (200).
TEST_P(SmallFileTest, TakesOneConnectionAndOneRequest) {
    TestHttpServer server;
    const std::string body = PatternBytes(20000, 61);
    Route route = Route::Bytes(body);
    route.ranges = GetParam();
    server.AddRoute("/small.bin", route);
    testsupport::TempDir folder;

    ASSERT_TRUE(Download(server.Url("/small.bin"), folder.Path(), ReusingConfig(1)));

    EXPECT_EQ(Sha256File(folder.File("small.bin")), Sha256Hex(body));
    EXPECT_EQ(server.ConnectionCount(), 1);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=0-");
}

INSTANTIATE_TEST_SUITE_P(RangesOrNot, SmallFileTest, ::testing::Bool());

TEST(ConnectionReuseTaskTest, TheProbesConnectionCarriesTheFirstSegment) {
    TestHttpServer server;
    const std::string body = PatternBytes(900000, 62);
    server.AddBytes("/f.bin", body);
    testsupport::TempDir folder;

    ASSERT_TRUE(Download(server.Url("/f.bin"), folder.Path(), ReusingConfig(3)));

    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    // The probe's request and one per later segment, each on its connection;
    // nothing else asks for the first byte.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(server.ConnectionCount(), 3);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=0-");
    EXPECT_EQ(requests[0].connection, 1);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_NE(requests[i].Header("Range").value_or("").rfind("bytes=0-", 0), 0u);
    }
}

// The plan of an earlier run resumes elsewhere than the first byte: the
// probe asks for two bytes only, and each segment asks for its own bytes.
TEST(ConnectionReuseTaskTest, AResumedPlanAsksForItsOwnBytes) {
    TestHttpServer server;
    const std::string body = PatternBytes(900000, 63);
    Route stalling = Route::Bytes(body);
    stalling.pause = testsupport::Pause{200000, testsupport::kForever};
    server.AddRoute("/f.bin", stalling);
    testsupport::TempDir folder;
    const auto config = ReusingConfig(3);
    {
        tasktest::RecordingListener listener;
        auto [task, code] =
            tasktest::StartTask(server.Url("/f.bin"), folder.Path(), config, listener);
        ASSERT_EQ(code, 0);
        while (task->GetDownloadedSize() < 3 * 150000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }  // stopped: its segments are recorded
    server.AddBytes("/f.bin", body);
    server.ClearRequests();

    ASSERT_TRUE(Download(server.Url("/f.bin"), folder.Path(), config));

    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);  // the probe and the three resumed segments
    // The probe found the record: an answer of the whole file would be cut
    // unread, after the server had sent what the socket buffers hold.
    EXPECT_EQ(requests[0].Header("Range"), "bytes=0-1");
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_NE(requests[i].Header("Range").value_or("").rfind("bytes=0-", 0), 0u);
    }
}

TEST(ConnectionReuseTaskTest, DownloadsInTurnShareTheIdleConnection) {
    TestHttpServer server;
    const std::string first = PatternBytes(30000, 64);
    const std::string second = PatternBytes(40000, 65);
    server.AddBytes("/first.bin", first);
    server.AddBytes("/second.bin", second);
    testsupport::TempDir folder;
    const auto config = ReusingConfig(1);

    ASSERT_TRUE(Download(server.Url("/first.bin"), folder.Path(), config));
    ASSERT_EQ(server.ConnectionCount(), 1);
    ASSERT_TRUE(Download(server.Url("/second.bin"), folder.Path(), config));

    EXPECT_EQ(Sha256File(folder.File("second.bin")), Sha256Hex(second));
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(server.RequestsOn(1), 2u);
}

struct ClosingCase {
    const char* name;
    std::function<void(TestHttpServer&, Route&)> serve;
    bool serverEndsConnections;  // every connection ends before the second download
    size_t requests;
};

class ClosingServerTaskTest : public ::testing::TestWithParam<ClosingCase> {};

// Two downloads of two segments in turn. The first leaves one idle connection
// (the probe's goes on as the first segment's and ends with the rest of the
// whole file's answer unread); the second download's probe would take it,
// but the server closes it.
TEST_P(ClosingServerTaskTest, CompletesWithoutSpendingARetry) {
    const ClosingCase& c = GetParam();
    TestHttpServer server;
    const std::string body = PatternBytes(600000, 66);
    Route route = Route::Bytes(body);
    c.serve(server, route);
    server.AddRoute("/f.bin", route);
    testsupport::TempDir first;
    testsupport::TempDir second;
    auto config = ReusingConfig(2);
    config->SetRetryCount(1);
    config->SetProbeRetries(1);

    ASSERT_TRUE(Download(server.Url("/f.bin"), first.Path(), config));
    if (c.serverEndsConnections) ASSERT_TRUE(server.WaitUntilNoConnectionIsOpen());
    ASSERT_TRUE(Download(server.Url("/f.bin"), second.Path(), config));

    EXPECT_EQ(Sha256File(second.File("f.bin")), Sha256Hex(body));
    EXPECT_EQ(server.ConnectionCount(), 4);
    EXPECT_EQ(server.Requests().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosingServerTaskTest,
    ::testing::Values(ClosingCase{"IdleConnectionsClosed",
                                  [](TestHttpServer& server, Route&) {
                                      server.SetIdleTimeout(std::chrono::milliseconds(20));
                                  },
                                  true, 4},
                      ClosingCase{"ConnectionCloseAnswers",
                                  [](TestHttpServer&, Route& route) { route.closeAfter = true; },
                                  {},
                                  4},
                      ClosingCase{"ClosedWhenTheNextRequestArrives",
                                  [](TestHttpServer& server, Route& route) {
                                      route.hook = [&server](const RecordedRequest& request)
                                          -> std::optional<Response> {
                                          if (server.RequestsOn(request.connection) == 1)
                                              return std::nullopt;
                                          Response hangUp;
                                          hangUp.hangUp = true;
                                          return hangUp;
                                      };
                                  },
                                  {},
                                  5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionReuseTaskTest, OffByDefaultEveryRequestHasItsOwnConnection) {
    TestHttpServer server;
    const std::string body = PatternBytes(900000, 67);
    server.AddBytes("/f.bin", body);
    testsupport::TempDir folder;

    ASSERT_TRUE(Download(server.Url("/f.bin"), folder.Path(), tasktest::LocalConfig(3)));

    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);  // the probe's two bytes and three segments
    EXPECT_EQ(server.ConnectionCount(), 4);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=0-1");
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(Poco::toLower(request.Header("Connection").value_or("")), "close");
    }
}

// Kept TLS connections serve only the host and checks they were made for; new
// connections to the host still resume its TLS session.
TEST(ConnectionReuseTaskTest, TlsConnectionsAreSharedOnlyUnderTheSameChecks) {
    const testsupport::TestCertificates certificates;
    TestHttpServer server(0, certificates.Good());
    const std::string body = PatternBytes(600000, 68);
    server.AddBytes("/f.bin", body);
    testsupport::TempDir folder;
    auto checked = ReusingConfig(2);
    checked->SetCaFile(common::FromUtf8(certificates.CaFile()));
    downloader::testing::LogCapture log;

    ASSERT_TRUE(Download(server.Url("/f.bin"), folder.Path(), checked));
    EXPECT_EQ(server.ConnectionCount(), 2);
    EXPECT_GE(log.LinesWith("TLS session resumed with 127.0.0.1:").size(), 1u);
    // The second segment's connection is kept; the first one's ended with the
    // rest of the probe's answer unread. The next download's probe takes the
    // kept one, its second segment opens one.
    testsupport::TempDir again;
    ASSERT_TRUE(Download(server.Url("/f.bin"), again.Path(), checked));
    EXPECT_EQ(Sha256File(again.File("f.bin")), Sha256Hex(body));
    EXPECT_EQ(server.ConnectionCount(), 3);

    auto unchecked = ReusingConfig(2);
    unchecked->SetTlsInsecure(true);
    testsupport::TempDir other;
    ASSERT_TRUE(Download(server.Url("/f.bin"), other.Path(), unchecked));
    EXPECT_EQ(Sha256File(other.File("f.bin")), Sha256Hex(body));
    EXPECT_EQ(server.ConnectionCount(), 5);  // none of the checked ones
}

}  // namespace

// Workers that reuse connections: a segment's request goes on the connection
// an earlier one left, bodies end at their length, and a server that closes
// or misstates a length costs a connection, never a wrong byte.
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/transfer/HttpDownloader.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TestHttpServer.h"
#include "tests/transfer/SegmentDownload.h"

namespace downloader::testing {
namespace {

using testsupport::PatternBytes;
using testsupport::RecordedRequest;
using testsupport::Response;
using testsupport::Route;
using testsupport::TestHttpServer;
using Worker = CodeRecorder<CHttpDownloader>;

constexpr int64_t kSize = 300000;
constexpr int32_t kSegments = 3;

// The number of requests the server read on connection `number` so far.
size_t RequestsOn(const TestHttpServer& server, int number) {
    size_t count = 0;
    for (const RecordedRequest& request : server.Requests()) count += request.connection == number;
    return count;
}

/// Each segment of the plan fetched by a worker of its own, one after the
/// other, so that each may take the connection the one before left.
class SegmentsInTurn {
public:
    SegmentsInTurn(int32_t retries, bool reuse = true) : download_(kSize, kSegments) {
        download_.Config().SetReuseConnections(reuse);
        download_.Config().SetRetryCount(retries);
    }

    /// Runs every segment; false when one did not complete.
    bool Run(const std::string& address, std::chrono::milliseconds pause = {}) {
        for (int32_t index = 0; index < kSegments; ++index) {
            std::this_thread::sleep_for(pause);
            Worker worker;
            download_.Start(worker, address, index);
            if (!download_.listener.WaitFor("complete", index + 1)) return false;
            passes_.push_back(worker.PassCodes());
        }
        return true;
    }

    /// The receive passes of each segment's worker, with their codes.
    const std::vector<std::vector<int32_t>>& Passes() const { return passes_; }
    std::string FileBytes() { return download_.FileBytes(); }

private:
    SegmentDownload download_;
    std::vector<std::vector<int32_t>> passes_;
};

TEST(ConnectionReuse, SegmentsInTurnShareOneConnection) {
    TestHttpServer server;
    const std::string content = PatternBytes(kSize, 41);
    server.AddBytes("/f.bin", content);
    SegmentsInTurn segments(1);

    ASSERT_TRUE(segments.Run(server.Url("/f.bin")));

    EXPECT_EQ(segments.FileBytes(), content);
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(RequestsOn(server, 1), static_cast<size_t>(kSegments));
    for (const RecordedRequest& request : server.Requests()) {
        EXPECT_NE(Poco::toLower(request.Header("Connection").value_or("")), "close");
    }
}

struct ClosingCase {
    const char* name;
    std::function<void(TestHttpServer&, Route&)> serve;
    std::chrono::milliseconds pause;  // between the segments
    size_t requests;
};

class ClosingServerTest : public ::testing::TestWithParam<ClosingCase> {};

// One attempt per segment is all a worker has: a connection the server closed
// between requests must cost no attempt.
TEST_P(ClosingServerTest, EverySegmentCompletesInItsOneAttemptOnANewConnection) {
    const ClosingCase& c = GetParam();
    TestHttpServer server;
    const std::string content = PatternBytes(kSize, 42);
    Route route = Route::Bytes(content);
    c.serve(server, route);
    server.AddRoute("/f.bin", route);
    SegmentsInTurn segments(1);

    ASSERT_TRUE(segments.Run(server.Url("/f.bin"), c.pause));

    EXPECT_EQ(segments.FileBytes(), content);
    EXPECT_EQ(server.ConnectionCount(), kSegments);
    EXPECT_EQ(server.Requests().size(), c.requests);
    for (const auto& passes : segments.Passes()) EXPECT_EQ(passes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosingServerTest,
    ::testing::Values(
        ClosingCase{"IdleConnectionsClosed",
                    [](TestHttpServer& server, Route&) {
                        server.SetIdleTimeout(std::chrono::milliseconds(20));
                    },
                    std::chrono::milliseconds(150), kSegments},
        ClosingCase{"ConnectionCloseAnswers", [](TestHttpServer&, Route& route) { route.closeAfter = true; },
                    {}, kSegments},
        // The close comes after the request went out: the kept connection
        // looked sound until the answer was due.
        ClosingCase{"ClosedWhenTheNextRequestArrives",
                    [](TestHttpServer& server, Route& route) {
                        route.hook = [&server](const RecordedRequest& request)
                            -> std::optional<Response> {
                            if (RequestsOn(server, request.connection) == 1) return std::nullopt;
                            Response hangUp;
                            hangUp.hangUp = true;
                            return hangUp;
                        };
                    },
                    {}, 2 * kSegments - 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct LyingCase {
    const char* name;
    int64_t misstatement;  // added to the true length in "Content-Length"
    bool passesFail;       // whether the second segment needs more than one pass
};

class LyingLengthTest : public ::testing::TestWithParam<LyingCase> {};

// The second answer on the kept connection states a wrong length and keeps
// the connection open; its true bytes come late, so the connection may go back
// to the pool before they arrive.
TEST_P(LyingLengthTest, NeverPutsAWrongByteIntoTheFile) {
    const LyingCase& c = GetParam();
    TestHttpServer server;
    const std::string content = PatternBytes(kSize, 43);
    Route route = Route::Bytes(content);
    route.hook = [&](const RecordedRequest& request) -> std::optional<Response> {
        if (request.connection != 1 || RequestsOn(server, 1) != 2) return std::nullopt;
        // "bytes=FIRST-LAST" of the second segment, answered with its true bytes.
        const std::string range = request.Header("Range").value_or("bytes=0-0");
        const int64_t first = std::stoll(range.substr(6));
        const int64_t last = std::stoll(range.substr(range.find('-') + 1));
        const int64_t length = last - first + 1;
        Response lie;
        lie.body = content.substr(first, length);
        lie.contentRange = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                           std::to_string(kSize);
        lie.announcedLength = length + c.misstatement;
        lie.keepOpen = true;
        lie.pause = testsupport::Pause{
            static_cast<std::uint64_t>(std::min(length, length + c.misstatement)),
            std::chrono::milliseconds(300)};
        return lie;
    };
    server.AddRoute("/f.bin", route);
    SegmentsInTurn segments(5);

    ASSERT_TRUE(segments.Run(server.Url("/f.bin")));

    EXPECT_EQ(testsupport::Sha256Hex(segments.FileBytes()), testsupport::Sha256Hex(content));
    ASSERT_EQ(segments.Passes().size(), static_cast<size_t>(kSegments));
    EXPECT_EQ(segments.Passes()[1].size() > 1, c.passesFail);

    // The last segment never asks on the connection whose framing went wrong.
    EXPECT_NE(server.RequestsFor("/f.bin").back().connection, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LyingLengthTest,
    ::testing::Values(
        // The body ends early: the segment is retried, and the bytes beyond the
        // claimed end would be the next answer's head on that connection.
        LyingCase{"ClaimsFewerBytesThanItSends", -1000, true},
        // The segment has all its bytes before the claimed end: done, but the
        // connection cannot carry another request.
        LyingCase{"ClaimsMoreBytesThanItSends", 1000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionReuse, OffByDefaultEveryRequestHasItsOwnConnection) {
    TestHttpServer server;
    const std::string content = PatternBytes(kSize, 44);
    server.AddBytes("/f.bin", content);
    SegmentsInTurn segments(1, false);

    ASSERT_TRUE(segments.Run(server.Url("/f.bin")));

    EXPECT_EQ(segments.FileBytes(), content);
    EXPECT_EQ(server.ConnectionCount(), kSegments);
    for (const RecordedRequest& request : server.Requests()) {
        EXPECT_EQ(Poco::toLower(request.Header("Connection").value_or("")), "close");
    }
}

}  // namespace
}  // namespace downloader::testing

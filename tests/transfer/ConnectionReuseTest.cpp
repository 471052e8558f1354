// Workers that reuse connections: a segment's request goes on the connection
// an earlier one left, bodies end at their length, and a server that closes
// or misstates a length costs a connection, never a wrong byte.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/protocol/HttpConnection.h"
#include "downloader/protocol/HttpOpenAnswer.h"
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
            if (WaitForOutcome(index + 1) != "complete") return false;
            passes_.push_back(worker.PassCodes());
        }
        return true;
    }

    /// The receive passes of each segment's worker, with their codes.
    const std::vector<std::vector<int32_t>>& Passes() const { return passes_; }
    std::string FileBytes() { return download_.FileBytes(); }

private:
    // The `count`th outcome (complete, failed or forbidden) of the workers.
    std::string WaitForOutcome(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<std::string> outcomes;
            for (const std::string& event : download_.listener.Events()) {
                if (event == "complete" || event == "state Failed" || event == "forbidden") {
                    outcomes.push_back(event);
                }
            }
            if (outcomes.size() >= count) return outcomes[count - 1];
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "no outcome";
    }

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
    EXPECT_EQ(server.RequestsOn(1), static_cast<size_t>(kSegments));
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
    ::testing::Values(ClosingCase{"IdleConnectionsClosed",
                                  [](TestHttpServer& server, Route&) {
                                      server.SetIdleTimeout(std::chrono::milliseconds(20));
                                  },
                                  std::chrono::milliseconds(150), kSegments},
                      ClosingCase{"ConnectionCloseAnswers",
                                  [](TestHttpServer&, Route& route) { route.closeAfter = true; },
                                  {},
                                  kSegments},
                      // The close comes after the request went out: the kept connection
                      // looked sound until the answer was due.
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
                                  2 * kSegments - 1}),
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
        if (request.connection != 1 || server.RequestsOn(1) != 2) return std::nullopt;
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

INSTANTIATE_TEST_SUITE_P(Table, LyingLengthTest,
                         ::testing::Values(
                             // The body ends early: the segment is retried, and the bytes beyond
                             // the claimed end would be the next answer's head on that connection.
                             LyingCase{"ClaimsFewerBytesThanItSends", -1000, true},
                             // The segment has all its bytes before the claimed end: done, but the
                             // connection cannot carry another request.
                             LyingCase{"ClaimsMoreBytesThanItSends", 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HandedCase {
    const char* name;
    const char* askedRange;  // the probe's request
    const char* etag;        // the answer's validator
    int64_t serverSize;      // the file the server has now
    const char* outcome;
    size_t requests;  // the probe's included
};

class HandedAnswerTest : public ::testing::TestWithParam<HandedCase> {};

// The worker of the first segment takes the probe's open answer in place of
// its own request, and checks it against its plan as it would its own.
TEST_P(HandedAnswerTest, IsCheckedAsTheWorkersOwn) {
    const HandedCase& c = GetParam();
    TestHttpServer server;
    const std::string content = PatternBytes(c.serverSize, 45);
    Route route = Route::Bytes(content);
    route.headers = {{"ETag", c.etag}};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, kSegments);
    download.Config().SetReuseConnections(true);
    download.Config().SetRetryCount(2);
    download.headers = {{L"If-Range", L"\"v1\""}};
    download.version = {L"\"v1\"", L""};
    const Poco::URI uri(server.Url("/f.bin"));

    auto answer =
        std::make_shared<CHttpOpenAnswer>(CHttpOpenAnswer{common::FromUtf8(server.Url("/f.bin")),
                                                          ConnectionKeyOf(uri, download.Config()),
                                                          NewHttpSession(uri, download.Config()),
                                                          {},
                                                          nullptr});
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/f.bin",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Range", c.askedRange);
    answer->session->sendRequest(request);
    answer->body = &answer->session->receiveResponse(answer->response);
    download.handedAnswer = answer;

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/f.bin"), 0), c.outcome);
    EXPECT_EQ(server.Requests().size(), c.requests);
    const std::string stored = download.FileBytes().substr(0, kSize / kSegments);
    if (std::string(c.outcome) == "complete") {
        EXPECT_EQ(stored, content.substr(0, stored.size()));
    } else {
        EXPECT_EQ(stored, std::string(stored.size(), '\0'));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandedAnswerTest,
    ::testing::Values(HandedCase{"Planned", "bytes=0-", "\"v1\"", kSize, "complete", 1},
                      // Another version of the file: not retried.
                      HandedCase{"OtherValidator", "bytes=0-", "\"v2\"", kSize, "state Failed", 1},
                      HandedCase{"OtherSize", "bytes=0-", "\"v1\"", kSize + 1, "state Failed", 1},
                      // Bytes from elsewhere: refused, and the next attempt asks.
                      HandedCase{"StartsElsewhere", "bytes=5-", "\"v1\"", kSize, "complete", 2}),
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

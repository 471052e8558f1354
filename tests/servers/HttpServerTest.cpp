/*
 * Runs a TestHttpServer on the loopback address and checks what its routes send: ranges, scripted
 * statuses, redirects, damaged bodies, hooks and folder files. Fetch goes through Poco, which
 * parses the reply and decodes chunks, while Get and Exchange show the bytes as they came, for
 * cases where the exact head or a false length matters. Each of these calls opens a connection of
 * its own, which the connection counts depend on. Routes are registered before the request that
 * needs them, and the request log is read after the replies have arrived.
 */
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/servers/HttpClient.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace testsupport {
namespace {

struct PocoReply {
    int status;
    std::string body;
    Poco::Net::HTTPResponse response;
};

// An empty `range` sends no Range header at all. The body is copied to its end before the session
// goes out of scope and closes the connection.
PocoReply Fetch(const TestHttpServer& server, const std::string& target,
                const std::string& range = {}, const std::string& method = "GET") {
    Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!range.empty()) request.set("Range", range);
    session.sendRequest(request);
    PocoReply reply;
    std::istream& in = session.receiveResponse(reply.response);
    std::ostringstream body;
    Poco::StreamCopier::copyStream(in, body);
    reply.status = reply.response.getStatus();
    reply.body = body.str();
    return reply;
}

std::string HeaderOf(const std::string& head, const std::string& name) {
    // The line break in front ties the name to the start of a line, so "Length" does not match
    // inside "Content-Length". The match is case-sensitive.
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    // Skips the line break, the name and ": ", so 2 + 8 + 2 = 12 characters for "Location". The
    // last header has no line break after it; the search then yields npos and substr runs to the
    // end of the head.
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

TEST(TestHttpServer, RangesGiveTheAskedBytesAndContentRange) {
    const std::string body = PatternBytes(1000);
    TestHttpServer server;
    server.AddBytes("/f.bin", body);
    // The same bytes with ranges switched off: a Range header is ignored and the whole body comes
    // with 200.
    Route ignoring = Route::Bytes(body);
    ignoring.ranges = false;
    server.AddRoute("/plain.bin", ignoring);

    struct Case {
        std::string path, range;
        int status;
        std::string contentRange;
        std::size_t offset, length;
    };
    // An end past the body is clamped: 500-5000 gives bytes 500 to 999, which is 500 bytes. A
    // suffix of -10 starts at 1000 - 10 = 990. A start at 1000 is just past the last byte and
    // gives 416 with no body, while the reversed 7-3 is ignored as if no range had been sent. An
    // empty contentRange means that the header is absent.
    const std::vector<Case> cases = {
        {"/f.bin", "", 200, "", 0, 1000},
        {"/f.bin", "bytes=0-1", 206, "bytes 0-1/1000", 0, 2},
        {"/f.bin", "bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"/f.bin", "bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
        {"/f.bin", "bytes=-10", 206, "bytes 990-999/1000", 990, 10},
        {"/f.bin", "bytes=1000-", 416, "bytes */1000", 0, 0},
        {"/f.bin", "bytes=7-3", 200, "", 0, 1000},
        {"/plain.bin", "bytes=0-1", 200, "", 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.range);
        const auto reply = Fetch(server, c.path, c.range);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.response.get("Content-Range", ""), c.contentRange);
        EXPECT_EQ(reply.response.getContentLength64(), static_cast<int64_t>(c.length));
        EXPECT_EQ(reply.body, body.substr(c.offset, c.length));
    }
}

TEST(TestHttpServer, StreamsFilesToManyConnectionsAtOnce) {
    TempDir dir;
    const std::string body = PatternBytes(3 * 1024 * 1024 + 17, 7);
    WriteFile(dir.File("big.bin"), body);
    TestHttpServer server;
    server.AddFile("/big.bin", dir.File("big.bin"));

    constexpr std::size_t kParts = 16;
    // Rounded up so that 16 parts cover the body: 3145745 / 16 + 1 = 196610. The last part starts
    // at 2949150 and is cut by the min below to end at byte 3145744. The ends in a Range header
    // are inclusive, hence the - 1.
    const std::size_t part = body.size() / kParts + 1;
    std::vector<std::future<PocoReply>> replies;
    for (std::size_t i = 0; i < kParts; ++i) {
        const std::string range = "bytes=" + std::to_string(i * part) + "-" +
                                  std::to_string(std::min(body.size(), (i + 1) * part) - 1);
        replies.push_back(std::async(
            std::launch::async, [&server, range] { return Fetch(server, "/big.bin", range); }));
    }
    std::string joined;
    // The futures are read in the order of their ranges, so the pieces join correctly whichever
    // request finishes first. An exception thrown in Fetch comes out of get.
    for (auto& reply : replies) joined += reply.get().body;
    EXPECT_EQ(Sha256Hex(joined), Sha256Hex(body));
    EXPECT_EQ(server.ConnectionCount(), static_cast<int>(kParts));
}

TEST(TestHttpServer, ScriptedStatusesComeFirstThenNormalService) {
    TestHttpServer server;
    Route route = Route::Bytes("payload");
    // Each request uses up one entry: 503, 503, then 500 with its own body. From the fourth
    // request on the route serves its bytes, ranges included.
    route.script = StatusScript({503, 503});
    route.script.push_back(Response::Status(500, "short"));
    server.AddRoute("/s", route);

    EXPECT_EQ(Fetch(server, "/s").status, 503);
    EXPECT_EQ(Fetch(server, "/s").status, 503);
    const auto failed = Fetch(server, "/s");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "short");
    const auto served = Fetch(server, "/s", "bytes=0-2");
    EXPECT_EQ(served.status, 206);
    EXPECT_EQ(served.body, "pay");
    EXPECT_EQ(Fetch(server, "/missing").status, 404);
    // Scripted answers are logged like served ones: three from the script plus the range request.
    // The request for /missing is not among them.
    EXPECT_EQ(server.RequestsFor("/s").size(), 4u);
}

TEST(TestHttpServer, FixedStatusAndRedirectsAndHeaders) {
    TestHttpServer server;
    server.AddRoute("/gone", Response::Status(500, "oops"));
    server.AddRoute("/moved", Response::Redirect(302, "ftp://127.0.0.1/f.bin"));
    Route named = Route::Bytes("abc");
    named.contentDisposition = "attachment; filename=\"setup.exe\"";
    named.headers = {{"X-Test", "1"}};
    server.AddRoute("/named", named);

    // Asked twice because a fixed status, unlike a script entry, is not used up.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Fetch(server, "/gone").status, 500);
    const auto moved = Get(server.Port(), "/moved");
    // The first 12 characters are the protocol, a space and the status code.
    EXPECT_EQ(moved.head.substr(0, 12), "HTTP/1.1 302");
    EXPECT_EQ(HeaderOf(moved.head, "Location"), "ftp://127.0.0.1/f.bin");
    const auto reply = Fetch(server, "/named");
    EXPECT_EQ(reply.response.get("Content-Disposition"), "attachment; filename=\"setup.exe\"");
    EXPECT_EQ(reply.response.get("X-Test"), "1");
    EXPECT_EQ(reply.body, "abc");
}

TEST(TestHttpServer, BodyShapesOnTheWire) {
    const std::string body = PatternBytes(50000, 3);
    struct Case {
        const char* name;
        std::function<void(Route&)> shape;
        std::string contentLength;
        std::string receivedBody;
        bool chunked;
    };
    const std::vector<Case> cases = {
        {"no length", [](Route& r) { r.omitContentLength = true; }, "<none>", body, false},
        {"drop after 1000", [](Route& r) { r.dropAfter = 1000; }, "50000", body.substr(0, 1000),
         false},
        {"lying length", [](Route& r) { r.announcedLength = 60000; }, "60000", body, false},
        {"short pause",
         [](Route& r) {
             r.pause = Pause{100, std::chrono::milliseconds(20)};
         },
         "50000", body, false},
        {"rate limited", [](Route& r) { r.rateLimit = 1000000; }, "50000", body, false},
        {"chunked", [](Route& r) { r.chunked = true; }, "<none>", body, true},
    };
    TestHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Route route = Route::Bytes(body);
        c.shape(route);
        // Registering the same path again replaces the route of the previous case, so one server
        // serves them all.
        server.AddRoute("/b", route);
        const auto raw = Get(server.Port(), "/b");
        EXPECT_EQ(HeaderOf(raw.head, "Content-Length"), c.contentLength);
        if (c.chunked) {
            EXPECT_EQ(HeaderOf(raw.head, "Transfer-Encoding"), "chunked");
            // The raw body still holds the chunk sizes, so the content is fetched again through
            // Poco, which removes them.
            EXPECT_EQ(Fetch(server, "/b").body, c.receivedBody);
        } else {
            EXPECT_EQ(raw.body, c.receivedBody);
        }
    }
}

TEST(TestHttpServer, ContentRangeOverrideIsSentVerbatimWith206) {
    TestHttpServer server;
    Route route = Route::Bytes(PatternBytes(100));
    // Replaces the header only: the reply is still a 206 with the two bytes asked for.
    route.contentRange = "bytes 0-1/*";
    server.AddRoute("/r", route);
    // Get puts the extra lines into the request as they are, so each must bring its own line
    // break.
    const auto raw = Get(server.Port(), "/r", "Range: bytes=0-1\r\n");
    EXPECT_EQ(raw.head.substr(0, 12), "HTTP/1.1 206");
    EXPECT_EQ(HeaderOf(raw.head, "Content-Range"), "bytes 0-1/*");
    EXPECT_EQ(raw.body, PatternBytes(100).substr(0, 2));
}

TEST(TestHttpServer, HookAnswersPerMethodAndRange) {
    TestHttpServer server;
    Route route = Route::Bytes("0123456789");
    // Runs before the normal service. A returned response is sent instead of it, and nullopt lets
    // the route answer: GET with a range gets 404, while HEAD with the same range gets the usual
    // 206.
    route.hook = [](const RecordedRequest& request) -> std::optional<Response> {
        if (request.method == "GET" && request.HasHeader("Range")) return Response::Status(404);
        return std::nullopt;
    };
    server.AddRoute("/h", route);
    EXPECT_EQ(Fetch(server, "/h", "bytes=0-1").status, 404);
    const auto head = Fetch(server, "/h", "bytes=0-1", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(Fetch(server, "/h").body, "0123456789");
}

TEST(TestHttpServer, RoutesMatchPathIgnoringQueryOrWholeTarget) {
    TestHttpServer server;
    server.AddBytes("/p", "by path");
    Route exact = Route::Bytes("by target");
    // "/p?v=2" fits both routes, and the one that compares the whole target wins. With "v=1" only
    // the path matches.
    exact.matchFullTarget = true;
    server.AddRoute("/p?v=2", exact);
    EXPECT_EQ(Fetch(server, "/p?v=1").body, "by path");
    EXPECT_EQ(Fetch(server, "/p?v=2").body, "by target");
    // A target in absolute form, as sent to a proxy, is reduced to its path before routes are
    // compared.
    EXPECT_EQ(Fetch(server, "http://127.0.0.1/p").body, "by path");
}

TEST(TestHttpServer, LogsEveryRequestWithOrderedHeadersAndBody) {
    TestHttpServer server;
    server.AddBytes("/form", "ok");
    // Content-Length is the exact size of "name=me"; change both together.
    Exchange(server.Port(),
             "POST /form?x=1 HTTP/1.1\r\nHost: h\r\nCookie: a=b\r\nContent-Length: 7\r\n"
             "Connection: close\r\n\r\nname=me");
    Get(server.Port(), "/other");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/form?x=1");
    EXPECT_EQ(requests[0].path, "/form");
    EXPECT_EQ(requests[0].body, "name=me");
    // Compares order and spelling as sent, while the lookup by name below ignores case.
    const HeaderList expected = {
        {"Host", "h"}, {"Cookie", "a=b"}, {"Content-Length", "7"}, {"Connection", "close"}};
    EXPECT_EQ(requests[0].headers, expected);
    EXPECT_EQ(requests[0].Header("cookie"), "a=b");
    // Connections are numbered from 1, and Get opened the second one.
    EXPECT_EQ(requests[1].connection, 2);
    server.ClearRequests();
    EXPECT_TRUE(server.Requests().empty());
}

TEST(TestHttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestHttpServer server;
    server.AddBytes("/k", "abc");
    Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
    session.setKeepAlive(true);
    for (int i = 0; i < 3; ++i) {
        Poco::Net::HTTPRequest request("GET", "/k", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::ostringstream body;
        // The body has to be read to its end before the session can send the next request on the
        // same connection.
        Poco::StreamCopier::copyStream(session.receiveResponse(response), body);
        EXPECT_EQ(body.str(), "abc");
    }
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(TestHttpServer, StopEndsStalledConnections) {
    const std::string body = PatternBytes(4000);
    auto server = std::make_unique<TestHttpServer>();
    Route route = Route::Bytes(body);
    // The server sends 1500 of the 4000 bytes and then waits without end, so only stopping it can
    // finish the connection.
    route.pause = Pause{1500, kForever};
    server->AddRoute("/stall", route);

    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server->Port()));
    const std::string request = "GET /stall HTTP/1.1\r\nHost: h\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string received;
    char buffer[4096];
    // Counts the bytes after the blank line, or 0 while the head is incomplete. With the blank
    // line at 80 and 1584 bytes received, it gives 1584 - 80 - 4 = 1500.
    auto bodyBytes = [&received] {
        const auto end = received.find("\r\n\r\n");
        return end == std::string::npos ? 0 : received.size() - end - 4;
    };
    // Reading until all 1500 bytes are in makes sure that the server has reached its pause before
    // it is stopped. The assertion ends the test if the connection closes early, where the loop
    // would otherwise spin.
    while (bodyBytes() < 1500) {
        const int n = socket.receiveBytes(buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        received.append(buffer, n);
    }
    server.reset();  // must not hang on the stalled connection
    int n;
    while ((n = socket.receiveBytes(buffer, sizeof(buffer))) > 0) received.append(buffer, n);
    // Stopping must not release the rest of the body: after the close the count is still 1500.
    EXPECT_EQ(bodyBytes(), 1500u);
    EXPECT_EQ(received.substr(received.size() - 1500), body.substr(0, 1500));
}

TEST(TestHttpServer, ServesAFolderWithoutLeavingIt) {
    TempDir dir;
    WriteFile(dir.File("a.txt"), "inside");
    TestHttpServer server;
    server.ServeFolder(dir.Path());
    EXPECT_EQ(Fetch(server, "/a.txt").body, "inside");
    EXPECT_EQ(Fetch(server, "/a.txt", "bytes=1-2").body, "ns");
    // For a folder such as /tmp/x/, substr(5) leaves "x/", so the target "/../x/a.txt" leads up
    // and back to a file that does exist. The 404 therefore shows that the path was refused.
    // Characters 9 to 11 of the head are the status code.
    EXPECT_EQ(Get(server.Port(), "/../" + dir.Path().substr(5) + "a.txt").head.substr(9, 3), "404");
    EXPECT_EQ(Fetch(server, "/nothing").status, 404);
    // The fallback answers only what nothing else matches, so the folder's file is still served
    // afterwards.
    server.SetFallback(Response::Status(500));
    EXPECT_EQ(Fetch(server, "/nothing").status, 500);
    EXPECT_EQ(Fetch(server, "/a.txt").body, "inside");
    EXPECT_EQ(server.Url("x/y"), "http://127.0.0.1:" + std::to_string(server.Port()) + "/x/y");
}

}  // namespace
}  // namespace testsupport

// Kept-alive HTTP connections: which ones the pool takes back, how long they
// wait, which settings share them, and the probe over them.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/HttpClientSession.h"
#include "downloader/protocol/HttpConnection.h"
#include "downloader/protocol/HttpConnectionPool.h"
#include "downloader/protocol/HttpServerFile.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TestHttpServer.h"

namespace downloader {
namespace {

using testsupport::PatternBytes;
using testsupport::RecordedRequest;
using testsupport::Response;
using testsupport::Route;
using testsupport::TestHttpServer;
using Session = std::unique_ptr<Poco::Net::HTTPClientSession>;

// One minute, far longer than these tests take, so a connection missing from such a pool was not
// dropped for its age.
constexpr std::chrono::milliseconds kLongIdle{60000};

std::shared_ptr<CConfig> ReusingConfig() {
    auto config = std::make_shared<CConfig>();
    config->SetConnectTimeout(5000);
    config->SetReuseConnections(true);
    return config;
}

// Answers every request that is not the first on its connection by closing
// the connection unanswered: a server that dropped an idle connection just
// as the next request went out.
Route HangingUpOnReuse(const TestHttpServer& server, Route route) {
    route.hook = [&server](const RecordedRequest& request) -> std::optional<Response> {
        // The count includes the request being handled, so 1 means the first on its connection.
        // Returning nothing lets the route give its normal answer. The server is held by reference
        // and has to outlive the route.
        if (server.RequestsOn(request.connection) == 1) return std::nullopt;
        Response hangUp;
        hangUp.hangUp = true;
        return hangUp;
    };
    return route;
}

// Sends a GET for `path` and reads `wanted` bytes of the body (all when -1).
std::string Fetch(Poco::Net::HTTPClientSession& session, const std::string& path,
                  std::streamsize wanted = -1) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    if (wanted < 0) {
        std::ostringstream all;
        all << body.rdbuf();
        return all.str();
    }
    std::string bytes(static_cast<size_t>(wanted), '\0');
    body.read(bytes.data(), wanted);
    // Cut to what arrived, so a body that ends early gives a shorter string and not one padded
    // with zero bytes.
    return bytes.substr(0, static_cast<size_t>(body.gcount()));
}

struct KeepCase {
    const char* name;
    // A function and not a finished route, so the body is built when the case runs and not while
    // the table is being registered.
    std::function<Route()> route;
    std::streamsize read;  // bytes of the first body read; -1: all
    bool kept;
};

class KeptConnectionTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeptConnectionTest, GoesBackOnlyAfterABodyReadExactlyToItsEnd) {
    const KeepCase& c = GetParam();
    TestHttpServer server;
    const std::string first = PatternBytes(50000, 3);
    server.AddRoute("/first", c.route());
    const std::string second = PatternBytes(20000, 4);
    server.AddBytes("/second", second);
    const auto config = ReusingConfig();
    const Poco::URI uri(server.Url("/"));
    const std::string key = ConnectionKeyOf(uri, *config);
    CHttpConnectionPool pool(8, kLongIdle);

    Session session = NewHttpSession(uri, *config);
    const std::string got = Fetch(*session, "/first", c.read);
    // Compares just the part that was read, since the cases stop at 30000, 40000 or 50000 bytes.
    EXPECT_EQ(got, first.substr(0, got.size()));
    // Whatever the server sends beyond the body (or its close) is in first.
    session->socket().poll(Poco::Timespan(0, 200000), Poco::Net::Socket::SELECT_READ);
    // Keep takes ownership either way and decides by itself whether the connection is fit for
    // reuse; the caller learns the outcome from IdleCount.
    pool.Keep(key, std::move(session));
    EXPECT_EQ(pool.IdleCount(key), c.kept ? 1u : 0u);

    // An empty result means nothing was kept, and the caller has to open a connection itself. The
    // second body then shows that a reused connection had nothing left over from the first answer.
    Session next = pool.Take(key);
    if (!next) next = NewHttpSession(uri, *config);
    EXPECT_EQ(Fetch(*next, "/second"), second);
    // The server numbers its connections from 1, so the second request arrives on 1 if the first
    // connection was kept and on 2 if it was not.
    EXPECT_EQ(server.ConnectionCount(), c.kept ? 1 : 2);
    EXPECT_EQ(server.Requests().back().connection, c.kept ? 1 : 2);
}

Route FirstBody() { return Route::Bytes(PatternBytes(50000, 3)); }

INSTANTIATE_TEST_SUITE_P(
    Table, KeptConnectionTest,
    ::testing::Values(KeepCase{"WholeBody", FirstBody, -1, true},
                      KeepCase{"WholeChunkedBody",
                               [] {
                                   // The read asks for exactly 50000 bytes, so it may stop before
                                   // the zero-length chunk that ends the body. The connection
                                   // still has to count as read to its end.
                                   Route route = FirstBody();
                                   route.chunked = true;
                                   return route;
                               },
                               50000, true},
                      KeepCase{"BodyLeftUnread", FirstBody, 30000, false},
                      KeepCase{"ServerSaysClose",
                               [] {
                                   // The body is read whole here, so the server's close is the one
                                   // thing that rules out reuse.
                                   Route route = FirstBody();
                                   route.closeAfter = true;
                                   return route;
                               },
                               -1, false},
                      // The bytes beyond the claimed length would be read as the next answer.
                      KeepCase{"MoreBytesThanItsLength",
                               [] {
                                   // The route holds 50000 bytes but claims 40000. The client
                                   // stops at 40000 and the other 10000 wait in the socket, where
                                   // the poll before Keep gives them time to arrive.
                                   Route route = FirstBody();
                                   route.announcedLength = 40000;
                                   route.keepOpen = true;
                                   return route;
                               },
                               -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionPoolTest, IdleConnectionsExpireAndThoseTheServerClosedAreNotTaken) {
    TestHttpServer server;
    server.AddBytes("/f", "0123456789");
    const auto config = ReusingConfig();
    const Poco::URI uri(server.Url("/"));
    const std::string key = ConnectionKeyOf(uri, *config);

    // The idle limit of 50 ms is well below the 150 ms sleep, so Take must refuse a connection the
    // server has not been told to close.
    CHttpConnectionPool expiring(8, std::chrono::milliseconds(50));
    Session session = NewHttpSession(uri, *config);
    Fetch(*session, "/f");
    expiring.Keep(key, std::move(session));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(expiring.Take(key), nullptr);

    // Set after the first half, so that only the second half depends on the server's close. Its
    // pool has the long limit, which rules out expiry as the cause.
    server.SetIdleTimeout(std::chrono::milliseconds(20));
    CHttpConnectionPool pool(8, kLongIdle);
    session = NewHttpSession(uri, *config);
    Fetch(*session, "/f");
    pool.Keep(key, std::move(session));
    ASSERT_EQ(pool.IdleCount(key), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the server closes it
    EXPECT_EQ(pool.Take(key), nullptr);
    // Take has removed the dead connection from the pool as well, so it no longer counts towards
    // the key.
    EXPECT_EQ(pool.IdleCount(key), 0u);
}

TEST(ConnectionPoolTest, KeepsAtMostItsCapPerKey) {
    TestHttpServer server;
    server.AddBytes("/f", "0123456789");
    const auto config = ReusingConfig();
    const Poco::URI uri(server.Url("/"));
    const std::string key = ConnectionKeyOf(uri, *config);
    CHttpConnectionPool pool(2, kLongIdle);
    for (int i = 0; i < 3; ++i) {
        // A new connection each time, not one from Take, so three separate connections are offered
        // to a pool that holds two per key.
        Session session = NewHttpSession(uri, *config);
        Fetch(*session, "/f");
        pool.Keep(key, std::move(session));
    }
    EXPECT_EQ(pool.IdleCount(key), 2u);
}

// A pooled connection serves only requests its settings would have made: a
// TLS connection checked one way is never taken for another.
TEST(ConnectionKeyTest, SharedOnlyBetweenEqualSettings) {
    const Poco::URI https("https://Example.org:8443/a");
    const CConfig base;
    const std::string key = ConnectionKeyOf(https, base);
    // The letter case of the host, the path and the query are left out of the key, so requests for
    // different files on one server can share a connection.
    EXPECT_EQ(ConnectionKeyOf(Poco::URI("https://example.org:8443/other?q"), base), key);

    const std::vector<std::pair<const char*, std::function<std::string()>>> others = {
        {"host", [&] { return ConnectionKeyOf(Poco::URI("https://example.com:8443/"), base); }},
        {"port", [&] { return ConnectionKeyOf(Poco::URI("https://example.org/"), base); }},
        {"scheme", [&] { return ConnectionKeyOf(Poco::URI("http://example.org:8443/"), base); }},
        {"caFile",
         [&] {
             CConfig config;
             config.SetCaFile(L"/etc/other-ca.pem");
             return ConnectionKeyOf(https, config);
         }},
        {"insecure",
         [&] {
             CConfig config;
             config.SetTlsInsecure(true);
             return ConnectionKeyOf(https, config);
         }},
        {"proxy",
         [&] {
             CConfig config;
             config.SetProxyHost(L"proxy.example");
             config.SetProxyPort(3128);
             return ConnectionKeyOf(https, config);
         }},
        {"proxyLogin",
         [&] {
             CConfig config;
             config.SetProxyHost(L"proxy.example");
             config.SetProxyPort(3128);
             config.SetProxyUser(L"someone");
             return ConnectionKeyOf(https, config);
         }},
        {"timeout",
         [&] {
             CConfig config;
             config.SetConnectTimeout(1234);
             return ConnectionKeyOf(https, config);
         }},
    };
    // Each entry changes the base case and must yield another key. The functions refer to the
    // local URI and configuration, so they are called while those still exist.
    for (const auto& [name, other] : others) EXPECT_NE(other(), key) << name;

    CConfig bypassed;
    bypassed.SetProxyHost(L"proxy.example");
    bypassed.SetProxyPort(3128);
    // The host is exempt from the proxy, so the connection goes straight to the server and can be
    // shared with one made without proxy settings.
    bypassed.SetNoProxy(L"example.org");
    EXPECT_EQ(ConnectionKeyOf(https, bypassed), key);  // no proxy on the way
}

TEST(KeptSessionTest, AConnectionClosedBeforeTheAnswerIsStaleOnlyWhenItWasKept) {
    TestHttpServer server;
    server.AddRoute("/f", HangingUpOnReuse(server, Route::Bytes("0123456789")));
    server.AddRoute("/gone", [] {
        // This route hangs up on any request, even the first on a connection, unlike the one
        // above.
        Route route;
        route.hangUp = true;
        return route;
    }());
    const auto config = ReusingConfig();
    const Poco::URI uri(server.Url("/"));

    Session kept = NewHttpSession(uri, *config);
    EXPECT_EQ(Fetch(*kept, "/f"), "0123456789");
    // The second request on this connection meets the hook and gets no answer. The session has
    // already served one request, so the failure is reported as stale, which tells a caller that
    // asking again on a new connection is worthwhile.
    EXPECT_THROW(Fetch(*kept, "/f"), CStaleConnection);

    // A new connection that ends unanswered is a failure like any other.
    Session fresh = NewHttpSession(uri, *config);
    // Three outcomes are told apart: an answer and a stale error both fail the test, while another
    // Poco exception is the expected result.
    try {
        Fetch(*fresh, "/gone");
        ADD_FAILURE() << "an unanswered request passed";
    } catch (const CStaleConnection&) {
        ADD_FAILURE() << "a new connection taken for a kept one";
    } catch (const Poco::Exception&) {
    }
}

class ReusingProbeTest : public ::testing::Test {
protected:
    int32_t Probe(const std::string& path) {
        // Each call builds a new probe with the same configuration. The old probe is destroyed
        // after the new one has been built, when the pointer is assigned.
        probe_ = std::make_unique<CHttpServerFile>(common::FromUtf8(server_.Url(path)), HeaderMap{},
                                                   config_);
        return probe_->Probe();
    }

    // Members are destroyed in reverse order, so the probe and its connection are gone before the
    // server stops.
    TestHttpServer server_;
    std::shared_ptr<CConfig> config_ = ReusingConfig();
    std::unique_ptr<CHttpServerFile> probe_;
};

TEST_F(ReusingProbeTest, AsksForTheWholeFileAndFollowsRedirectsOnItsConnection) {
    const std::string body = PatternBytes(300000, 5);
    server_.AddRoute("/old", Response::Redirect(302, server_.Url("/f.bin")));
    server_.AddBytes("/f.bin", body);

    ASSERT_EQ(Probe("/old"), common::code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), static_cast<int64_t>(body.size()));
    EXPECT_TRUE(probe_->IsRangeSupported());
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& request : requests) {
        // The open-ended range asks for the whole file and at the same time shows whether ranges
        // work. It has to be sent again after the redirect, and on the same connection.
        EXPECT_EQ(request.Header("Range"), "bytes=0-");
        EXPECT_EQ(request.connection, 1);
    }
}

TEST_F(ReusingProbeTest, AsksAgainOnANewConnectionWhenTheKeptOneWasClosed) {
    // Connection 1 answers "/old" with the redirect and then hangs up on "/f.bin", its second
    // request. The repeat is the first request on connection 2, so the hook lets it through.
    server_.AddRoute("/old", HangingUpOnReuse(server_, Response::Redirect(302, "/f.bin")));
    server_.AddRoute("/f.bin", HangingUpOnReuse(server_, Route::Bytes(PatternBytes(1000, 6))));
    config_->SetProbeRetries(1);

    ASSERT_EQ(Probe("/old"), common::code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), 1000);
    EXPECT_EQ(server_.ConnectionCount(), 2);
    EXPECT_EQ(server_.RequestsFor("/f.bin").size(), 2u);  // unanswered, then answered
}

// A resumed plan cannot use the probe's answer: its connection is closed,
// with most of the body unread, and no worker ever gets it.
TEST_F(ReusingProbeTest, AnAnswerNotPassedOnIsClosedUnlessItWasReadToItsEnd) {
    server_.AddBytes("/f.bin", PatternBytes(300000, 7));
    server_.AddRoute("/small", Response::Status(404, "not here"));
    ASSERT_EQ(Probe("/f.bin"), common::code::kSuccess);
    // A null result means there is no connection to hand to a worker. The next probe must open
    // connection 2, as the first still had unread body bytes.
    EXPECT_EQ(probe_->PassOnConnection(false), nullptr);
    ASSERT_EQ(Probe("/f.bin"), common::code::kSuccess);
    EXPECT_EQ(server_.ConnectionCount(), 2);

    // A refusal's short page is read, so its connection asks the next form.
    config_->SetProbeRetries(1);
    EXPECT_EQ(Probe("/small"), common::code::HttpStatus(404));
    // The two earlier probes used connections 1 and 2, so this one is 3. Comparing it with the
    // total for the path shows that no request for it went elsewhere, however many the probe made.
    EXPECT_EQ(server_.RequestsOn(3), server_.RequestsFor("/small").size());
}

}  // namespace
}  // namespace downloader

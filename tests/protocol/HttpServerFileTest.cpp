#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Log.h"
#include "common/Text.h"
#include "downloader/protocol/HttpServerFile.h"
#include "tests/protocol/ProbeHelpers.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TricklingServer.h"

namespace {

using common::FromUtf8;
using downloader::CConfig;
using downloader::CHttpServerFile;
using downloader::HeaderMap;
using testsupport::RecordedRequest;
using testsupport::Response;
using testsupport::Route;
namespace code = common::code;

/// A route that gives every request this answer.
Route Always(const Response& response) {
    Route route;
    static_cast<Response&>(route) = response;
    return route;
}

class HttpProbeTest : public ::testing::Test {
protected:
    HttpProbeTest() : config_(std::make_shared<CConfig>()) {
        // Keeps a wrongly blocking probe from hanging the suite for long.
        config_->SetConnectTimeout(5000);
    }

    std::wstring Url(const std::string& path) const { return FromUtf8(server_.Url(path)); }

    /// Probes the address and keeps the probe for the checks.
    int32_t Probe(const std::wstring& url, const HeaderMap& headers = {}) {
        probe_ = std::make_shared<CHttpServerFile>(url, headers, config_);
        return probe_->Probe();
    }

    /// "METHOD range" per request, range "-" when none was sent.
    std::vector<std::string> Ladder() const {
        std::vector<std::string> steps;
        for (const RecordedRequest& request : server_.Requests()) {
            steps.push_back(request.method + " " + request.Header("Range").value_or("-"));
        }
        return steps;
    }

    testsupport::TestHttpServer server_;
    std::shared_ptr<CConfig> config_;
    std::shared_ptr<CHttpServerFile> probe_;
};

TEST_F(HttpProbeTest, FreshProbeKnowsOnlyItsAddress) {
    CHttpServerFile probe(L"http://h.example/f.bin", {}, config_);
    EXPECT_EQ(probe.GetFileSize(), -1);
    EXPECT_EQ(probe.GetStatusCode(), 0);
    EXPECT_FALSE(probe.IsRangeSupported());
    EXPECT_EQ(probe.GetFileName(), L"");
    EXPECT_EQ(probe.GetErrorMessage(), L"");
    EXPECT_EQ(probe.GetUrl(), L"http://h.example/f.bin");
}

TEST_F(HttpProbeTest, RangedGetOfTwoBytesGivesSizeAndRangeSupport) {
    server_.AddBytes("/dl/setup.exe", std::string(1000, 'x'));

    EXPECT_EQ(Probe(Url("/dl/setup.exe")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), 1000);
    EXPECT_TRUE(probe_->IsRangeSupported());
    EXPECT_EQ(probe_->GetStatusCode(), 206);
    EXPECT_EQ(probe_->GetFileName(), L"setup.exe");
    EXPECT_EQ(probe_->GetUrl(), Url("/dl/setup.exe"));
    EXPECT_EQ(Ladder(), std::vector<std::string>{"GET bytes=0-1"});
    EXPECT_EQ(server_.Requests()[0].target, "/dl/setup.exe");
}

struct ContentRangeCase {
    std::string contentRange;
    int32_t result;
    int64_t size;
};

class HttpContentRangeTest : public HttpProbeTest,
                             public ::testing::WithParamInterface<ContentRangeCase> {};

TEST_P(HttpContentRangeTest, TotalOfTheRangeIsTheSize) {
    Route route = Route::Bytes("ab");
    route.contentRange = GetParam().contentRange;
    server_.AddRoute("/f", route);

    EXPECT_EQ(Probe(Url("/f")), GetParam().result);
    EXPECT_EQ(probe_->GetFileSize(), GetParam().size);
    EXPECT_TRUE(probe_->IsRangeSupported());
    EXPECT_EQ(server_.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HttpContentRangeTest,
    ::testing::Values(ContentRangeCase{"bytes 0-1/1048576", code::kSuccess, 1048576},
                      ContentRangeCase{"bytes 0-1/*", code::kSizeUnknown, -1},
                      ContentRangeCase{"bytes 0-1/99999999999999999999", code::kSizeUnknown, -1},
                      ContentRangeCase{"bytes 0-0/1", code::kSuccess, 1},
                      ContentRangeCase{"bytes 0-0/5", code::kBadContentRange, 0},
                      // More than the two bytes asked for: servers with a smallest answer.
                      ContentRangeCase{"bytes 0-65535/6000000", code::kSuccess, 6000000},
                      ContentRangeCase{"bytes 1-2/6000000", code::kBadContentRange, 0},
                      ContentRangeCase{"garbage", code::kBadContentRange, 0},
                      ContentRangeCase{"bytes 0-1/12 trailing", code::kBadContentRange, 0}));

TEST_F(HttpProbeTest, WholeAnswerSizeComesFromContentLength) {
    Route sized = Route::Bytes(std::string(5000, 'x'));
    sized.ranges = false;
    server_.AddRoute("/sized", sized);
    Route unsized = sized;
    unsized.omitContentLength = true;
    server_.AddRoute("/unsized", unsized);
    Route negative = sized;
    negative.headers = {{"Content-Length", "-5"}};
    negative.omitContentLength = true;
    server_.AddRoute("/negative", negative);

    EXPECT_EQ(Probe(Url("/sized")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), 5000);
    EXPECT_FALSE(probe_->IsRangeSupported());
    EXPECT_EQ(probe_->GetStatusCode(), 200);

    EXPECT_EQ(Probe(Url("/unsized")), code::kSizeUnknown);
    EXPECT_EQ(probe_->GetFileSize(), -1);
    EXPECT_FALSE(probe_->IsRangeSupported());
    EXPECT_EQ(probe_->GetFileName(), L"unsized");

    EXPECT_EQ(Probe(Url("/negative")), code::kSizeUnknown);
    EXPECT_EQ(probe_->GetFileSize(), -1);
}

TEST_F(HttpProbeTest, BodyIsNeverRead) {
    // The server stalls after the headers: a probe that read the body would
    // time out and fail instead of answering.
    Route stalled = Route::Bytes(std::string(100000, 'x'));
    stalled.ranges = false;
    stalled.pause = testsupport::Pause{0, testsupport::kForever};
    server_.AddRoute("/big", stalled);

    EXPECT_EQ(Probe(Url("/big")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), 100000);
}

struct SecondRequestCase {
    int secondStatus;
    int32_t result;
    int64_t size;
    bool ranges;
};

class HttpRangeWithoutTotalTest : public HttpProbeTest,
                                  public ::testing::WithParamInterface<SecondRequestCase> {};

TEST_P(HttpRangeWithoutTotalTest, SizeIsAskedWithHeadWithoutRange) {
    const SecondRequestCase& expected = GetParam();
    Route route = Route::Bytes(std::string(3000, 'x'));
    route.hook = [&expected](const RecordedRequest& request) -> std::optional<Response> {
        if (request.HasHeader("Range")) return Response::Status(206, "ab");
        if (expected.secondStatus != 200) return Response::Status(expected.secondStatus);
        return std::nullopt;
    };
    server_.AddRoute("/f", route);

    EXPECT_EQ(Probe(Url("/f")), expected.result);
    EXPECT_EQ(probe_->GetFileSize(), expected.size);
    EXPECT_EQ(probe_->IsRangeSupported(), expected.ranges);
    EXPECT_EQ(Ladder(), (std::vector<std::string>{"GET bytes=0-1", "HEAD -"}));
    EXPECT_EQ(server_.ConnectionCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpRangeWithoutTotalTest,
                         ::testing::Values(SecondRequestCase{200, code::kSuccess, 3000, true},
                                           SecondRequestCase{500, code::kSizeUnknown, -1, false}));

struct LadderCase {
    int status;
    std::vector<std::string> requests;
    int32_t result;
};

class HttpRefusalLadderTest : public HttpProbeTest,
                              public ::testing::WithParamInterface<LadderCase> {};

TEST_P(HttpRefusalLadderTest, WalksDownTheRequestVariants) {
    const int status = GetParam().status;
    Route route = Route::Bytes("ab");
    route.hook = [status](const RecordedRequest&) -> std::optional<Response> {
        return Response::Status(status, "refused");
    };
    server_.AddRoute("/f", route);
    probetest::CapturedLog log;

    EXPECT_EQ(Probe(Url("/f")), GetParam().result);
    EXPECT_EQ(Ladder(), GetParam().requests);
    EXPECT_EQ(probe_->GetStatusCode(), status);
    EXPECT_TRUE(log.Has(
        common::kLogError,
        "Error response: HTTP response " + std::to_string(status) + ". URL: " + server_.Url("/f")));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpRefusalLadderTest,
    ::testing::Values(LadderCase{404, {"GET bytes=0-1", "HEAD bytes=0-1", "GET -"}, -12404},
                      LadderCase{500, {"GET bytes=0-1", "GET -"}, -12500},
                      LadderCase{403, {"GET bytes=0-1", "GET -"}, -12403}));

TEST_F(HttpProbeTest, LadderStopsAtTheFirstVariantThatAnswers) {
    // A server that refuses HEAD but serves a ranged GET after a 404.
    Route route = Route::Bytes(std::string(700, 'x'));
    route.script = testsupport::StatusScript({404, 404});
    server_.AddRoute("/f", route);

    EXPECT_EQ(Probe(Url("/f")), code::kSuccess);
    EXPECT_EQ(Ladder(), (std::vector<std::string>{"GET bytes=0-1", "HEAD bytes=0-1", "GET -"}));
    EXPECT_EQ(probe_->GetFileSize(), 700);
    EXPECT_FALSE(probe_->IsRangeSupported());
}

TEST_F(HttpProbeTest, RedirectsAreFollowedWithRangedGet) {
    server_.AddBytes("/files/setup.exe", std::string(64, 'x'));
    Route absolute;
    absolute.script = {Response::Redirect(301, server_.Url("/relative"))};
    server_.AddRoute("/absolute", absolute);
    Route relative;
    relative.script = {Response::Redirect(302, "/files/setup.exe")};
    server_.AddRoute("/relative", relative);
    config_->GetServerFileSection()->SetMethod(L"HEAD");  // the first request is HEAD

    EXPECT_EQ(Probe(Url("/absolute")), code::kSuccess);
    EXPECT_EQ(probe_->GetUrl(), Url("/files/setup.exe"));
    EXPECT_EQ(probe_->GetFileSize(), 64);
    std::vector<std::string> targets;
    for (const auto& request : server_.Requests()) targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/absolute", "/relative", "/files/setup.exe"}));
    // The configured method still wins; each hop carries the two-byte range.
    EXPECT_EQ(Ladder(),
              (std::vector<std::string>{"HEAD bytes=0-1", "HEAD bytes=0-1", "HEAD bytes=0-1"}));
}

TEST_F(HttpProbeTest, RedirectLoopOnOneAddressStopsAtTheEighthCall) {
    server_.AddRoute("/loop", Always(Response::Redirect(302, "/loop")));

    EXPECT_EQ(Probe(Url("/loop")), code::kTooManyRepeats);
    EXPECT_EQ(server_.Requests().size(), 7u);
}

TEST_F(HttpProbeTest, RedirectChainBetweenTwoAddressesIsBounded) {
    server_.AddRoute("/a", Always(Response::Redirect(302, "/b")));
    server_.AddRoute("/b", Always(Response::Redirect(307, "/a")));

    EXPECT_EQ(Probe(Url("/a")), code::kTooManyRepeats);
    EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(CHttpServerFile::kMaxRedirects) + 1);
}

TEST_F(HttpProbeTest, RedirectToAnotherProtocolHandsTheTargetBack) {
    const std::string target = "ftp://127.0.0.1:21/f.bin";
    server_.AddRoute("/f", Always(Response::Redirect(302, target)));

    EXPECT_EQ(Probe(Url("/f")), code::kSchemeNotFound);
    EXPECT_EQ(probe_->GetUrl(), FromUtf8(target));
    EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HttpProbeTest, RedirectWithoutLocationIsALibraryFailure) {
    server_.AddRoute("/f", Always(Response::Status(302)));

    EXPECT_EQ(Probe(Url("/f")), code::kLibraryException);
    EXPECT_NE(probe_->GetErrorMessage(), L"");
}

struct FileNameCase {
    std::string path;  ///< requested path (with query)
    std::string disposition;
    std::wstring name;
};

class HttpFileNameTest : public HttpProbeTest,
                         public ::testing::WithParamInterface<FileNameCase> {};

TEST_P(HttpFileNameTest, NameFromDispositionElseFromAddress) {
    Route route = Route::Bytes("abc");
    route.contentDisposition = GetParam().disposition;
    server_.AddRoute(GetParam().path.substr(0, GetParam().path.find_first_of("?#")), route);

    EXPECT_EQ(Probe(Url(GetParam().path)), code::kSuccess);
    EXPECT_EQ(probe_->GetFileName(), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HttpFileNameTest,
    ::testing::Values(
        FileNameCase{"/f", "attachment; filename=\"a b.exe\"", L"a b.exe"},
        FileNameCase{"/f", "attachment; filename=a.exe", L"a.exe"},
        FileNameCase{"/f", "attachment; filename=\"../../evil.exe\"", L"evil.exe"},
        FileNameCase{"/f", "attachment; filename=\"..\"", L"f"},
        // A server-chosen name hides nothing and deceives no one.
        FileNameCase{"/f", "attachment; filename=\".profile\"", L"_profile"},
        FileNameCase{"/f", "attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe",
                     L"invoicefdp.exe"},
        FileNameCase{"/dir/", "", L"index.html"},
        FileNameCase{"/dl/setup.exe?id=3", "", L"setup.exe"},
        // The fragment is the client's: never sent, never part of the name.
        FileNameCase{"/dl/file.bin#frag", "", L"file.bin"},
        // RFC 6266: "filename*" (RFC 8187) wins, decoded; sanitising follows.
        FileNameCase{"/f", "attachment; filename=star; filename*=UTF-8''%C3%BCber.bin",
                     L"\u00FCber.bin"},
        FileNameCase{"/f", "attachment; FILENAME*=iso-8859-1'de'%E4.bin; filename=a",
                     L"\u00E4.bin"},
        FileNameCase{"/f", "attachment; filename*=UTF-8''..%2Fevil.bin", L"evil.bin"},
        // A "filename*" that cannot be read leaves "filename" to name the file.
        FileNameCase{"/f", "attachment; filename*=KOI8-R''%C1.bin; filename=\"a;b\"", L"a;b"}));

TEST_F(HttpProbeTest, AddressWithoutPathAsksForTheRootAndNamesIndex) {
    server_.AddBytes("/", "root page");
    const std::string address = "http://127.0.0.1:" + std::to_string(server_.Port());

    EXPECT_EQ(Probe(FromUtf8(address)), code::kSuccess);
    EXPECT_EQ(probe_->GetFileName(), L"index.html");
    ASSERT_FALSE(server_.Requests().empty());
    EXPECT_EQ(server_.Requests().front().target, "/");
}

TEST_F(HttpProbeTest, PermanentAndTemporaryRedirectsKeepingTheMethodAreFollowed) {
    server_.AddBytes("/f.bin", std::string(10, 'x'));
    for (const int status : {307, 308}) {
        server_.AddRoute("/old", Always(Response::Redirect(status, "/f.bin")));

        EXPECT_EQ(Probe(Url("/old")), code::kSuccess) << status;
        EXPECT_EQ(probe_->GetUrl(), Url("/f.bin")) << status;
        EXPECT_EQ(probe_->GetFileSize(), 10) << status;
    }
}

TEST_F(HttpProbeTest, AddressCredentialsBecomeBasicAuthorizationAnd401IsARefusedLogin) {
    server_.AddRoute("/f.bin", Route::Bytes("abc"));
    server_.AddRoute("/locked", Always(Response::Status(401)));
    const std::string authority = "127.0.0.1:" + std::to_string(server_.Port());
    probetest::CapturedLog log;

    // Escapes are decoded before use: "us%65r:p%40ss" is user "user", password "p@ss".
    EXPECT_EQ(Probe(FromUtf8("http://us%65r:p%40ss@" + authority + "/f.bin")), code::kSuccess);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Basic dXNlcjpwQHNz");

    server_.ClearRequests();
    EXPECT_EQ(Probe(FromUtf8("http://user:wrong@" + authority + "/locked")), code::kLoginFailed);
    EXPECT_EQ(server_.Requests().size(), 1u);  // no ladder: other forms will not log in
    EXPECT_EQ(log.Text().find("p@ss"), std::string::npos);
    EXPECT_EQ(log.Text().find("wrong"), std::string::npos);
}

TEST_F(HttpProbeTest, ConfiguredNameWinsWhenItIsToBeUsed) {
    Route route = Route::Bytes("abc");
    route.contentDisposition = "attachment; filename=server.exe";
    server_.AddRoute("/f", route);
    config_->SetFileName(L"mine.exe");

    EXPECT_EQ(Probe(Url("/f")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileName(), L"server.exe");

    config_->SetUseFileName(true);
    EXPECT_EQ(Probe(Url("/f")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileName(), L"mine.exe");
}

TEST_F(HttpProbeTest, OnlyExactMethodsReplaceTheDefault) {
    server_.AddBytes("/f", "abcdef");
    for (const std::wstring method : {L"PUT", L"get", L""}) {
        server_.ClearRequests();
        config_->GetServerFileSection()->SetMethod(method);
        EXPECT_EQ(Probe(Url("/f")), code::kSuccess);
        EXPECT_EQ(Ladder(), std::vector<std::string>{"GET bytes=0-1"});
    }
}

TEST_F(HttpProbeTest, PostSendsTheBodyAsAFormWithoutRange) {
    server_.AddBytes("/form", std::string(40, 'x'));
    config_->GetServerFileSection()->SetMethod(L"POST");
    config_->GetServerFileSection()->SetBody(L"name=a b&id=7");

    EXPECT_EQ(Probe(Url("/form?q=1")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), 40);
    EXPECT_FALSE(probe_->IsRangeSupported());
    const std::vector<RecordedRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/form?q=1");
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "name=a%20b&id=7");
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(requests[0].body.size()));
}

TEST_F(HttpProbeTest, PostWithoutTotalAsksTheSizeWithPost) {
    Route route = Route::Bytes(std::string(900, 'x'));
    route.script = {Response::Status(206, "ab")};
    server_.AddRoute("/form", route);
    config_->GetServerFileSection()->SetMethod(L"POST");
    config_->GetServerFileSection()->SetBody(L"k=v");

    EXPECT_EQ(Probe(Url("/form")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), 900);
    const std::vector<RecordedRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, "k=v");
        EXPECT_FALSE(request.HasHeader("Range"));
    }
}

TEST_F(HttpProbeTest, ConfiguredHeadersGoOnEveryRequest) {
    server_.AddBytes("/f", "abc");
    config_->SetReferrer(L"http://from.example/");
    config_->SetUserAgent(L"Tessary/1.0");

    EXPECT_EQ(Probe(Url("/f"), {{L"X-Extra", L"1"}, {L"Cookie", L"k=v"}}), code::kSuccess);
    const RecordedRequest request = server_.Requests().at(0);
    EXPECT_EQ(request.Header("Referrer"), "http://from.example/");
    EXPECT_FALSE(request.HasHeader("Referer"));
    EXPECT_EQ(request.Header("User-Agent"), "Tessary/1.0");
    EXPECT_EQ(request.Header("X-Extra"), "1");
    EXPECT_EQ(request.Header("Cookie"), "k=v");  // same host as the address
    EXPECT_EQ(probe_->GetHeaders().count(L"Cookie"), 1u);
}

TEST_F(HttpProbeTest, CookieStaysInsideItsDomain) {
    // 127.0.0.1 and localhost are the same server but different cookie domains.
    const std::string foreign = "http://localhost:" + std::to_string(server_.Port()) + "/f";
    server_.AddRoute("/start", Always(Response::Redirect(302, foreign)));
    server_.AddBytes("/f", "abc");

    EXPECT_EQ(Probe(Url("/start"), {{L"Cookie", L"k=v"}, {L"X-Extra", L"1"}}), code::kSuccess);
    const std::vector<RecordedRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Cookie"), "k=v");
    EXPECT_FALSE(requests[1].HasHeader("Cookie"));
    EXPECT_EQ(requests[1].Header("X-Extra"), "1");
    EXPECT_EQ(probe_->GetHeaders(), (HeaderMap{{L"X-Extra", L"1"}}));
}

TEST_F(HttpProbeTest, RequestTargetIsPercentEncodedPathAndRawQuery) {
    server_.AddBytes("/", "abc");

    Probe(Url("/a%20b{c}|d\"e.bin?x=%26y z"));
    EXPECT_EQ(server_.Requests().at(0).target, "/a%20b%7Bc%7D%7Cd%22e.bin?x=%26y%20z");

    server_.ClearRequests();
    EXPECT_EQ(Probe(FromUtf8("http://127.0.0.1:" + std::to_string(server_.Port()))),
              code::kSuccess);
    EXPECT_EQ(server_.Requests().at(0).target, "/");
}

TEST_F(HttpProbeTest, ProxyGetsTheAbsoluteAddress) {
    server_.AddBytes("/f", "abcd");
    config_->SetProxyHost(L"127.0.0.1");
    config_->SetProxyPort(server_.Port());

    EXPECT_EQ(Probe(L"http://files.example/f"), code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), 4);
    EXPECT_EQ(server_.Requests().at(0).target, "http://files.example:80/f");
    EXPECT_EQ(server_.Requests().at(0).Header("Host"), "files.example");
}

TEST_F(HttpProbeTest, LogsShowNoCredentialsOrCookies) {
    Response refusal = Response::Status(404);
    refusal.headers = {{"Set-Cookie", "sid=fr0mserver"}};
    server_.AddRoute("/missing", Always(refusal));
    probetest::CapturedLog log;
    const std::string address =
        "http://user:s3cret@127.0.0.1:" + std::to_string(server_.Port()) + "/missing";

    EXPECT_EQ(Probe(FromUtf8(address), {{L"Cookie", L"session=c00kie"},
                                        {L"Authorization", L"Basic c2VjcmV0"},
                                        {L"X-Visible", L"shown"}}),
              -12404);
    const std::string text = log.Text();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("c00kie"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
    EXPECT_EQ(text.find("fr0mserver"), std::string::npos) << text;
    EXPECT_TRUE(log.Has(common::kLogDebug, "HttpServerFile send request"));
    EXPECT_TRUE(log.Has(common::kLogDebug, "X-Visible: shown"));
    EXPECT_TRUE(log.Has(common::kLogDebug, "Cookie: ***"));
    EXPECT_TRUE(log.Has(common::kLogDebug, "Set-Cookie: ***"));
    EXPECT_TRUE(log.Has(common::kLogDebug, "HttpServerFile receive response: 404"));
    EXPECT_TRUE(
        log.Has(common::kLogError, "Error response: HTTP response 404. URL: http://***@127.0.0.1:" +
                                       std::to_string(server_.Port()) + "/missing"));
}

TEST(HttpProbeConnectTest, NothingListeningGivesHostNotFound) {
    const auto config = std::make_shared<CConfig>();
    probetest::CapturedLog log;
    CHttpServerFile probe(
        FromUtf8("http://127.0.0.1:" + std::to_string(probetest::UnusedPort()) + "/f"), {}, config);

    EXPECT_EQ(probe.Probe(), code::kHostNotFound);
    EXPECT_NE(probe.GetErrorMessage(), L"");
    EXPECT_NE(log.Text().find("Host not found. "), std::string::npos);
}

struct FramingCase {
    const char* name;
    bool chunked;
    testsupport::HeaderList headers;
    int32_t result;
    int64_t size;
};

// The size of a whole answer comes from its framing: "Transfer-Encoding"
// wins over "Content-Length", and a coding the workers could not decode
// is refused at once.
TEST_F(HttpProbeTest, WholeAnswerSizeFollowsTheBodyFraming) {
    const std::vector<FramingCase> cases = {
        {"length", false, {}, code::kSuccess, 3},
        {"chunkedWithLength", true, {{"Content-Length", "100000"}}, code::kSizeUnknown, -1},
        {"gzipChunked",
         false,
         {{"Transfer-Encoding", "gzip, chunked"}},
         code::kLibraryException,
         -1},
    };
    for (const FramingCase& c : cases) {
        Route route = Route::Bytes("abc");
        route.ranges = false;
        route.chunked = c.chunked;
        route.omitContentLength = !c.headers.empty() && !c.chunked;
        route.headers = c.headers;
        server_.AddRoute("/f", route);

        EXPECT_EQ(Probe(Url("/f")), c.result) << c.name;
        EXPECT_EQ(probe_->GetFileSize(), c.size) << c.name;
    }
    EXPECT_EQ(probe_->GetErrorMessage(), L"unsupported transfer coding: gzip");
}

TEST_F(HttpProbeTest, ValidatorsOfTheAnswerAreKept) {
    for (const bool ranges : {true, false}) {
        Route route = Route::Bytes("abc");
        route.ranges = ranges;
        route.headers = {{"ETag", "W/\"v1\""}, {"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}};
        server_.AddRoute("/f", route);

        EXPECT_EQ(Probe(Url("/f")), code::kSuccess);
        EXPECT_EQ(probe_->GetStatusCode(), ranges ? 206 : 200);
        EXPECT_EQ(probe_->GetETag(), L"W/\"v1\"");
        EXPECT_EQ(probe_->GetLastModified(), L"Tue, 15 Dec 2026 10:00:00 GMT");
    }
    server_.AddBytes("/bare", "abc");
    EXPECT_EQ(Probe(Url("/bare")), code::kSuccess);
    EXPECT_EQ(probe_->GetETag(), L"");
    EXPECT_EQ(probe_->GetLastModified(), L"");
}

// The user's credentials go to the scheme, host and port they were given
// for; 127.0.0.1 and localhost are the same server but other origins.
TEST_F(HttpProbeTest, CredentialsStayWithTheOriginTheyWereGivenFor) {
    const std::string foreign = "http://localhost:" + std::to_string(server_.Port()) + "/f";
    server_.AddRoute("/start", Always(Response::Redirect(302, foreign)));
    server_.AddBytes("/f", "abc");
    const HeaderMap headers = {
        {L"Authorization", L"Basic dTpw"}, {L"Cookie", L"k=v"}, {L"X-Extra", L"1"}};

    for (const bool trusted : {false, true}) {
        server_.ClearRequests();
        config_->SetTrustRedirectHosts(trusted);
        EXPECT_EQ(Probe(Url("/start"), headers), code::kSuccess);
        const std::vector<RecordedRequest> requests = server_.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].Header("Authorization"), "Basic dTpw");
        EXPECT_EQ(requests[0].Header("Cookie"), "k=v");
        EXPECT_EQ(requests[1].HasHeader("Authorization"), trusted) << trusted;
        EXPECT_EQ(requests[1].Header("X-Extra"), "1");
        // The workers ask the final address with what the probe kept.
        EXPECT_EQ(probe_->GetHeaders().count(L"Authorization"), trusted ? 1u : 0u);
        EXPECT_EQ(probe_->GetHeaders().count(L"X-Extra"), 1u);
    }
    // A cookie stays with its host even for a trusted redirect.
    EXPECT_FALSE(server_.Requests()[1].HasHeader("Cookie"));
}

TEST_F(HttpProbeTest, ProtocolRelativeLocationGoesToItsHost) {
    const std::string port = std::to_string(server_.Port());
    server_.AddRoute("/start", Always(Response::Redirect(302, "//localhost:" + port + "/f")));
    server_.AddBytes("/f", "abcd");

    EXPECT_EQ(Probe(Url("/start")), code::kSuccess);
    EXPECT_EQ(probe_->GetUrl(), FromUtf8("http://localhost:" + port + "/f"));
    ASSERT_EQ(server_.Requests().size(), 2u);
    EXPECT_EQ(server_.Requests()[1].target, "/f");
    EXPECT_EQ(server_.Requests()[1].Header("Host"), "localhost:" + port);
}

// The receive time-out holds for each read: a head sent a byte at a time
// passes it for ever. The whole head has a deadline of its own (a minute by
// default).
TEST_F(HttpProbeTest, AnAnswerHeadThatNeverEndsIsCutAtItsDeadline) {
    EXPECT_EQ(CConfig().GetAnswerHeadTimeout(), 60000);
    testsupport::TricklingServer crawler(testsupport::TricklingServer::EndlessHead(), 'a',
                                         std::chrono::milliseconds(20));
    config_->SetAnswerHeadTimeout(300);
    EXPECT_EQ(Probe(FromUtf8(crawler.Url("/f.bin"))), code::kHostNotFound);
    EXPECT_EQ(common::ToUtf8(probe_->GetErrorMessage()), "no whole answer head within 300 ms");
}

TEST_F(HttpProbeTest, NameFromARedirectTargetIsMadeSafe) {
    server_.AddRoute("/start", Always(Response::Redirect(302, "/.bashrc")));
    server_.AddBytes("/.bashrc", "abc");
    server_.AddBytes("/%2ebashrc", "abc");

    EXPECT_EQ(Probe(Url("/start")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileName(), L"_bashrc");
    // The address's own path meets the same rule, decoded once.
    EXPECT_EQ(Probe(Url("/%2ebashrc")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileName(), L"_bashrc");
}

TEST_F(HttpProbeTest, ControlCharactersInTheAddressSendNothing) {
    server_.AddBytes("/f", "abc");

    EXPECT_EQ(Probe(Url("/f?a=1\r\nX-Injected: 1")), code::kLibraryException);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpProbeTest, InterimAnswersAreBounded) {
    Route route = Route::Bytes("abc");
    for (int i = 0; i < 50; ++i) route.preamble += "HTTP/1.1 100 Continue\r\n\r\n";
    server_.AddRoute("/f", route);

    EXPECT_EQ(Probe(Url("/f")), code::kHostNotFound);
    EXPECT_EQ(probe_->GetErrorMessage(), L"too many interim answers");

    // A few are skipped.
    route.preamble = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n";
    server_.AddRoute("/f", route);
    EXPECT_EQ(Probe(Url("/f")), code::kSuccess);
    EXPECT_EQ(probe_->GetFileSize(), 3);
}

TEST_F(HttpProbeTest, ProxyLoginGoesToTheProxyAndNowhereElse) {
    server_.AddBytes("/f", "abcd");
    config_->SetProxyHost(L"127.0.0.1");
    config_->SetProxyPort(server_.Port());
    config_->SetProxyUser(L"u");
    config_->SetProxyPassword(L"s3cret");
    probetest::CapturedLog log;

    EXPECT_EQ(Probe(L"http://files.example/f"), code::kSuccess);
    EXPECT_EQ(server_.Requests().at(0).Header("Proxy-Authorization"), "Basic dTpzM2NyZXQ=");
    EXPECT_EQ(log.Text().find("dTpzM2NyZXQ"), std::string::npos) << log.Text();
}

TEST_F(HttpProbeTest, HostsNamedByNoProxyAreReachedDirectly) {
    server_.AddBytes("/f", "abcd");
    config_->SetProxyHost(L"127.0.0.1");
    config_->SetProxyPort(probetest::UnusedPort());
    config_->SetProxyUser(L"u");
    config_->SetNoProxy(L"example.org, 127.0.0.1");

    EXPECT_EQ(Probe(Url("/f")), code::kSuccess);
    EXPECT_EQ(server_.Requests().at(0).target, "/f");
    EXPECT_FALSE(server_.Requests().at(0).HasHeader("Proxy-Authorization"));
}

TEST_F(HttpProbeTest, AProxyThatIsDownIsNamed) {
    const std::string proxyPort = std::to_string(probetest::UnusedPort());
    config_->SetProxyHost(L"127.0.0.1");
    config_->SetProxyPort(std::stoi(proxyPort));

    EXPECT_EQ(Probe(L"http://files.example/f"), code::kHostNotFound);
    EXPECT_EQ(common::ToUtf8(probe_->GetErrorMessage())
                  .rfind("cannot reach the proxy 127.0.0.1:" + proxyPort, 0),
              0u)
        << common::ToUtf8(probe_->GetErrorMessage());
}

// A cookie given for an address goes to that host alone: neither its labels
// nor a substring tell which hosts share an owner ("bank.co.uk", "evil.co.uk").
TEST(CookieDomainTest, ACookieBelongsToItsOwnHost) {
    CHttpServerFile probe(L"http://h.example/", {}, std::make_shared<CConfig>());
    for (const std::wstring host : {L"h.d.t", L"bank.co.uk", L"localhost", L"192.168.1.20"}) {
        EXPECT_EQ(probe.CookieDomainOf(host), host);
    }
    EXPECT_EQ(probe.CookieDomainOf(L"WWW.D.T"), L"www.d.t");

    struct Case {
        std::wstring url;
        std::wstring domain;
        bool inside;
    };
    const std::vector<Case> cases = {
        {L"http://bank.co.uk/f", L"bank.co.uk", true},
        {L"http://evil.co.uk/f", L"bank.co.uk", false},
        {L"http://xbank.co.uk/f", L"bank.co.uk", false},        // no substring match
        {L"http://bank.co.uk.evil.t/f", L"bank.co.uk", false},  // nor a prefix
        {L"http://www.bank.co.uk/f", L"bank.co.uk", false},     // the host alone
        {L"http://www.d.t/f", L".d.t", true},                   // a written domain
        {L"http://d.t/f", L".d.t", true},
        {L"http://xd.t/f", L".d.t", false},
        {L"http://h.d.t/f?.e.t", L".e.t", false},  // only the host counts
        {L"http://WWW.D.T:8080/f", L"www.d.t", true},
        {L"http://anything/f", L"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe.IsInCookieDomain(c.url, c.domain), c.inside) << common::ToUtf8(c.url);
    }
}

}  // namespace

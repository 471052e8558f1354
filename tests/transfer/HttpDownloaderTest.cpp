#include <Poco/Net/ServerSocket.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/ResultCodes.h"
#include "downloader/transfer/HttpDownloader.h"
#include "downloader/transfer/Progress.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/UnansweredListener.h"
#include "tests/transfer/SegmentDownload.h"

namespace downloader::testing {
namespace {

namespace code = common::code;
using testsupport::PatternBytes;
using testsupport::Response;
using testsupport::Route;
using testsupport::TestHttpServer;
using Worker = CodeRecorder<CHttpDownloader>;

constexpr int64_t kSize = 1000000;

// A loopback port that was free a moment ago and has no listener now.
std::uint16_t UnusedPort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

struct RangeCase {
    const char* name;
    int64_t size;  // -1: unknown
    int32_t segments;
    int32_t index;
    int64_t received;  // bytes already in the segment
    bool rangeFlag;
    const wchar_t* method;
    const char* sentMethod;
    std::optional<std::string> range;
    // The worker's range of the segment (begin, end, follows the record); none: all of it.
    std::optional<std::tuple<int64_t, int64_t, bool>> assigned;
};

class HttpRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(HttpRangeTest, RequestAsksForMissingBytes) {
    const RangeCase& c = GetParam();
    TestHttpServer server;
    const std::string content = PatternBytes(kSize);
    server.AddBytes("/f.bin", content);
    SegmentDownload download(c.size, c.segments, c.rangeFlag);
    download.Config().GetDownloaderSection()->SetMethod(c.method);
    const auto segment = download.Segment(c.index);
    if (c.received > 0) segment->SetProgress(segment->GetStart() + c.received);
    if (c.assigned) {
        const auto [begin, end, followsRecord] = *c.assigned;
        download.range = std::make_shared<CWorkRange>(begin, end, begin, followsRecord);
    }

    Worker worker;
    download.Run(worker, server.Url("/f.bin"), c.index);

    const auto requests = server.RequestsFor("/f.bin");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, c.sentMethod);
    EXPECT_EQ(requests[0].Header("Range"), c.range);
    EXPECT_EQ(Poco::toLower(requests[0].Header("Connection").value_or("")), "close");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpRangeTest,
    ::testing::Values(
        RangeCase{"Fresh", kSize, 1, 0, 0, true, L"", "GET", "bytes=0-999999", std::nullopt},
        RangeCase{"ResumedWithOverlap", kSize, 1, 0, 5000, true, L"", "GET", "bytes=4000-999999",
                  std::nullopt},
        RangeCase{"ShortResumeStartsOver", kSize, 1, 0, 600, true, L"", "GET", "bytes=0-999999",
                  std::nullopt},
        RangeCase{"SecondSegment", kSize, 2, 1, 0, true, L"", "GET", "bytes=500000-999999",
                  std::nullopt},
        RangeCase{"UnknownLengthHasNoEnd", -1, 1, 0, 0, true, L"", "GET", "bytes=0-", std::nullopt},
        RangeCase{"NoRangeSupport", kSize, 1, 0, 0, false, L"", "GET", std::nullopt, std::nullopt},
        RangeCase{"HeadHonoured", kSize, 1, 0, 0, true, L"HEAD", "HEAD", "bytes=0-999999",
                  std::nullopt},
        RangeCase{"PostSendsNoRange", kSize, 1, 0, 0, true, L"POST", "POST", std::nullopt,
                  std::nullopt},
        RangeCase{"PutIgnored", kSize, 1, 0, 0, true, L"PUT", "GET", "bytes=0-999999",
                  std::nullopt},
        // A helper asks for its part of the segment only, from its first byte.
        RangeCase{"HelperRange", kSize, 2, 1, 20000, true, L"", "GET", "bytes=600000-799999",
                  std::tuple<int64_t, int64_t, bool>{100000, 300000, false}},
        // The range that starts the segment, after a helper took its second half.
        RangeCase{"HelpedRange", kSize, 2, 1, 5000, true, L"", "GET", "bytes=504000-649999",
                  std::tuple<int64_t, int64_t, bool>{0, 150000, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// The writer may complete writes of a failed attempt after the request of the
// next one has gone out; the pass must still write where the request asked.
class LateCompletionWorker : public Worker {
protected:
    common::CResult LoginImpl() override {
        common::CResult result = Worker::LoginImpl();
        const auto segment = GetProgress()->GetInfo().GetSegment();
        segment->SetProgress(segment->GetProgress() + 3000);
        return result;
    }
};

// Resumes the second segment 5000 bytes in with a worker of type W.
template <class W>
void ExpectResumedSegmentGetsExactBytes() {
    TestHttpServer server;
    const std::string content = PatternBytes(kSize);
    server.AddBytes("/f.bin", content);
    SegmentDownload download(kSize, 2);
    const auto segment = download.Segment(1);
    download.Store(segment->GetStart(), content.substr(segment->GetStart(), 5000));
    segment->SetProgress(segment->GetStart() + 5000);

    W worker;
    ASSERT_EQ(download.Run(worker, server.Url("/f.bin"), 1), "complete");

    const std::string bytes = download.FileBytes();
    // The overlap is fetched again; nothing before it was asked for.
    EXPECT_EQ(server.RequestsFor("/f.bin")[0].Header("Range"), "bytes=504000-999999");
    EXPECT_EQ(bytes.substr(500000), content.substr(500000));
    EXPECT_EQ(bytes.substr(0, 500000), std::string(500000, '\0'));
}

TEST(HttpDownloader, ResumedSegmentGetsExactBytes) { ExpectResumedSegmentGetsExactBytes<Worker>(); }

TEST(HttpDownloader, PassWritesWhereItsRequestAsked) {
    ExpectResumedSegmentGetsExactBytes<LateCompletionWorker>();
}

TEST(HttpDownloader, PostSendsBodyAsForm) {
    TestHttpServer server;
    const std::string content = PatternBytes(4096);
    server.AddBytes("/form", content);
    SegmentDownload download(4096, 1);
    download.Config().GetDownloaderSection()->SetMethod(L"POST");
    download.Config().GetDownloaderSection()->SetBody(L"name=a b&x=1");

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/form"), 0), "complete");

    const auto request = server.RequestsFor("/form").at(0);
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.body, "name=a%20b&x=1");
    EXPECT_EQ(download.FileBytes(), content);
}

TEST(HttpDownloader, SendsTaskHeadersAndLogsNoSecrets) {
    TestHttpServer server;
    Route route = Route::Bytes(PatternBytes(2048));
    route.headers = {{"Set-Cookie", "id=secret-set-cookie"}};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(2048, 1);
    download.headers = {{L"Cookie", L"session=secret-cookie"},
                        {L"Authorization", L"Basic c2VjcmV0LXBhc3N3b3Jk"},
                        {L"X-Extra", L"plain"}};
    LogCapture log;

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/f.bin"), 0), "complete");

    const auto request = server.RequestsFor("/f.bin").at(0);
    EXPECT_EQ(request.Header("Cookie"), "session=secret-cookie");
    EXPECT_EQ(request.Header("Authorization"), "Basic c2VjcmV0LXBhc3N3b3Jk");
    EXPECT_EQ(request.Header("X-Extra"), "plain");
    EXPECT_EQ(log.LinesWith("CHttpDownloader receive response: 206").size(), 1u);
    EXPECT_TRUE(log.LinesWith("secret").empty());
    EXPECT_TRUE(log.LinesWith("c2VjcmV0").empty());
}

struct StatusCase {
    int status;
    const char* outcome;
};

class HttpStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpStatusTest, FailsEveryAttemptWithStatusCode) {
    const StatusCase& c = GetParam();
    TestHttpServer server;
    Route route = Route::Bytes(PatternBytes(kSize));
    route.status = c.status;
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, 1);
    download.Config().SetRetryCount(2);

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/f.bin"), 0), c.outcome);

    const int32_t expected = code::HttpStatus(c.status);
    EXPECT_EQ(worker.PassCodes(), std::vector<int32_t>(2, expected));
    EXPECT_EQ(server.RequestsFor("/f.bin").size(), 2u);
    EXPECT_EQ(worker.GetLastCode(), expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatusTest,
                         ::testing::Values(StatusCase{416, "state Failed"},
                                           StatusCase{404, "state Failed"},
                                           StatusCase{403, "forbidden"},
                                           StatusCase{500, "state Failed"}),
                         [](const auto& info) { return std::to_string(info.param.status); });

struct WholeAnswerCase {
    const char* name;
    int32_t segments;
    int32_t index;
    int64_t received;
};

class HttpWholeAnswerTest : public ::testing::TestWithParam<WholeAnswerCase> {};

// A server that ignores "Range" sends the resource from its first byte.
TEST_P(HttpWholeAnswerTest, RefusedWhenBytesAreWantedFromElsewhere) {
    const WholeAnswerCase& c = GetParam();
    TestHttpServer server;
    Route route = Route::Bytes(PatternBytes(kSize));
    route.ranges = false;
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, c.segments);
    download.Config().SetRetryCount(2);
    const auto segment = download.Segment(c.index);
    if (c.received > 0) segment->SetProgress(segment->GetStart() + c.received);

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/f.bin"), c.index), "state Failed");

    EXPECT_EQ(worker.PassCodes(), std::vector<int32_t>(2, code::HttpStatus(200)));
    EXPECT_EQ(server.RequestsFor("/f.bin").size(), 2u);  // retried like other statuses
    EXPECT_EQ(download.FileBytes(), std::string(kSize, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Table, HttpWholeAnswerTest,
                         ::testing::Values(WholeAnswerCase{"LaterSegment", 2, 1, 0},
                                           WholeAnswerCase{"ResumedFirstSegment", 1, 0, 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpDownloader, WholeAnswerAcceptedFromFirstByte) {
    TestHttpServer server;
    const std::string content = PatternBytes(kSize);
    Route route = Route::Bytes(content);
    route.ranges = false;
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, 2);

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/f.bin"), 0), "complete");

    EXPECT_EQ(download.FileBytes().substr(0, 500000), content.substr(0, 500000));
}

TEST(HttpDownloader, PartialAnswerStartingElsewhereRefused) {
    TestHttpServer server;
    const std::string content = PatternBytes(kSize);
    Route route = Route::Bytes(content);
    Response wrong;
    wrong.status = 206;
    wrong.body = content.substr(0, 500000);
    wrong.contentRange = "bytes 0-499999/1000000";
    route.script = {wrong};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, 2);
    download.Config().SetRetryCount(2);

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/f.bin"), 1), "complete");

    // The first answer is refused, the retry gets the right bytes.
    EXPECT_EQ(worker.PassCodes(), (std::vector<int32_t>{code::HttpStatus(206), 0}));
    const std::string bytes = download.FileBytes();
    EXPECT_EQ(bytes.substr(500000), content.substr(500000));
}

// A server without ranges sends the whole resource on every attempt, so a
// retried segment starts again at its first byte instead of at its progress.
TEST(HttpDownloader, RetryWithoutRangesStartsAgainAtTheFirstByte) {
    TestHttpServer server;
    const std::string content = PatternBytes(kSize);
    Route route = Route::Bytes(content);
    route.ranges = false;
    Response cut = Response(route);
    cut.dropAfter = 700000;
    route.script = {cut};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, 1, false);
    download.Config().SetRetryCount(2);

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/f.bin"), 0), "complete");

    const auto requests = server.RequestsFor("/f.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].HasHeader("Range"));
    EXPECT_EQ(download.FileBytes(), content);
}

struct CutBodyCase {
    const char* name;
    bool chunked;
};

class HttpCutBodyTest : public ::testing::TestWithParam<CutBodyCase> {};

// Without a planned length only the body's own framing tells a cut from an
// end: the cut pass is a broken connection, retried, never a complete file.
TEST_P(HttpCutBodyTest, UnknownLengthBodyCutBeforeItsEndIsRetried) {
    TestHttpServer server;
    const std::string content = PatternBytes(kSize);
    Route route = Route::Bytes(content);
    route.ranges = false;
    route.chunked = GetParam().chunked;
    Response cut = Response(route);
    cut.dropAfter = 300000;
    route.script = {cut};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(-1, 1, false);
    download.Config().SetRetryCount(2);

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/f.bin"), 0), "complete");

    EXPECT_EQ(worker.PassCodes(), (std::vector<int32_t>{code::kConnectFailed, 0}));
    EXPECT_EQ(download.FileBytes(), content);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpCutBodyTest,
                         ::testing::Values(CutBodyCase{"Chunked", true},
                                           CutBodyCase{"ContentLength", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A total other than the planned size means the remote file changed: the
// answer's bytes belong to another version and must not join the plan's.
TEST(HttpDownloader, PartialAnswerOfAnotherSizeRefused) {
    TestHttpServer server;
    const std::string content = PatternBytes(kSize);
    Route route = Route::Bytes(content);
    Response changed;
    changed.status = 206;
    changed.body = PatternBytes(kSize + 10, 9).substr(500000, 500000);
    changed.contentRange = "bytes 500000-999999/1000010";
    route.script = {changed};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, 2);
    download.Config().SetRetryCount(2);

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/f.bin"), 1), "state Failed");

    // Not retried: the task plans afresh for the new version.
    EXPECT_EQ(worker.PassCodes(), (std::vector<int32_t>{code::kRemoteChanged}));
    EXPECT_EQ(download.FileBytes(), std::string(kSize, '\0'));
}

// The request target is the address as written: escapes stay, the query is
// not decoded, and nothing in it can start another header line.
TEST(HttpDownloader, RequestTargetIsTheAddressAsWritten) {
    TestHttpServer server;
    const std::string content = PatternBytes(4096);
    server.SetFallback(Route::Bytes(content));
    SegmentDownload download(4096, 1);

    Worker worker;
    const std::string target = "/dir/a%2Fb%2B%3B%26.bin?x=%2F&y=a%20b&z=%0D%0A";
    ASSERT_EQ(download.Run(worker, server.Url(target), 0), "complete");

    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, target);
    EXPECT_EQ(download.FileBytes(), content);
}

TEST(HttpDownloader, ControlCharactersInTheAddressSendNothing) {
    TestHttpServer server;
    server.SetFallback(Route::Bytes(PatternBytes(4096)));
    SegmentDownload download(4096, 1);

    Worker worker;
    EXPECT_EQ(download.Run(worker, server.Url("/f.bin?a=1\r\nX-Injected: 1"), 0), "state Failed");
    EXPECT_TRUE(server.Requests().empty());
}

struct AnswerCase {
    const char* name;
    int32_t index;             // of two segments
    CInfo::HeaderMap headers;  // of the task
    Response first;            // the first answer; later ones are sound
    std::vector<int32_t> passCodes;
};

// Failure messages name the case rather than its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class HttpAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// Answers whose bytes are not the planned version's at the planned place
// never reach the file: a retry gets sound bytes, or (for another version)
// the worker fails so that the task plans afresh.
TEST_P(HttpAnswerTest, OnlyThePlannedBytesReachTheFile) {
    const AnswerCase& c = GetParam();
    TestHttpServer server;
    const std::string content = PatternBytes(kSize);
    Route route = Route::Bytes(content);
    route.script = {c.first};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, 2);
    download.Config().SetRetryCount(2);
    download.headers = c.headers;

    Worker worker;
    const bool anotherVersion = c.passCodes.back() == code::kRemoteChanged;
    EXPECT_EQ(download.Run(worker, server.Url("/f.bin"), c.index),
              anotherVersion ? "state Failed" : "complete");

    EXPECT_EQ(worker.PassCodes(), c.passCodes);
    const std::string bytes = download.FileBytes().substr(c.index * 500000, 500000);
    EXPECT_EQ(bytes, anotherVersion ? std::string(500000, '\0')
                                    : content.substr(c.index * 500000, 500000));
}

Response PartialWithoutContentRange() {
    Response answer = Response::Status(206, PatternBytes(500000));  // the file's first half
    return answer;
}

Response WholeOfLength(int64_t size) {
    Response answer = Response::Status(200, PatternBytes(size, 3));
    return answer;
}

// Another file, sent to the close: nothing in the answer says its size.
Response WholeToTheClose() {
    Response answer = WholeOfLength(kSize + 10);
    answer.omitContentLength = true;
    return answer;
}

// The second half as chunks of a coding the worker cannot decode.
Response GzipChunked() {
    const std::string half = PatternBytes(kSize).substr(500000);
    std::ostringstream hex;
    hex << std::hex << half.size();
    Response answer = Response::Status(206, hex.str() + "\r\n" + half + "\r\n0\r\n\r\n");
    answer.contentRange = "bytes 500000-999999/1000000";
    answer.omitContentLength = true;
    answer.headers = {{"Transfer-Encoding", "gzip, chunked"}};
    return answer;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpAnswerTest,
    ::testing::Values(
        AnswerCase{"PartialWithoutContentRange",
                   1,
                   {},
                   PartialWithoutContentRange(),
                   {code::HttpStatus(206), 0}},
        AnswerCase{
            "TransferCodingOtherThanChunked", 1, {}, GzipChunked(), {code::HttpStatus(206), 0}},
        AnswerCase{
            "WholeAnswerOfAnotherLength", 0, {}, WholeOfLength(kSize + 10), {code::kRemoteChanged}},
        AnswerCase{"WholeAnswerOfUnknownLength", 0, {}, WholeToTheClose(), {code::kRemoteChanged}},
        AnswerCase{"WholeAnswerToIfRange",
                   0,
                   {{L"If-Range", L"\"v1\""}},
                   WholeOfLength(kSize),
                   {code::kRemoteChanged}}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    CPlannedVersion plan;
    testsupport::HeaderList served;  // the validators of the server's answers
    std::optional<Response> first;   // a first answer in place of the range
    std::vector<int32_t> passCodes;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class HttpVersionTest : public ::testing::TestWithParam<VersionCase> {};

// A server that ignores "If-Range" (as the test server does) serves ranges
// of whatever version it has: the validators of every answer decide whether
// its bytes may join the plan's.
TEST_P(HttpVersionTest, OnlyAnswersOfThePlannedVersionReachTheFile) {
    const VersionCase& c = GetParam();
    TestHttpServer server;
    const std::string content = PatternBytes(kSize);
    Route route = Route::Bytes(content);
    route.headers = c.served;
    if (c.first) route.script = {*c.first};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, 2);
    download.Config().SetRetryCount(2);
    download.version = c.plan;
    download.headers = {{L"If-Range", L"\"v1\""}};

    Worker worker;
    const bool anotherVersion = c.passCodes.back() == code::kRemoteChanged;
    EXPECT_EQ(download.Run(worker, server.Url("/f.bin"), 1),
              anotherVersion ? "state Failed" : "complete");

    EXPECT_EQ(worker.PassCodes(), c.passCodes);
    EXPECT_EQ(server.RequestsFor("/f.bin").size(), c.passCodes.size());
    EXPECT_EQ(testsupport::Sha256Hex(download.FileBytes().substr(500000)),
              testsupport::Sha256Hex(anotherVersion ? std::string(500000, '\0')
                                                    : content.substr(500000)));
}

const std::wstring kDate = L"Sun, 06 Nov 2033 08:49:37 GMT";

// The whole file in one 200 answer with these validators.
Response Whole(const std::string& content, testsupport::HeaderList validators) {
    Response answer = Response::Status(200, content);
    answer.headers = std::move(validators);
    return answer;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpVersionTest,
    ::testing::Values(
        VersionCase{"PartialOfThePlannedVersion",
                    {L"\"v1\"", kDate},
                    {{"ETag", "\"v1\""}, {"Last-Modified", common::ToUtf8(kDate)}},
                    std::nullopt,
                    {0}},
        VersionCase{"PartialWithAnotherETag",
                    {L"\"v1\"", kDate},
                    {{"ETag", "\"v2\""}, {"Last-Modified", common::ToUtf8(kDate)}},
                    std::nullopt,
                    {code::kRemoteChanged}},
        VersionCase{
            "PartialWithoutTheETag", {L"\"v1\"", L""}, {}, std::nullopt, {code::kRemoteChanged}},
        VersionCase{"PartialWithAnotherWeakETagOfTheSameDate",
                    {L"W/\"1\"", kDate},
                    {{"ETag", "W/\"2\""}, {"Last-Modified", common::ToUtf8(kDate)}},
                    std::nullopt,
                    {code::kRemoteChanged}},
        VersionCase{"PartialWithAnotherDate",
                    {L"", kDate},
                    {{"Last-Modified", "Mon, 07 Nov 2033 08:49:37 GMT"}},
                    std::nullopt,
                    {code::kRemoteChanged}},
        // Read from the byte wanted: one request, no retry.
        VersionCase{"WholeOfThePlannedVersion",
                    {L"\"v1\"", kDate},
                    {{"ETag", "\"v1\""}},
                    Whole(PatternBytes(kSize), {{"ETag", "\"v1\""}}),
                    {0}},
        // Nothing tells where it ends: the retry gets the range.
        VersionCase{"WholeOfThePlannedVersionOfUnknownLength",
                    {L"\"v1\"", kDate},
                    {{"ETag", "\"v1\""}},
                    [] {
                        Response chunked = Whole(PatternBytes(kSize), {{"ETag", "\"v1\""}});
                        chunked.chunked = true;
                        return chunked;
                    }(),
                    {code::HttpStatus(200), 0}},
        VersionCase{"WholeOfAnotherVersion",
                    {L"\"v1\"", kDate},
                    {{"ETag", "\"v1\""}},
                    Whole(PatternBytes(kSize, 9), {{"ETag", "\"v2\""}}),
                    {code::kRemoteChanged}},
        VersionCase{"WholeOfThePlannedVersionCutBeforeTheByteWanted",
                    {L"\"v1\"", kDate},
                    {{"ETag", "\"v1\""}},
                    [] {
                        Response cut = Whole(PatternBytes(kSize), {{"ETag", "\"v1\""}});
                        cut.dropAfter = 300000;
                        return cut;
                    }(),
                    {code::kConnectFailed, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpDownloader, IfRangeGoesOnlyBesideARange) {
    for (const bool ranges : {true, false}) {
        TestHttpServer server;
        const std::string content = PatternBytes(4096);
        server.AddBytes("/f.bin", content);
        SegmentDownload download(4096, 1, ranges);
        download.headers = {{L"If-Range", L"\"v1\""}};

        Worker worker;
        ASSERT_EQ(download.Run(worker, server.Url("/f.bin"), 0), "complete");

        const auto request = server.RequestsFor("/f.bin").at(0);
        EXPECT_EQ(request.HasHeader("Range"), ranges);
        EXPECT_EQ(request.HasHeader("If-Range"), ranges);
        EXPECT_EQ(download.FileBytes(), content);
    }
}

// Bytes between a chunk's data and its line end mean the body is broken,
// not that they may be dropped.
TEST(HttpDownloader, BrokenChunkFramingIsRetried) {
    TestHttpServer server;
    Route route = Route::Bytes("abcde");
    route.ranges = false;
    route.chunked = true;
    Response broken = Response::Status(200, "3\r\nabcXY\r\n2\r\nde\r\n0\r\n\r\n");
    broken.omitContentLength = true;
    broken.headers = {{"Transfer-Encoding", "chunked"}};
    route.script = {broken};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(-1, 1, false);
    download.Config().SetRetryCount(2);

    Worker worker;
    ASSERT_EQ(download.Run(worker, server.Url("/f.bin"), 0), "complete");

    EXPECT_EQ(worker.PassCodes(), (std::vector<int32_t>{code::kConnectFailed, 0}));
    EXPECT_EQ(download.FileBytes().substr(0, 5), "abcde");
}

TEST(HttpDownloader, ProxyLoginAndHostsReachedWithoutTheProxy) {
    TestHttpServer server;
    const std::string content = PatternBytes(4096);
    server.AddBytes("/f.bin", content);
    {
        SegmentDownload download(4096, 1);
        download.Config().SetProxyHost(L"127.0.0.1");
        download.Config().SetProxyPort(server.Port());
        download.Config().SetProxyUser(L"u");
        download.Config().SetProxyPassword(L"s3cret");
        LogCapture log;
        Worker worker;
        ASSERT_EQ(download.Run(worker, "http://files.example/f.bin", 0), "complete");
        const auto request = server.RequestsFor("/f.bin").at(0);
        EXPECT_EQ(request.target, "http://files.example:80/f.bin");
        EXPECT_EQ(request.Header("Proxy-Authorization"), "Basic dTpzM2NyZXQ=");
        EXPECT_TRUE(log.LinesWith("dTpzM2NyZXQ").empty());
        EXPECT_EQ(download.FileBytes(), content);
    }
    server.ClearRequests();
    {
        SegmentDownload download(4096, 1);
        download.Config().SetProxyHost(L"127.0.0.1");
        download.Config().SetProxyPort(UnusedPort());
        download.Config().SetNoProxy(L".example.org,127.0.0.1");
        Worker worker;
        ASSERT_EQ(download.Run(worker, server.Url("/f.bin"), 0), "complete");
        EXPECT_EQ(server.RequestsFor("/f.bin").at(0).target, "/f.bin");
    }
}

TEST(HttpDownloader, AProxyThatIsDownIsNamed) {
    const std::uint16_t proxyPort = UnusedPort();
    SegmentDownload download(4096, 1);
    download.Config().SetProxyHost(L"127.0.0.1");
    download.Config().SetProxyPort(proxyPort);
    LogCapture log;

    Worker worker;
    EXPECT_EQ(download.Run(worker, "http://files.example/f.bin", 0), "state Failed");

    EXPECT_EQ(worker.LoginCodes().at(0), code::kNetworkError);
    EXPECT_FALSE(
        log.LinesWith("cannot reach the proxy 127.0.0.1:" + std::to_string(proxyPort)).empty());
}

TEST(HttpDownloader, DestroyingStalledWorkerBreaksItsConnection) {
    TestHttpServer server;
    Route route = Route::Bytes(PatternBytes(kSize));
    route.pause = testsupport::Pause{100, testsupport::kForever};
    server.AddRoute("/f.bin", route);
    SegmentDownload download(kSize, 1);
    download.Config().SetConnectTimeout(600000);  // the read would wait out the test
    auto worker = std::make_unique<Worker>();
    worker->SetExitWait(50);
    download.Start(*worker, server.Url("/f.bin"), 0);
    ASSERT_TRUE(download.listener.WaitFor("state Downloading"));
    while (worker->GetProgress()->GetDownloaded() < 100) std::this_thread::yield();

    worker.reset();  // returns only once the blocked read was broken

    const auto events = download.listener.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 0);
    EXPECT_EQ(server.RequestsFor("/f.bin").size(), 1u);
}

// A worker stuck in a connect that never completes is broken out of it by its
// destruction, instead of waiting out the connect time-out.
TEST(HttpDownloader, DestroyingWorkerInAStalledConnectBreaksIt) {
    testsupport::UnansweredListener unanswered;
    SegmentDownload download(kSize, 1);
    download.Config().SetConnectTimeout(600000);  // the connect would wait out the test
    auto worker = std::make_unique<Worker>();
    worker->SetExitWait(50);
    download.Start(*worker, unanswered.Url("http", "/f.bin"), 0);
    ASSERT_TRUE(download.listener.WaitFor("state Connecting"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    worker.reset();  // returns only once the blocked connect was broken

    const auto events = download.listener.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 0);
}

}  // namespace
}  // namespace downloader::testing

// A server whose file changes between runs or during one: the task must
// never join bytes of two versions, and says when it starts again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TaskHarness.h"
#include "common/ResultCodes.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

using tasktest::LocalConfig;
using tasktest::RecordingListener;
using tasktest::StartTask;
using testsupport::PatternBytes;
using testsupport::Response;
using testsupport::Route;
using testsupport::Sha256File;
using testsupport::Sha256Hex;
namespace fs = std::filesystem;

namespace {

constexpr size_t kSize = 1 << 20;

// Stops a run of /v.bin once `bytes` have arrived.
void InterruptAfter(const std::string& url, const std::string& folder, int64_t bytes,
                    int connections) {
    RecordingListener listener;
    auto [task, code] = StartTask(url, folder, LocalConfig(connections), listener);
    ASSERT_EQ(code, 0);
    while (task->GetDownloadedSize() < bytes)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task->StopWorkers();
}

class RemoteChangeTest : public ::testing::Test {
protected:
    /// Serves `body` as /v.bin at `rate` bytes per second and connection
    /// (0: unlimited), with these extra headers on every answer.
    void Serve(const std::string& body, uint64_t rate, testsupport::HeaderList headers = {}) {
        Route route = Route::Bytes(body);
        route.rateLimit = rate;
        route.headers = std::move(headers);
        server_.AddRoute("/v.bin", route);
    }

    /// An earlier run of /v.bin over two connections, stopped once some of
    /// both segments is on disk.
    void InterruptedRun();

    /// Serves `first` as /v.bin to the first request only, then `replaced`:
    /// the file changes right after the probe.
    void ServeThenReplace(Route first, Route replaced) {
        first.hook = [this, replaced = std::move(replaced)](const testsupport::RecordedRequest&) {
            server_.AddRoute("/v.bin", replaced);  // this request still gets the first version
            return std::optional<Response>();
        };
        server_.AddRoute("/v.bin", first);
    }

    testsupport::TestHttpServer server_;
    testsupport::TempDir folder_;
    const std::string v1_ = PatternBytes(kSize, 1);
    const std::string v2_ = PatternBytes(kSize, 2);  // same size, other bytes
};

void RemoteChangeTest::InterruptedRun() {
    InterruptAfter(server_.Url("/v.bin"), folder_.Path(), 200000, 2);
}

TEST_F(RemoteChangeTest, ResumeAgainstAReplacedFileWithoutValidatorsStartsAgain) {
    Serve(v1_, 256 * 1024);
    InterruptedRun();
    ASSERT_TRUE(fs::exists(folder_.File("v.bin.vlsegment_0_header")));

    Serve(v2_, 0);
    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), LocalConfig(2), listener);
    ASSERT_EQ(code, 0);  // resumed: nothing told the planner of the change
    ASSERT_TRUE(listener.WaitForEnd());
    // The bytes fetched again differed from the disk: the old ones all went.
    EXPECT_TRUE(listener.Saw("task restart"));
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(v2_));
}

TEST_F(RemoteChangeTest, ChangedETagPlansAfreshAndWorkersAskWithIfRange) {
    Serve(v1_, 256 * 1024, {{"ETag", "\"one\""}});
    InterruptedRun();
    const auto validators = testsupport::ReadFile(folder_.File("v.bin.vlsegment_0_validators"));
    ASSERT_NE(validators.find("etag=\"one\""), std::string::npos) << validators;
    for (const auto& request : server_.RequestsFor("/v.bin")) {
        if (request.HasHeader("Range") && request.Header("Range") != "bytes=0-1") {
            EXPECT_EQ(request.Header("If-Range"), "\"one\"");
        }
    }

    Serve(v2_, 0, {{"ETag", "\"two\""}});
    server_.ClearRequests();
    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), LocalConfig(2), listener);
    ASSERT_EQ(code, 0);
    // Planned afresh for the new version before any worker ran.
    EXPECT_NE(
        testsupport::ReadFile(folder_.File("v.bin.vlsegment_0_validators")).find("etag=\"two\""),
        std::string::npos);
    EXPECT_TRUE(listener.Saw("task restart"));
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(v2_));
    for (const auto& request : server_.RequestsFor("/v.bin")) {
        if (request.HasHeader("If-Range")) {
            EXPECT_EQ(request.Header("If-Range"), "\"two\"");
        }
    }
}

Route UnknownSize(const std::string& body, uint64_t rate) {
    Route route = Route::Bytes(body);
    route.ranges = false;
    route.omitContentLength = true;
    route.chunked = true;
    route.rateLimit = rate;
    return route;
}

// A body of unknown size that is shorter than what an earlier run (or an
// earlier attempt) stored: the stored tail must not stay behind it.
TEST_F(RemoteChangeTest, UnknownSizeAfterALongerEarlierRunKeepsNoTail) {
    const std::string longer = PatternBytes(3 * kSize, 3);
    const std::string shorter = PatternBytes(kSize / 2, 4);
    server_.AddRoute("/v.bin", UnknownSize(longer, 512 * 1024));
    InterruptAfter(server_.Url("/v.bin"), folder_.Path(), kSize, 1);

    server_.AddRoute("/v.bin", UnknownSize(shorter, 0));
    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), LocalConfig(1), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(shorter));
}

// A plan of known size whose size the server no longer names: the new file
// may be longer, so the plan is made afresh rather than cut at the old size.
TEST_F(RemoteChangeTest, KnownSizeThatIsNoLongerConfirmedPlansAfresh) {
    Serve(v1_, 256 * 1024);
    InterruptAfter(server_.Url("/v.bin"), folder_.Path(), 200000, 1);

    const std::string longer = PatternBytes(kSize + kSize / 2, 5);
    server_.AddRoute("/v.bin", UnknownSize(longer, 0));
    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), LocalConfig(1), listener);
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(listener.Saw("task restart"));
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(longer));
}

// "bytes=A-B" of a request, as the offsets A and B.
std::pair<size_t, size_t> RangeOf(const testsupport::RecordedRequest& request) {
    const std::string range = request.Header("Range").value_or("bytes=0-");
    const size_t dash = range.find('-');
    const size_t first = std::stoul(range.substr(6, dash - 6));
    const size_t last = dash + 1 < range.size() ? std::stoul(range.substr(dash + 1)) : kSize - 1;
    return {first, last};
}

// A file that changes again after the restart: the task gives up with the
// change as its reason and names nothing.
TEST_F(RemoteChangeTest, ASecondChangeFailsTheTask) {
    Serve(v1_, 256 * 1024);
    InterruptedRun();
    // Every request that resumes a segment midway meets a new version; the
    // first fresh pass of the second segment breaks, so its retry resumes.
    std::mutex mutex;
    int version = 2;
    bool broken = false;
    Route route = Route::Bytes(v2_);
    route.hook = [&](const testsupport::RecordedRequest& request) -> std::optional<Response> {
        std::lock_guard<std::mutex> lock(mutex);
        const auto [first, last] = RangeOf(request);
        const bool segmentStart = first == 0 || first == kSize / 2;
        if (!segmentStart) ++version;
        Response answer;
        answer.body = PatternBytes(kSize, version).substr(first, last - first + 1);
        answer.contentRange = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                              std::to_string(kSize);
        if (first == kSize / 2 && !broken) {
            broken = true;
            answer.dropAfter = 100000;
        }
        return answer;
    };
    server_.AddRoute("/v.bin", route);
    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), LocalConfig(2), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task restart"));
    EXPECT_TRUE(listener.Saw("task error -10622 " +
                             common::ToUtf8(common::code::Describe(common::code::kRemoteChanged)) +
                             " (twice)"));
    EXPECT_FALSE(listener.Saw("task complete"));
    EXPECT_FALSE(fs::exists(folder_.File("v.bin")));
}

std::shared_ptr<downloader::CConfig> ReusingConfig(int connections) {
    auto config = LocalConfig(connections);
    config->SetReuseConnections(true);
    return config;
}

struct ChangeCase {
    const char* name;
    testsupport::HeaderList before;            // the validators of the version probed
    testsupport::HeaderList after;             // ... and of the one that replaces it at once
    std::optional<std::string> firstIfRange;   // what the workers of the first plan send
    std::optional<std::string> secondIfRange;  // ... and those of the plan made afresh
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// The file shrinks right after the probe, on a server without validators:
// the later segments' ranges now lie past its end, and the 416 that names
// the new size ("bytes */N") says it is another version, planned afresh
// rather than asked again until the workers give up.
TEST_F(RemoteChangeTest, ARangePastTheEndOfAShrunkFileMeansAnotherVersion) {
    const std::string shorter = PatternBytes(100000, 3);
    ServeThenReplace(Route::Bytes(v1_), Route::Bytes(shorter));
    // The probe's answer carries the first segment on: every other range
    // starts past the new end.
    auto config = ReusingConfig(4);
    config->SetRetryCount(3);

    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), config, listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task restart"));
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(shorter));
    // No range past the new end is asked twice by one plan's workers.
    int pastTheEnd = 0;
    for (const auto& request : server_.RequestsFor("/v.bin")) {
        const auto range = request.Header("Range");
        if (range && range->rfind("bytes=", 0) == 0 && std::stoll(range->substr(6)) >= 100000)
            ++pastTheEnd;
    }
    EXPECT_LE(pastTheEnd, 3);
}

class ChangeAfterTheProbeTest : public RemoteChangeTest,
                                public ::testing::WithParamInterface<ChangeCase> {};

// The file is replaced by one of the same size right after the probe, on a
// server that serves ranges whatever "If-Range" says. The probe's answer
// carries the first segment on; every other answer is of the new version.
TEST_P(ChangeAfterTheProbeTest, NoBytesOfTwoVersionsAreJoined) {
    const ChangeCase& c = GetParam();
    Route first = Route::Bytes(v1_);
    first.headers = c.before;
    Route replaced = Route::Bytes(v2_);
    replaced.headers = c.after;
    ServeThenReplace(std::move(first), std::move(replaced));

    RecordingListener listener;
    auto [task, code] =
        StartTask(server_.Url("/v.bin"), folder_.Path(), ReusingConfig(4), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task restart"));
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(v2_));

    // The probe's, a worker's of the first plan, the second probe's and more.
    const auto requests = server_.RequestsFor("/v.bin");
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].Header("If-Range"), c.firstIfRange);
    for (const auto& request : requests) {
        const auto sent = request.Header("If-Range");
        EXPECT_TRUE(sent == c.firstIfRange || sent == c.secondIfRange || !sent) << *sent;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Validators, ChangeAfterTheProbeTest,
    ::testing::Values(
        ChangeCase{"StrongETags",
                   {{"ETag", "\"v1\""}, {"Last-Modified", "Sun, 06 Nov 2033 08:49:37 GMT"}},
                   {{"ETag", "\"v2\""}, {"Last-Modified", "Sun, 06 Nov 2033 08:49:38 GMT"}},
                   "\"v1\"",
                   "\"v2\""},
        // Rewritten within the same second: only the weak ETag tells.
        ChangeCase{"WeakETagsOfOneDate",
                   {{"ETag", "W/\"1\""}, {"Last-Modified", "Sun, 06 Nov 2033 08:49:37 GMT"}},
                   {{"ETag", "W/\"2\""}, {"Last-Modified", "Sun, 06 Nov 2033 08:49:37 GMT"}},
                   std::nullopt,
                   std::nullopt},
        ChangeCase{"DatesOnly",
                   {{"Last-Modified", "Sun, 06 Nov 2033 08:49:37 GMT"}},
                   {{"Last-Modified", "Sun, 06 Nov 2033 08:49:38 GMT"}},
                   "Sun, 06 Nov 2033 08:49:37 GMT",
                   "Sun, 06 Nov 2033 08:49:38 GMT"}),
    [](const auto& info) { return std::string(info.param.name); });

class LongerRangesTest : public RemoteChangeTest, public ::testing::WithParamInterface<bool> {};

// A server that never answers less than 64 KiB: the resume's probe asks for
// two bytes and gets more, which it must take (whether connections are reused).
TEST_P(LongerRangesTest, ResumeTakesARangeLongerThanAsked) {
    Serve(v1_, 256 * 1024, {{"ETag", "\"one\""}});
    InterruptedRun();
    Route longer = Route::Bytes(v1_);
    longer.headers = {{"ETag", "\"one\""}};
    longer.shortestRange = 64 * 1024;
    server_.AddRoute("/v.bin", longer);
    server_.ClearRequests();

    auto config = GetParam() ? ReusingConfig(2) : LocalConfig(2);
    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), config, listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_FALSE(listener.Saw("task restart"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(v1_));
    const auto requests = server_.RequestsFor("/v.bin");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].Header("Range"), "bytes=0-1");
    // Resumed, not fetched again: the segments' requests start past their first bytes.
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_NE(requests[i].Header("Range"), "bytes=0-") << i;
    }
}

INSTANTIATE_TEST_SUITE_P(ReusedOrNot, LongerRangesTest, ::testing::Bool());

// The validators file of an interrupted plan is lost, emptied or spoilt, and
// the server now has another version of the same size that differs only
// where nothing is fetched again: without the plan's validators nothing can
// tell the versions apart, so the plan is made afresh and never resumed.
TEST_F(RemoteChangeTest, PlanWhoseValidatorsAreLostIsMadeAfresh) {
    std::string v2 = v1_;
    v2.replace(0, 1000, PatternBytes(1000, 9));
    const std::string validators = folder_.File("v.bin.vlsegment_0_validators");
    const std::vector<std::pair<std::string, std::function<void()>>> losses = {
        {"missing", [&] { fs::remove(validators); }},
        {"empty", [&] { fs::resize_file(validators, 0); }},
        {"cut short", [&] { fs::resize_file(validators, 10); }},
    };
    for (const auto& [name, lose] : losses) {
        SCOPED_TRACE(name);
        fs::remove(folder_.File("v.bin"));
        Serve(v1_, 256 * 1024, {{"ETag", "\"one\""}});
        InterruptedRun();
        ASSERT_TRUE(fs::exists(validators));
        lose();

        Serve(v2, 0, {{"ETag", "\"two\""}});
        server_.ClearRequests();
        RecordingListener listener;
        auto [task, code] =
            StartTask(server_.Url("/v.bin"), folder_.Path(), LocalConfig(2), listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        EXPECT_TRUE(listener.Saw("task complete"));
        EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(v2));
        // Fresh: each segment asked for from its first byte, none resumed midway.
        for (const auto& request : server_.RequestsFor("/v.bin")) {
            const size_t first = RangeOf(request).first;
            EXPECT_TRUE(first == 0 || first == kSize / 2) << first;
        }
    }
}

}  // namespace

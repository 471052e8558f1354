// tessary-get run as a program against the test HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/SegmentRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

using gettest::ChildProcess;
using gettest::RunToEnd;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

const std::string kProgram = TESSARY_GET_PATH;

std::string LastLine(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

/// Range starts of the ranged requests, sorted.
std::vector<int64_t> DataRangeStarts(const std::vector<testsupport::RecordedRequest>& requests) {
    std::vector<int64_t> starts;
    for (const auto& request : requests) {
        const auto range = request.Header("Range");
        if (range) starts.push_back(std::stoll(range->substr(6)));
    }
    std::sort(starts.begin(), starts.end());
    return starts;
}

/// Waits until each of the three segments of `target` has more than one
/// write request's bytes on disk; false when the child ended first.
bool EverySegmentHasData(const std::string& target, ChildProcess& child) {
    for (;;) {
        const auto records = testsupport::ReadSegmentRecords(testsupport::HeaderFileOf(target));
        if (records.size() == 3 && std::all_of(records.begin(), records.end(),
                                               [](const auto& r) { return r.Recorded() > 8192; }))
            return true;
        if (child.HasEnded()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class GetProgramTest : public ::testing::Test {
protected:
    testsupport::TestHttpServer server_;
    testsupport::TempDir folder_;
    testsupport::TempDir logs_;
};

}  // namespace

TEST_F(GetProgramTest, DownloadsPrintsThePathAndExitsZero) {
    const std::string body = PatternBytes(900000 + 13, 21);
    server_.AddBytes("/pkg/tool.bin", body);
    const auto run =
        RunToEnd(kProgram, {"-q", "-c", "3", "-d", folder_.Path(), server_.Url("/pkg/tool.bin")},
                 logs_.Path());
    ASSERT_TRUE(run.end.exited);
    EXPECT_EQ(run.end.code, 0) << run.errors;
    EXPECT_EQ(LastLine(run.output), folder_.File("tool.bin"));
    EXPECT_EQ(Sha256File(folder_.File("tool.bin")), Sha256Hex(body));
    // The probe's request of the whole file goes on as the first segment's.
    EXPECT_EQ(DataRangeStarts(server_.RequestsFor("/pkg/tool.bin")).size(), 3u);
    EXPECT_TRUE(run.errors.empty()) << run.errors;  // quiet and not a terminal
}

TEST_F(GetProgramTest, HeadersNameAndOverwriteReachTheWireAndTheDisk) {
    const std::string body = PatternBytes(300000, 22);
    server_.AddBytes("/a.bin", body);
    testsupport::WriteFile(folder_.File("named.bin"), "old");
    testsupport::WriteFile(folder_.File("a.bin"), "old");
    const std::vector<std::string> common = {
        "-q", "-c", "2", "-d", folder_.Path(), "-H", "Cookie: s=1", "-H", "X-Trace: t7"};

    auto withOutput = common;
    withOutput.insert(withOutput.end(), {"-o", "named.bin", "--overwrite", server_.Url("/a.bin")});
    const auto replaced = RunToEnd(kProgram, withOutput, logs_.Path());
    EXPECT_EQ(replaced.end.code, 0) << replaced.errors;
    EXPECT_EQ(LastLine(replaced.output), folder_.File("named.bin"));
    EXPECT_EQ(Sha256File(folder_.File("named.bin")), Sha256Hex(body));

    auto numbered = common;
    numbered.push_back(server_.Url("/a.bin"));
    const auto kept = RunToEnd(kProgram, numbered, logs_.Path());
    EXPECT_EQ(kept.end.code, 0) << kept.errors;
    EXPECT_EQ(testsupport::ReadFile(folder_.File("a.bin")), "old");
    EXPECT_EQ(LastLine(kept.output), folder_.File("a (1).bin"));
    EXPECT_EQ(Sha256File(folder_.File("a (1).bin")), Sha256Hex(body));

    const auto requests = server_.RequestsFor("/a.bin");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.Header("Cookie").value_or(""), "s=1");
        EXPECT_EQ(request.Header("X-Trace").value_or(""), "t7");
    }
}

TEST_F(GetProgramTest, ExitCodesOfFailures) {
    const auto usage =
        RunToEnd(kProgram, {"--connections", "none", "http://127.0.0.1/"}, logs_.Path());
    EXPECT_TRUE(usage.end.exited);
    EXPECT_EQ(usage.end.code, 2);
    EXPECT_NE(usage.errors.find("usage: tessary-get"), std::string::npos) << usage.errors;
    EXPECT_TRUE(usage.output.empty());

    const auto missing =
        RunToEnd(kProgram, {"-q", "-d", folder_.Path(), server_.Url("/absent.bin")}, logs_.Path());
    EXPECT_TRUE(missing.end.exited);
    EXPECT_EQ(missing.end.code, 1);
    EXPECT_NE(missing.errors.find("-12404"), std::string::npos) << missing.errors;
    EXPECT_TRUE(missing.output.empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));
}

TEST_F(GetProgramTest, RetriesCoverAServerThatStartsListeningLate) {
    const std::string body = PatternBytes(300000, 27);
    const std::uint16_t port = server_.Port();
    server_.Stop();  // nothing listens: the first contacts are refused
    ChildProcess child(kProgram,
                       {"-q", "--retries", "10", "--retry-wait", "200ms", "-d", folder_.Path(),
                        "http://127.0.0.1:" + std::to_string(port) + "/late.bin"},
                       logs_.Path());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    testsupport::TestHttpServer late(port);
    late.AddBytes("/late.bin", body);

    const auto end = child.Wait();
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0) << child.Errors();
    EXPECT_EQ(Sha256File(folder_.File("late.bin")), Sha256Hex(body));
    const auto requests = late.RequestsFor("/late.bin");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Header("Range").value_or(""), "bytes=0-");  // the probe
}

TEST_F(GetProgramTest, RetriesCoverAFirstContactAtTheServersLimitButNotAMissingFile) {
    const std::string body = PatternBytes(300000, 28);
    // A probe asks twice (with and without its range) before it gives up on
    // a 503 or 429, so two such answers fail the whole first contact.
    testsupport::Response withWait = testsupport::Response::Status(503);
    withWait.headers = {{"Retry-After", "1"}};
    for (const auto& refusal : {withWait, testsupport::Response::Status(429)}) {
        SCOPED_TRACE(refusal.status);
        server_.ClearRequests();
        testsupport::Route busy = testsupport::Route::Bytes(body);
        busy.script = {refusal, refusal};
        server_.AddRoute("/busy.bin", busy);
        const auto run = RunToEnd(kProgram,
                                  {"-q", "--overwrite", "--retries", "10", "--retry-wait", "200ms",
                                   "-d", folder_.Path(), server_.Url("/busy.bin")},
                                  logs_.Path());
        ASSERT_TRUE(run.end.exited);
        EXPECT_EQ(run.end.code, 0) << run.errors;
        EXPECT_EQ(Sha256File(folder_.File("busy.bin")), Sha256Hex(body));
        const auto requests = server_.RequestsFor("/busy.bin");
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests[2].Header("Range").value_or(""), "bytes=0-");  // the probe again
    }

    server_.ClearRequests();
    const auto missing = RunToEnd(kProgram,
                                  {"-q", "--retries", "10", "--retry-wait", "200ms", "-d",
                                   folder_.Path(), server_.Url("/absent.bin")},
                                  logs_.Path());
    EXPECT_EQ(missing.end.code, 1) << missing.errors;
    EXPECT_EQ(server_.RequestsFor("/absent.bin").size(), 3u);  // one probe's forms, no retry
}

TEST_F(GetProgramTest, InterruptEndsARunWhoseServerNeverAnswersTheProbe) {
    testsupport::Route silent;
    silent.headerDelay = testsupport::kForever;
    server_.AddRoute("/silent.bin", silent);
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal);
        server_.ClearRequests();
        ChildProcess child(
            kProgram, {"-q", "--timeout", "120", "-d", folder_.Path(), server_.Url("/silent.bin")},
            logs_.Path());
        while (server_.RequestsFor("/silent.bin").empty() && !child.HasEnded())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto interrupted = std::chrono::steady_clock::now();
        child.Signal(signal);
        const auto end = child.Wait();
        ASSERT_TRUE(end.exited);
        EXPECT_EQ(end.code, code) << child.Errors();
        // Far below the two-minute time-out that used to hold the run.
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(30));
        EXPECT_FALSE(std::filesystem::exists(folder_.File("silent.bin")));
    }
}

TEST_F(GetProgramTest, InterruptDoesNotWaitForStalledConnections) {
    // Three segments of at least the smallest segment tessary-get plans.
    const std::string body = PatternBytes(3 * 300000, 25);
    testsupport::Route stalling = testsupport::Route::Bytes(body);
    stalling.pause = testsupport::Pause{30000, testsupport::kForever};
    server_.AddRoute("/stall.bin", stalling);
    const std::string target = folder_.File("stall.bin");
    ChildProcess child(kProgram, {"-q", "-c", "3", "-d", folder_.Path(), server_.Url("/stall.bin")},
                       logs_.Path());
    // Every connection has delivered what it will and hangs in a read.
    ASSERT_TRUE(EverySegmentHasData(target, child)) << child.Errors();
    const auto interrupted = std::chrono::steady_clock::now();
    child.Signal(SIGINT);
    const auto end = child.Wait();
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 130) << child.Errors();
    // Not a speed figure but the difference between stopping and hanging:
    // each stalled connection used to hold the stop for its full 10 s exit wait.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(5));
    EXPECT_EQ(testsupport::ReadSegmentRecords(testsupport::HeaderFileOf(target)).size(), 3u);
}

TEST_F(GetProgramTest, InterruptKeepsTheResumeFilesAndTheRerunResumes) {
    const std::string body = PatternBytes(1200000, 23);
    testsupport::Route slow = testsupport::Route::Bytes(body);
    slow.rateLimit = 100000;  // per connection: the run lasts seconds
    server_.AddRoute("/slow.bin", slow);
    const std::vector<std::string> arguments = {"-q", "-c",           "3",
                                                "-d", folder_.Path(), server_.Url("/slow.bin")};
    const std::string target = folder_.File("slow.bin");

    ChildProcess first(kProgram, arguments, logs_.Path());
    // Wait until every segment has something on disk, then interrupt.
    ASSERT_TRUE(EverySegmentHasData(target, first)) << first.Errors();
    first.Signal(SIGINT);
    const auto end = first.Wait();
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 130) << first.Errors();
    EXPECT_FALSE(std::filesystem::exists(target));
    const auto kept = testsupport::ReadSegmentRecords(testsupport::HeaderFileOf(target));
    ASSERT_EQ(kept.size(), 3u);

    server_.ClearRequests();
    server_.AddBytes("/slow.bin", body);  // the rerun needs no rate limit
    const auto second = RunToEnd(kProgram, arguments, logs_.Path());
    EXPECT_EQ(second.end.code, 0) << second.errors;
    EXPECT_EQ(LastLine(second.output), target);
    EXPECT_EQ(Sha256File(target), Sha256Hex(body));
    // Each segment restarts from its recorded progress, less the overlap,
    // after the probe's request of two bytes: it found the record, and an
    // answer of the whole file would be of no use to a resumed segment.
    auto requests = server_.RequestsFor("/slow.bin");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Header("Range").value_or(""), "bytes=0-1");
    requests.erase(requests.begin());
    const auto starts = DataRangeStarts(requests);
    ASSERT_EQ(starts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(starts[i], kept[i].progress - 1000);
        EXPECT_GT(starts[i], kept[i].start);
    }
    // The segment files are gone once the file has its name.
    const auto entries = std::distance(std::filesystem::directory_iterator(folder_.Path()),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1);
}

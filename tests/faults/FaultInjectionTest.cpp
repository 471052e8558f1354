// End-to-end downloads against servers that fail in the ways real ones do.
// Every run ends with the exact file or a clean error, and a failed run never
// has bytes counted in its segment header that are not in the data file.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/faults/FaultyRangeServer.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TmpfsFolder.h"
#include "tests/task/TaskHarness.h"

using faultstest::FaultyAnswer;
using faultstest::FaultyRangeServer;
using faultstest::RangedAsk;
using tasktest::LocalConfig;
using tasktest::RecordingListener;
using tasktest::StartTask;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

constexpr std::uint32_t kSeed = 20240611;
constexpr std::size_t kBodySize = 1024 * 1024 + 333;

std::uint64_t RandomBelow(std::mt19937& random, std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(1, bound - 1)(random);
}

struct FaultCase {
    const char* name;
    faultstest::Fault fault;
    int faultsOverFourSegments;  ///< faulty answers when three per segment are faulty
};

// The answers that go wrong, each with what really reached the client.
const FaultCase kFaults[] = {
    {"connection dropped at a random offset",
     [](const RangedAsk& ask, const std::string& body, std::mt19937& random) {
         FaultyAnswer answer{FaultyRangeServer::Slice(ask, body), 0};
         answer.delivered = RandomBelow(random, answer.response.body.size());
         answer.response.dropAfter = answer.delivered;
         return answer;
     },
     12},
    {"503 Service Unavailable",
     [](const RangedAsk&, const std::string&, std::mt19937&) {
         return FaultyAnswer{testsupport::Response::Status(503), 0};
     },
     12},
    {"stall after a random offset",
     [](const RangedAsk& ask, const std::string& body, std::mt19937& random) {
         FaultyAnswer answer{FaultyRangeServer::Slice(ask, body), 0};
         answer.delivered = RandomBelow(random, answer.response.body.size());
         answer.response.pause = testsupport::Pause{answer.delivered, testsupport::kForever};
         return answer;
     },
     12},
    {"range answered with the whole file",
     [](const RangedAsk&, const std::string& body, std::mt19937&) {
         testsupport::Response response;
         response.body = body;
         return FaultyAnswer{response, 0};
     },
     // The first segment asked from byte 0, so the whole file is its answer.
     1 + 3 * 3},
    {"Content-Range naming other bytes",
     [](const RangedAsk& ask, const std::string& body, std::mt19937&) {
         FaultyAnswer answer{FaultyRangeServer::Slice(ask, body), 0};
         answer.response.contentRange = "bytes " + std::to_string(ask.first + 100) + "-" +
                                        std::to_string(ask.last) + "/" +
                                        std::to_string(body.size());
         return answer;
     },
     12},
    {"body shorter than announced",
     [](const RangedAsk& ask, const std::string& body, std::mt19937& random) {
         FaultyAnswer answer{FaultyRangeServer::Slice(ask, body), 0};
         answer.response.announcedLength = answer.response.body.size();
         answer.delivered = RandomBelow(random, answer.response.body.size());
         answer.response.body.resize(answer.delivered);
         return answer;
     },
     12},
};

std::shared_ptr<downloader::CConfig> FaultConfig(int retries) {
    auto config = LocalConfig(4);
    config->SetRetryCount(retries);
    config->SetConnectTimeout(400);  // a stalled answer ends quickly
    return config;
}

// Every segment's recorded bytes are the source's bytes at that place.
void ExpectRecordsMatchData(const std::string& dataPath, const std::string& body) {
    const auto records = faultstest::ReadSegmentRecords(dataPath + "_header");
    const std::string data = testsupport::ReadFile(dataPath);
    for (const auto& record : records) {
        if (record.progress < 0) continue;
        ASSERT_LE(record.start, record.progress);
        if (record.end >= 0) {
            ASSERT_LE(record.progress, record.end);
        }
        ASSERT_LE(record.progress, static_cast<std::int64_t>(data.size()));
        const auto length = static_cast<std::size_t>(record.progress - record.start);
        const auto start = static_cast<std::size_t>(record.start);
        EXPECT_TRUE(data.compare(start, length, body, start, length) == 0)
            << "segment at " << record.start << " counts bytes that are not on disk";
    }
}

}  // namespace

TEST(FaultInjectionTest, EverySegmentRecoversFromRepeatedFaults) {
    const std::string body = PatternBytes(kBodySize, 11);
    for (const auto& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        FaultyRangeServer server("/f.bin", body, fault.fault, 3, kSeed);
        testsupport::TempDir folder;
        RecordingListener listener;
        auto [task, code] = StartTask(server.Url(), folder.Path(), FaultConfig(8), listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        task.reset();
        EXPECT_TRUE(listener.Saw("task complete"));
        EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
        EXPECT_EQ(server.FaultsSent(), fault.faultsOverFourSegments);
        EXPECT_EQ(server.RetriesPastDelivered(), 0);
    }
}

TEST(FaultInjectionTest, LastingFaultsEndInACleanResumableError) {
    const std::string body = PatternBytes(kBodySize, 12);
    for (const auto& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        FaultyRangeServer server("/f.bin", body, fault.fault, -1, kSeed);
        testsupport::TempDir folder;
        RecordingListener listener;
        auto [task, code] = StartTask(server.Url(), folder.Path(), FaultConfig(2), listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        task.reset();
        EXPECT_FALSE(listener.Saw("task complete"));
        EXPECT_FALSE(std::filesystem::exists(folder.File("f.bin")));
        EXPECT_EQ(server.RetriesPastDelivered(), 0);
        const std::string dataPath = folder.File("f.bin.vlsegment_0");
        ExpectRecordsMatchData(dataPath, body);

        // The same plan, served correctly, goes on from each segment's
        // recorded progress (less the overlap) to the exact file; a finished
        // segment asks for its overlap again.
        std::vector<std::string> expectedRanges;
        for (const auto& record : faultstest::ReadSegmentRecords(dataPath + "_header")) {
            const std::int64_t received = std::max<std::int64_t>(record.progress - record.start, 0);
            const std::int64_t from = record.start + (received > 1000 ? received - 1000 : 0);
            expectedRanges.push_back("bytes=" + std::to_string(from) + "-" +
                                     std::to_string(record.end - 1));
        }
        testsupport::TestHttpServer& plain = server.Server();
        plain.AddBytes("/f.bin", body);
        plain.ClearRequests();
        RecordingListener resumed;
        auto [again, againCode] = StartTask(server.Url(), folder.Path(), FaultConfig(2), resumed);
        ASSERT_EQ(againCode, 0);
        ASSERT_TRUE(resumed.WaitForEnd());
        again.reset();
        EXPECT_TRUE(resumed.Saw("task complete"));
        EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
        std::vector<std::string> ranges;
        for (const auto& request : plain.RequestsFor("/f.bin")) {
            if (request.Header("Range") && *request.Header("Range") != "bytes=0-1") {
                ranges.push_back(*request.Header("Range"));
            }
        }
        std::sort(ranges.begin(), ranges.end());
        std::sort(expectedRanges.begin(), expectedRanges.end());
        EXPECT_EQ(ranges, expectedRanges);
    }
}

TEST(FaultInjectionTest, RemoteFileOfAnotherSizeOnResumeIsFetchedAfresh) {
    testsupport::TestHttpServer server;
    testsupport::TempDir folder;
    const std::string before = PatternBytes(kBodySize, 13);
    // Leaves the plan of an interrupted run: every segment has some bytes
    // on disk when the task goes away.
    const auto interruptedRun = [&] {
        testsupport::Route stalling = testsupport::Route::Bytes(before);
        stalling.pause = testsupport::Pause{100000, testsupport::kForever};
        server.AddRoute("/f.bin", stalling);
        RecordingListener listener;
        auto [task, code] =
            StartTask(server.Url("/f.bin"), folder.Path(), LocalConfig(4), listener);
        ASSERT_EQ(code, 0);
        for (int i = 0; i < 600 && task->GetDownloadedSize() < 4 * 90000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(task->GetDownloadedSize(), 4 * 90000);
    };

    for (const std::size_t size : {kBodySize + 5000, kBodySize - 5000}) {
        SCOPED_TRACE(size);
        interruptedRun();
        ASSERT_TRUE(std::filesystem::exists(folder.File("f.bin.vlsegment_0_header")));
        const std::string after = PatternBytes(size, 14);
        server.AddBytes("/f.bin", after);
        RecordingListener listener;
        auto [task, code] =
            StartTask(server.Url("/f.bin"), folder.Path(), LocalConfig(4), listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        task.reset();
        EXPECT_TRUE(listener.Saw("task complete"));
        EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(after));
        std::filesystem::remove(folder.File("f.bin"));
    }
}

namespace {

bool SawWriteFailure(RecordingListener& listener) {
    for (const auto& line : listener.Events()) {
        if (line.find(" error -1003") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(FaultInjectionTest, FullDiskFailsWithWriteErrorAndCountsOnlyStoredBytes) {
    testsupport::TmpfsFolder disk(512 * 1024);
    if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(2 * kBodySize, 15);
    server.AddBytes("/f.bin", body);
    RecordingListener listener;
    auto [task, code] =
        StartTask(server.Url("/f.bin"), disk.Folder().Path(), FaultConfig(2), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    task.reset();
    EXPECT_FALSE(listener.Saw("task complete"));
    EXPECT_TRUE(SawWriteFailure(listener));
    EXPECT_FALSE(std::filesystem::exists(disk.Folder().File("f.bin")));
    ExpectRecordsMatchData(disk.Folder().File("f.bin.vlsegment_0"), body);
}

// A stream of unknown size meets a file-size limit: in its middle, where the
// worker's next hand-over hears of the failure, or in its last write, after
// the worker has handed over everything and only the task can still hear of it.
TEST(FaultInjectionTest, FileSizeLimitFailsAStreamOfUnknownSize) {
    constexpr std::size_t kLimit = 256 * 1024;
    for (const std::size_t size : {kBodySize, kLimit + 100}) {
        SCOPED_TRACE(size);
        testsupport::TestHttpServer server;
        const std::string body = PatternBytes(size, 16);
        testsupport::Route route = testsupport::Route::Bytes(body);
        route.ranges = false;
        route.omitContentLength = true;
        route.chunked = true;
        server.AddRoute("/u.bin", route);
        testsupport::TempDir folder;
        RecordingListener listener;
        {
            const testsupport::FileSizeLimit limit(kLimit);
            auto [task, code] =
                StartTask(server.Url("/u.bin"), folder.Path(), FaultConfig(2), listener);
            ASSERT_EQ(code, 0);
            ASSERT_TRUE(listener.WaitForEnd());
        }
        EXPECT_FALSE(listener.Saw("task complete"));
        EXPECT_TRUE(SawWriteFailure(listener));
        EXPECT_FALSE(std::filesystem::exists(folder.File("u.bin")));
        ExpectRecordsMatchData(folder.File("u.bin.vlsegment_0"), body);
    }
}

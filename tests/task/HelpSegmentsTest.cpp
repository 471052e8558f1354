// Workers that are done help the unfinished segment with the most left, and
// take over what a failed worker left: what the server saw, and the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TaskHarness.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/SegmentRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"

using tasktest::LocalConfig;
using tasktest::RecordingListener;
using tasktest::StartTask;
using testsupport::PatternBytes;
using testsupport::RecordedRequest;
using testsupport::Response;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

// Two segments of 512 KiB.
constexpr int64_t kSize = 1 << 20;
constexpr int64_t kSegment = kSize / 2;
constexpr int64_t kSmallestPiece = 32 * 1024;

// The bytes a ranged GET asked for: [first, last].
struct Asked {
    int64_t first;
    int64_t last;
    bool operator<(const Asked& other) const { return first < other.first; }
};

std::optional<Asked> AskedOf(const RecordedRequest& request) {
    const auto range = request.Header("Range");
    if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
    const auto dash = range->find('-');
    return Asked{std::stoll(range->substr(6, dash - 6)), std::stoll(range->substr(dash + 1))};
}

bool IsProbe(const Asked& asked) { return asked.first == 0 && asked.last == 1; }
bool IsFirstRange(const Asked& asked) { return asked.first == 0 || asked.first == kSegment; }

// The workers' requests that start inside a segment: helpers and takeovers.
std::vector<Asked> HelperRequests(const testsupport::TestHttpServer& server) {
    std::vector<Asked> helpers;
    for (const auto& request : server.RequestsFor("/f.bin")) {
        const auto asked = AskedOf(request);
        if (asked && !IsProbe(*asked) && !IsFirstRange(*asked)) helpers.push_back(*asked);
    }
    return helpers;
}

// The bytes the workers asked for more than once: a failed connection's rest
// is asked again from what is on disk, and what it had received beyond that
// no longer counts.
int64_t AskedTwice(const testsupport::TestHttpServer& server) {
    std::vector<Asked> asked;
    for (const auto& request : server.RequestsFor("/f.bin")) {
        if (const auto range = AskedOf(request); range && !IsProbe(*range)) asked.push_back(*range);
    }
    std::sort(asked.begin(), asked.end());
    int64_t twice = 0;
    int64_t reached = -1;  // the last byte asked so far
    for (const Asked& range : asked) {
        if (range.first <= reached) twice += std::min(reached, range.last) - range.first + 1;
        reached = std::max(reached, range.last);
    }
    return twice;
}

// The asked bytes of `body` as a 206, paced by the caller.
Response Part(const std::string& body, const Asked& asked) {
    Response part;
    part.body = body.substr(static_cast<size_t>(asked.first),
                            static_cast<size_t>(asked.last - asked.first + 1));
    part.contentRange = "bytes " + std::to_string(asked.first) + "-" + std::to_string(asked.last) +
                        "/" + std::to_string(body.size());
    part.headers = {{"Accept-Ranges", "bytes"}};
    return part;
}

// How the server paces one ranged GET: `helper` counts the requests that
// start inside a segment, from 1; 0 for the plan's first two.
using Pacing = std::function<void(Response&, const Asked&, int helper)>;

// Serves `body` at /f.bin, each worker request paced by `pacing`.
void ServePaced(testsupport::TestHttpServer& server, const std::string& body, Pacing pacing) {
    testsupport::Route route = testsupport::Route::Bytes(body);
    auto helpers = std::make_shared<std::atomic<int>>(0);
    route.hook = [&body, pacing,
                  helpers](const RecordedRequest& request) -> std::optional<Response> {
        const auto asked = AskedOf(request);
        if (!asked || IsProbe(*asked)) return std::nullopt;
        Response part = Part(body, *asked);
        pacing(part, *asked, IsFirstRange(*asked) ? 0 : ++*helpers);
        return part;
    };
    server.AddRoute("/f.bin", route);
}

std::shared_ptr<downloader::CConfig> HelpingConfig(int32_t retries, int64_t smallestPiece,
                                                   int32_t timeoutMs = 5000) {
    auto config = LocalConfig(2);
    config->SetConnectTimeout(timeoutMs);
    config->SetHelpSegments(true);
    config->SetSmallestHelpedPiece(smallestPiece);
    config->SetRetryCount(retries);
    return config;
}

// Polls the task's downloaded count until the task ends.
struct CountWatch {
    int64_t largestDrop = 0;
    int64_t largest = 0;
    void Follow(downloader::CDownloadTask& task, RecordingListener& listener) {
        int64_t last = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!listener.Saw("task complete") && !listener.Saw("task state Failed") &&
               std::chrono::steady_clock::now() < giveUp) {
            const int64_t now = task.GetDownloadedSize();
            largestDrop = std::max(largestDrop, last - now);
            largest = std::max(largest, now);
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

struct HelperCase {
    const char* name;
    int32_t retries;  // attempts per range: 1 makes a broken connection final
    int64_t smallestPiece;
    int32_t timeoutMs;  // also how long a read waits
    Pacing pacing;
    std::function<void(const std::vector<Asked>&, RecordingListener&)> check;
};

void PrintTo(const HelperCase& c, std::ostream* out) { *out << c.name; }

class HelpSegmentsTest : public ::testing::TestWithParam<HelperCase> {};

TEST_P(HelpSegmentsTest, FileIsWholeAndTheServerSawTheSplits) {
    const HelperCase& c = GetParam();
    const std::string body = PatternBytes(kSize, 21);
    testsupport::TestHttpServer server;
    ServePaced(server, body, c.pacing);
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] = StartTask(server.Url("/f.bin"), folder.Path(),
                                  HelpingConfig(c.retries, c.smallestPiece, c.timeoutMs), listener);
    ASSERT_EQ(code, 0);
    CountWatch count;
    count.Follow(*task, listener);
    ASSERT_TRUE(listener.WaitForEnd());

    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_FALSE(listener.Saw("task state Failed"));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    // Moving to another range neither loses a worker's count nor doubles it;
    // the count drops only by bytes that are asked again.
    EXPECT_LE(count.largest, kSize);
    EXPECT_LT(count.largestDrop, std::max<int64_t>(16 * 1024, AskedTwice(server) + 1));
    // Each helper's range ends at a segment's end or where a later split
    // began: every split cut a range in two, nothing was asked twice.
    const std::vector<Asked> helpers = HelperRequests(server);
    for (const Asked& helper : helpers) {
        const bool endsSegment = helper.last + 1 == kSegment || helper.last + 1 == kSize;
        const bool endsAtASplit = std::any_of(helpers.begin(), helpers.end(), [&](const Asked& o) {
            return o.first == helper.last + 1;
        });
        EXPECT_TRUE(endsSegment || endsAtASplit) << helper.first << "-" << helper.last;
    }
    c.check(helpers, listener);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelpSegmentsTest,
    ::testing::Values(
        // The second segment is done at once; its worker takes a share of
        // what the slow first one has left, again and again.
        HelperCase{"OwnerSlowerThanHelper", 5, kSmallestPiece, 5000,
                   [](Response& r, const Asked& a, int) {
                       if (a.first == 0) r.rateLimit = 128 * 1024;
                   },
                   [](const std::vector<Asked>& helpers, RecordingListener&) {
                       ASSERT_FALSE(helpers.empty());
                       EXPECT_EQ(helpers[0].last, kSegment - 1);
                       EXPECT_GT(helpers[0].first, 0);
                       EXPECT_LE(helpers[0].first, kSegment - kSmallestPiece);
                   }},
        // The helper turns out slower than the range it helps: once that is
        // done, its worker helps the helper.
        HelperCase{"HelperSlowerThanOwner", 5, kSmallestPiece, 5000,
                   [](Response& r, const Asked& a, int helper) {
                       if (a.first == 0) r.rateLimit = 256 * 1024;
                       if (helper == 1) r.rateLimit = 32 * 1024;
                   },
                   [](const std::vector<Asked>& helpers, RecordingListener&) {
                       ASSERT_GE(helpers.size(), 2u);
                       EXPECT_GT(helpers[1].first, helpers[0].first);
                       EXPECT_EQ(helpers[1].last, kSegment - 1);
                   }},
        // The first helper's connection breaks for good: the rest of its range
        // goes to the first worker that is done.
        HelperCase{"HelperFails", 1, kSmallestPiece, 5000,
                   [](Response& r, const Asked& a, int helper) {
                       if (a.first == 0) r.rateLimit = 128 * 1024;
                       if (helper == 1) r.dropAfter = 64 * 1024;
                   },
                   [](const std::vector<Asked>& helpers, RecordingListener& listener) {
                       EXPECT_TRUE(listener.Saw("worker 1 state Failed"));
                       ASSERT_GE(helpers.size(), 2u);
                       EXPECT_GT(helpers[1].first, helpers[0].first);
                       EXPECT_LE(helpers[1].first, helpers[0].first + 64 * 1024);
                       EXPECT_EQ(helpers[1].last, helpers[0].last);
                   }},
        // The helped worker's connection breaks for good: another worker
        // fetches what it left, up to where its helper began.
        HelperCase{"OwnerFails", 1, kSmallestPiece, 5000,
                   [](Response& r, const Asked& a, int) {
                       if (a.first != 0) return;
                       r.rateLimit = 128 * 1024;
                       r.dropAfter = 32 * 1024;
                   },
                   [](const std::vector<Asked>& helpers, RecordingListener& listener) {
                       EXPECT_TRUE(listener.Saw("worker 0 state Failed"));
                       const auto takeover =
                           std::find_if(helpers.begin(), helpers.end(),
                                        [](const Asked& a) { return a.first <= 32 * 1024; });
                       ASSERT_NE(takeover, helpers.end());
                       EXPECT_GT(takeover->first, 0);
                   }},
        // The owner's connection breaks, and so does its second attempt,
        // which had stepped the record back to fetch the stored tail again:
        // the rest goes on from the record, not from the bytes handed over,
        // or the bytes in between would never be recorded and the complete
        // file would be reported as missing some (10608).
        HelperCase{"OwnerFailsAfterSteppingTheRecordBack", 2, kSegment, 5000,
                   [](Response& r, const Asked& a, int helper) {
                       if (a.first == 0) r.dropAfter = 64 * 1024;
                       if (helper == 1) r.dropAfter = 0;
                   },
                   [](const std::vector<Asked>& helpers, RecordingListener& listener) {
                       EXPECT_TRUE(listener.Saw("worker 0 state Failed"));
                       // The retry asked from 1000 bytes before what was on disk
                       // (64 KiB at most), the takeover from the same record.
                       ASSERT_EQ(helpers.size(), 2u);
                       EXPECT_LE(helpers[0].first, 64 * 1024 - 1000);
                       EXPECT_EQ(helpers[1].first, helpers[0].first);
                   }},
        // The helped worker stalls: helpers take shares of what it left
        // meanwhile, and once its read times out it goes on from its record
        // up to where its last helper began.
        HelperCase{"StalledOwnerRetries", 5, kSmallestPiece, 1000,
                   [](Response& r, const Asked& a, int) {
                       if (a.first == 0) r.pause = testsupport::Pause{16 * 1024};
                   },
                   [](const std::vector<Asked>& helpers, RecordingListener& listener) {
                       EXPECT_FALSE(listener.Saw("worker 0 state Failed"));
                       EXPECT_TRUE(std::any_of(helpers.begin(), helpers.end(),
                                               [](const Asked& a) { return a.first < 16 * 1024; }));
                   }},
        // All that is left is below the smallest piece: the plan's two
        // requests only.
        HelperCase{"NothingWorthHelping", 5, kSegment, 5000,
                   [](Response& r, const Asked& a, int) {
                       if (a.first == 0) r.rateLimit = 512 * 1024;
                   },
                   [](const std::vector<Asked>& helpers, RecordingListener&) {
                       EXPECT_TRUE(helpers.empty());
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Stopped while a helper works in the first segment, as a kill would stop it:
// each segment's record covers only bytes on disk that are the file's, and
// the next run finishes the file from the records.
TEST(HelpSegmentsStopTest, StopMidHelpLeavesGoodRecordsAndTheNextRunResumes) {
    const std::string body = PatternBytes(kSize, 22);
    testsupport::TestHttpServer server;
    // The first segment's slow owner and its helper each stop sending after
    // a few bytes, however quickly the rest went: the stop always finds the
    // helped segment unfinished, with bytes of both beyond a gap.
    constexpr int64_t kOwnerBytes = 96 * 1024;
    ServePaced(server, body, [](Response& r, const Asked& a, int helper) {
        if (a.first == 0) {
            r.rateLimit = 64 * 1024;
            r.pause = testsupport::Pause{kOwnerBytes};
        }
        if (helper > 0) r.pause = testsupport::Pause{kSmallestPiece};
    });
    testsupport::TempDir folder;
    // No stalled read times out before the stop.
    const auto config = HelpingConfig(5, kSmallestPiece, 120000);
    {
        RecordingListener listener;
        auto [task, code] = StartTask(server.Url("/f.bin"), folder.Path(), config, listener);
        ASSERT_EQ(code, 0);
        // A helper asked, and bytes of the helped segment are in: those of
        // the helper, or of the owner (whose connection a split may cut, to
        // ask again from where it stood).
        const auto helping = [&] {
            return !HelperRequests(server).empty() &&
                   task->GetDownloadedSize() >= kSegment + kSmallestPiece;
        };
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!helping() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(helping());
        task->StopWorkers();
        EXPECT_FALSE(listener.Saw("task complete"));
    }

    const auto records =
        testsupport::ReadSegmentRecords(testsupport::HeaderFileOf(folder.File("f.bin")));
    ASSERT_EQ(records.size(), 2u);
    const std::string data = testsupport::ReadFile(folder.File("f.bin.vlsegment_0"));
    for (const auto& record : records) {
        const auto start = static_cast<size_t>(record.start);
        const auto recorded = static_cast<size_t>(record.Recorded());
        EXPECT_EQ(data.substr(start, recorded), body.substr(start, recorded)) << record.start;
    }
    // The helped segment was unfinished: its record stops before its helper's bytes.
    ASSERT_LT(records[0].Recorded(), kSegment / 2);

    server.ClearRequests();
    ServePaced(server, body, [](Response&, const Asked&, int) {});
    RecordingListener resumed;
    auto [again, againCode] = StartTask(server.Url("/f.bin"), folder.Path(), config, resumed);
    ASSERT_EQ(againCode, 0);
    ASSERT_TRUE(resumed.WaitForEnd());
    EXPECT_TRUE(resumed.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    // The first segment goes on from its record, less the bytes fetched again.
    const int64_t from = records[0].Recorded() > 1000 ? records[0].progress - 1000 : 0;
    const auto requests = server.RequestsFor("/f.bin");
    std::string asked;
    for (const auto& request : requests) asked += request.Header("Range").value_or("none") + " ";
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [&](const RecordedRequest& r) {
                                const auto asked = AskedOf(r);
                                return asked && asked->first == from && asked->last == kSegment - 1;
                            }))
        << "from " << from << ", asked " << asked << ", record " << records[0].progress;
}

// Off by default: a slow segment is left to its own worker, and the server
// sees the plan's requests only.
TEST(HelpSegmentsOffTest, DefaultsAskForThePlannedRangesOnly) {
    const std::string body = PatternBytes(kSize, 23);
    testsupport::TestHttpServer server;
    ServePaced(server, body, [](Response& r, const Asked& a, int) {
        if (a.first == 0) r.rateLimit = 512 * 1024;
    });
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] = StartTask(server.Url("/f.bin"), folder.Path(), LocalConfig(2), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    std::vector<std::string> ranges;
    for (const auto& request : server.RequestsFor("/f.bin"))
        ranges.push_back(request.Header("Range").value_or(""));
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges,
              (std::vector<std::string>{"bytes=0-1", "bytes=0-524287", "bytes=524288-1048575"}));
}

// An FTP helper restarts the transfer inside the segment it helps, and the
// helped transfer ends early, where the helper began.
TEST(HelpSegmentsFtpTest, HelperRestartsTheTransferInsideTheHelpedSegment) {
    const std::string body = PatternBytes(kSize, 24);
    testsupport::TestFtpServer server;
    server.AddFile("/f.bin", body);
    server.SetRetrieveHook([](std::uint64_t offset, std::uint64_t) {
        std::optional<testsupport::RetrieveFault> slow;
        if (offset == 0)
            slow.emplace().pause = testsupport::Pause{16 * 1024, std::chrono::seconds(1)};
        return slow;
    });
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] =
        StartTask(server.Url("/f.bin"), folder.Path(), HelpingConfig(5, kSmallestPiece), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    int insideFirstSegment = 0;
    for (const auto& command : server.Commands()) {
        if (command.rfind("REST ", 0) != 0) continue;
        const int64_t offset = std::stoll(command.substr(5));
        if (offset > 1 && offset < kSegment) ++insideFirstSegment;
    }
    EXPECT_GE(insideFirstSegment, 1);
}

// The owner's connection breaks twice, as in the table's
// OwnerFailsAfterSteppingTheRecordBack, and the takeover meets other bytes
// where the failed worker's are on disk: it compares them, as a resume
// compares the stored tail, and the task starts again rather than join the
// two versions.
TEST(HelpSegmentsFailTest, TakeoverComparesTheBytesOnDisk) {
    const std::string body = PatternBytes(kSize, 26);
    testsupport::TestHttpServer server;
    ServePaced(server, body, [](Response& r, const Asked& a, int helper) {
        if (a.first == 0) r.dropAfter = 64 * 1024;
        if (helper == 1) r.dropAfter = 0;
        if (helper == 2) r.body = PatternBytes(r.body.size(), 99);
    });
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] =
        StartTask(server.Url("/f.bin"), folder.Path(), HelpingConfig(2, kSegment), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task restart"));
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
}

// Every connection breaks for good: what each failed worker left goes to the
// others until none is left, and then the task fails, its files resumable.
TEST(HelpSegmentsFailTest, TaskFailsOnceNoWorkerIsLeftToTakeOver) {
    const std::string body = PatternBytes(kSize, 25);
    testsupport::TestHttpServer server;
    ServePaced(server, body, [](Response& r, const Asked&, int) { r.dropAfter = 40 * 1024; });
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] =
        StartTask(server.Url("/f.bin"), folder.Path(), HelpingConfig(1, kSmallestPiece), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    task.reset();  // the workers' last reports are delivered
    EXPECT_TRUE(listener.Saw("task state Failed"));
    EXPECT_FALSE(listener.Saw("task complete"));
    EXPECT_TRUE(listener.Saw("worker 0 state Failed"));
    EXPECT_TRUE(listener.Saw("worker 1 state Failed"));
    const auto records =
        testsupport::ReadSegmentRecords(testsupport::HeaderFileOf(folder.File("f.bin")));
    ASSERT_EQ(records.size(), 2u);
    const std::string data = testsupport::ReadFile(folder.File("f.bin.vlsegment_0"));
    for (const auto& record : records) {
        const auto start = static_cast<size_t>(record.start);
        const auto recorded = static_cast<size_t>(record.Recorded());
        EXPECT_EQ(data.substr(start, recorded), body.substr(start, recorded)) << record.start;
    }
}

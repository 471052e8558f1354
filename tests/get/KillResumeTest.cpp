// tessary-get killed with SIGKILL at random moments and started again until
// the file is complete: the result is exact, and the server sends little more
// than the file, because every run resumes from what the last one recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "ChildProcess.h"
#include "CountingRelay.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/SegmentRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace {

constexpr int kSegments = 3;
constexpr int kKills = 50;
constexpr int64_t kOverlap = 1000;  // each resumed request starts this far before the record
// The probe asks for the whole file; a resumed run closes its connection once
// the answer's head is in, and what the server pushed until then is lost.
constexpr int64_t kProbeAnswerLoss = 16 * 1024;

/// The first byte a ranged request asks for (the probe's answer from the
/// first byte goes on as the first segment's in a fresh run).
std::optional<int64_t> DataRangeStart(const std::string& requestHead) {
    const std::string key = "\r\nRange: bytes=";
    const auto at = requestHead.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stoll(requestHead.substr(at + key.size()));
}

/// Bytes that reached tessary-get in one run but were not recorded when it
/// died: the data a resume has to fetch again beyond the overlap.
int64_t InFlight(const std::vector<gettest::RelayedConnection>& connections, size_t first,
                 size_t last, const std::vector<testsupport::SegmentRecord>& recorded) {
    int64_t inFlight = 0;
    for (size_t i = first; i < last; ++i) {
        const auto start = DataRangeStart(connections[i].requestHead);
        if (!start) continue;
        for (const auto& segment : recorded) {
            if (*start < segment.start || *start >= segment.end) continue;
            const int64_t reached = *start + static_cast<int64_t>(connections[i].bodyBytes);
            inFlight += std::max<int64_t>(0, reached - (segment.start + segment.Recorded()));
        }
    }
    return inFlight;
}

/// Waits until a segment connection of the run that began at connection
/// `first` has brought data; false when the run ended or nothing came.
bool ReceivesData(const gettest::CountingRelay& relay, size_t first, gettest::ChildProcess& child) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp && !child.HasEnded()) {
        const auto connections = relay.Connections();
        for (size_t i = first; i < connections.size(); ++i) {
            if (DataRangeStart(connections[i].requestHead) && connections[i].bodyBytes > 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

TEST(KillResumeTest, FiftyKillsStillGiveTheExactFileAtLittleExtraCost) {
    const std::string body = testsupport::PatternBytes(4 * 1024 * 1024 + 333, 31);
    testsupport::TestHttpServer server;
    testsupport::Route slow = testsupport::Route::Bytes(body);
    slow.rateLimit = 64 * 1024;  // per connection, so all fifty runs are cut short
    server.AddRoute("/big.bin", slow);
    gettest::CountingRelay relay(server.Port());
    testsupport::TempDir folder;
    testsupport::TempDir logs;
    const std::vector<std::string> arguments = {
        "-q", "-c",          std::to_string(kSegments), "--retry-wait", "50ms",
        "-d", folder.Path(), relay.Url("/big.bin")};
    const std::string target = folder.File("big.bin");

    const unsigned seed = std::random_device{}();
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(60, 300);

    // Connection indexes where each run began, and what each kill left on disk.
    std::vector<size_t> runStarts;
    std::vector<std::vector<testsupport::SegmentRecord>> recordedAfterKill;
    while (static_cast<int>(recordedAfterKill.size()) < kKills) {
        runStarts.push_back(relay.Connections().size());
        gettest::ChildProcess child(TESSARY_GET_PATH, arguments, logs.Path());
        // The random moment is counted from the first data of the run, so a
        // slow build (sanitizers) still kills mid-transfer, not at start-up.
        ASSERT_TRUE(ReceivesData(relay, runStarts.back(), child)) << child.Errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ASSERT_FALSE(child.HasEnded()) << "run ended before its kill: " << child.Errors();
        child.Signal(SIGKILL);
        const auto end = child.Wait();
        ASSERT_FALSE(end.exited);
        recordedAfterKill.push_back(
            testsupport::ReadSegmentRecords(testsupport::HeaderFileOf(target)));
    }

    runStarts.push_back(relay.Connections().size());
    const auto last = gettest::RunToEnd(TESSARY_GET_PATH, arguments, logs.Path());
    ASSERT_EQ(last.end.code, 0) << last.errors;
    EXPECT_EQ(testsupport::Sha256File(target), testsupport::Sha256Hex(body));

    // However fast the build, no run loses what an earlier run recorded: a
    // resumed segment's record steps back by the overlap it fetches again,
    // and a slow build may be killed before it records anything new.
    for (size_t kill = 0; kill < recordedAfterKill.size(); ++kill) {
        ASSERT_EQ(recordedAfterKill[kill].size(), static_cast<size_t>(kSegments)) << kill;
        if (kill == 0) continue;
        for (int segment = 0; segment < kSegments; ++segment)
            EXPECT_GE(recordedAfterKill[kill][segment].Recorded(),
                      recordedAfterKill[kill - 1][segment].Recorded() - kOverlap)
                << "kill " << kill << ", segment " << segment;
    }

    const auto connections = relay.Connections();  // all runs have ended: counts are final
    uint64_t sent = 0;
    for (const auto& connection : connections) sent += connection.bodyBytes;
    int64_t allowance = static_cast<int64_t>(body.size());
    int64_t inFlightTotal = 0;
    const size_t runs = runStarts.size();
    for (size_t run = 0; run < runs; ++run) {
        const size_t end = run + 1 < runs ? runStarts[run + 1] : connections.size();
        allowance += kSegments * kOverlap;
        // A run's first connection is its probe's; a resumed run drops its answer.
        if (run > 0) {
            allowance += std::min<int64_t>(
                static_cast<int64_t>(connections[runStarts[run]].bodyBytes), kProbeAnswerLoss);
        }
        if (run < recordedAfterKill.size()) {
            const int64_t inFlight =
                InFlight(connections, runStarts[run], end, recordedAfterKill[run]);
            inFlightTotal += inFlight;
            allowance += inFlight;
        }
    }
    std::cout << "runs " << runs << ", server sent " << sent << " body bytes for a file of "
              << body.size() << " (in flight at the kills: " << inFlightTotal << ")\n";
    ::testing::Test::RecordProperty("sent", std::to_string(sent));
    ::testing::Test::RecordProperty("in_flight", std::to_string(inFlightTotal));
    EXPECT_LE(static_cast<int64_t>(sent), allowance);
}

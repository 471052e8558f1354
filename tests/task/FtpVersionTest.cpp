// An FTP file replaced by another of the same size whose bytes differ only
// away from those a resumed transfer fetches again: the server's file time
// (MDTM) is what tells the versions apart, between runs and within one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "TaskHarness.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"

using tasktest::LocalConfig;
using tasktest::RecordingListener;
using tasktest::StartTask;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

constexpr size_t kSize = 1 << 20;
constexpr std::uint64_t kCut = 300000;
constexpr char kTime1[] = "20261218070000";
constexpr char kTime2[] = "20261218070001";

class FtpVersionTest : public ::testing::Test {
protected:
    FtpVersionTest() {
        // Same size; only the first bytes differ, far from any resumed transfer.
        v2_.replace(0, 1000, PatternBytes(1000, 9));
    }

    int Count(const std::string& command) const {
        const auto commands = server_.Commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), command));
    }

    /// Whether a transfer restarted midway: a REST other than the probe's
    /// "REST 1" and a fresh transfer's "REST 0".
    bool ResumedMidway() const {
        const auto commands = server_.Commands();
        return std::any_of(commands.begin(), commands.end(), [](const std::string& command) {
            return command.rfind("REST ", 0) == 0 && command != "REST 0" && command != "REST 1";
        });
    }

    testsupport::TestFtpServer server_;
    testsupport::TempDir folder_;
    const std::string v1_ = PatternBytes(kSize, 1);
    std::string v2_ = v1_;
};

// A run cut short leaves its plan; the file is replaced, with a new time;
// the resume sees the new time and plans afresh.
TEST_F(FtpVersionTest, ResumeAfterASameSizeChangePlansAfresh) {
    server_.AddFile("/v.bin", v1_);
    server_.SetModifiedTime(kTime1);
    server_.SetDropAfter(kCut, 1);
    auto firstConfig = LocalConfig(1);
    firstConfig->SetRetryCount(1);
    {
        RecordingListener listener;
        auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), firstConfig, listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        ASSERT_TRUE(listener.Saw("task state Failed"));
    }
    EXPECT_NE(testsupport::ReadFile(folder_.File("v.bin.vlsegment_0_validators"))
                  .find("last-modified=Fri, 18 Dec 2026 07:00:00 GMT"),
              std::string::npos);

    server_.AddFile("/v.bin", v2_);
    server_.SetModifiedTime(kTime2);
    server_.ClearCommands();
    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), LocalConfig(1), listener);
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(listener.Saw("task restart"));
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(v2_));
    EXPECT_EQ(Count("MDTM /v.bin"), 2);  // the probe's and the worker's
    EXPECT_FALSE(ResumedMidway());
}

// The file changes while a worker's connection is cut: its next attempt
// asks the time again before its transfer, and the task starts again.
TEST_F(FtpVersionTest, ChangeWithinARunIsSeenByTheNextDataConnection) {
    server_.AddFile("/v.bin", v1_);
    server_.SetModifiedTime(kTime1);
    std::atomic<bool> replaced{false};
    server_.SetRetrieveHook(
        [&](std::uint64_t, std::uint64_t) -> std::optional<testsupport::RetrieveFault> {
            if (replaced.exchange(true)) return std::nullopt;
            // This transfer still sends the old bytes, then breaks.
            server_.AddFile("/v.bin", v2_);
            server_.SetModifiedTime(kTime2);
            testsupport::RetrieveFault cut;
            cut.dropAfter = kCut;
            return cut;
        });
    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), LocalConfig(1), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task restart"));
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(v2_));
    EXPECT_FALSE(ResumedMidway());
}

// A server without MDTM: the plan records no time and the workers never
// ask for one.
TEST_F(FtpVersionTest, ServerWithoutModifiedTimeIsNotAskedAgain) {
    server_.AddFile("/v.bin", v1_);
    RecordingListener listener;
    auto [task, code] = StartTask(server_.Url("/v.bin"), folder_.Path(), LocalConfig(2), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder_.File("v.bin")), Sha256Hex(v1_));
    EXPECT_EQ(Count("MDTM /v.bin"), 1);  // the probe's
}

}  // namespace

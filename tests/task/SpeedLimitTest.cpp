#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TaskHarness.h"
#include "downloader/task/DownloadTask.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

using tasktest::LocalConfig;
using tasktest::RecordingListener;
using testsupport::PatternBytes;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Holds the task's loop in the start report while its workers run, and
// notes the bytes they had received by the end of the hold: nothing the
// loop would do for the limit can happen meanwhile.
class HoldingListener : public RecordingListener {
public:
    HoldingListener(SteadyClock::time_point start, int64_t enough)
        : start_(start), enough_(enough) {}

    void OnTaskStarted(int64_t taskId, int32_t code) override {
        // Holds for a while and until bytes came; ends early once they break
        // any limit this test sets.
        const auto now = SteadyClock::now;
        const auto holdEnd = now() + std::chrono::milliseconds(600);
        const auto giveUp = now() + std::chrono::seconds(30);
        while (code == 0 && now() < giveUp) {
            received = task.load()->GetDownloadedSize();
            if (received >= enough_ || (received > 0 && now() >= holdEnd)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        held = SteadyClock::now() - start_;
        RecordingListener::OnTaskStarted(taskId, code);
    }

    std::atomic<downloader::CDownloadTask*> task{nullptr};
    // Written before the start is recorded.
    int64_t received = 0;
    SteadyClock::duration held{};

private:
    SteadyClock::time_point start_;
    int64_t enough_;
};

}  // namespace

// Each worker has its share of the limit before its first read, from the
// probe's answer on: the loop hands the shares out again only when it takes
// the workers' messages, which may come long after.
TEST(SpeedLimitTest, WorkersReadWithinTheLimitBeforeTheLoopTakesTheirMessages) {
    constexpr double kLimitKiB = 4.0;
    constexpr int64_t kEnough = 256 * 1024;
    testsupport::TestHttpServer server;
    server.AddBytes("/limited.bin", PatternBytes(1024 * 1024, 3));
    testsupport::TempDir folder;
    auto config = LocalConfig(4);
    config->SetSpeedLimitEnabled(true);
    config->SetSpeedLimit(kLimitKiB);

    const auto start = SteadyClock::now();
    HoldingListener listener(start, kEnough);
    auto task = std::make_unique<downloader::CDownloadTask>(downloader::CDownloadTask::Parameters{
        common::FromUtf8(server.Url("/limited.bin")), common::FromUtf8(folder.Path()), 0, false});
    listener.task = task.get();
    task->SetConfig(config);
    task->SetListener(&listener);
    ASSERT_EQ(tasktest::StartAndWait(*task, listener), 0);

    // What the limit allows since before the start, plus what each worker may
    // read ahead of its budget (the budget's credit and one read).
    const double seconds = std::chrono::duration<double>(listener.held).count();
    const int64_t allowed = static_cast<int64_t>(kLimitKiB * 1024 * seconds) + 4 * 16 * 1024;
    EXPECT_LE(listener.received, allowed) << "after " << seconds << " s";
    EXPECT_GT(listener.received, 0);
}

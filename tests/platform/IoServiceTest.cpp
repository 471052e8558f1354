/*
 * Runs the same file-write checks against the io_uring and the synchronous service through their
 * common interface. A test prepares writes, starts them and then waits on the same thread, because
 * the completion routines run inside that wait. Write objects and their data therefore have to
 * outlive the wait or the cancel. The last test checks how the environment setting picks the
 * service for a new thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/IoService.h"
#include "platform/SyncIoService.h"
#include "platform/UringIoService.h"

using platform::AsyncWrite;
using platform::Event;
using platform::IoService;
using platform::WaitResult;

namespace {

/// A write that notes its result and the thread its routine ran on.
class NotedWrite : public AsyncWrite {
public:
    int64_t result = 0;
    // Counted apart from the result, so a routine that never ran (0) or ran twice (2) shows up.
    int calls = 0;
    std::thread::id thread;

private:
    void OnCompleted(int64_t value) override {
        result = value;
        ++calls;
        thread = std::this_thread::get_id();
    }
};

class IoServiceTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string name = std::string("tessary-io-") + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterised test's name ends in a slash and an index, such as "/0", which would
        // otherwise be taken for a directory in the path.
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = std::filesystem::temp_directory_path() / name;
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
        try {
            // The io_uring constructor throws where the system offers no ring. The test is then
            // skipped with service_ still null, but TearDown runs all the same.
            if (GetParam() == "uring") {
                service_ = std::make_unique<platform::UringIoService>();
            } else {
                service_ = std::make_unique<platform::SyncIoService>();
            }
        } catch (const std::system_error& error) {
            GTEST_SKIP() << "no io_uring here: " << error.what();
        }
    }
    void TearDown() override {
        // The service goes first, while the descriptor its writes may refer to is still open.
        // After a failed open fd_ is still -1 and is not closed.
        service_.reset();
        if (fd_ >= 0) ::close(fd_);
        std::filesystem::remove(path_);
    }

    std::string FileBytes() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    /// Waits until every started write has reported back.
    void RunAllRoutines() {
        // This event is never set, so the wait ends through completions. The loop is needed
        // because one wait may run just part of the routines.
        Event never;
        while (service_->Outstanding() > 0) service_->Wait(never, -1);
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::unique_ptr<IoService> service_;
};

std::string Pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    // The bytes repeat every 251 positions, which does not divide 4096, so neighbouring blocks
    // differ and a swap of them is noticed. With seed 7, block 0 starts with 7 and block 1 with
    // (4096 * 31 + 7) % 251 = 228.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
    return bytes;
}

}  // namespace

TEST_P(IoServiceTest, RoutinesRunOnlyInsideTheStartingThreadsWait) {
    // More writes than the submission queue holds, so a full queue is handed
    // over midway; written in reverse to show offsets, not order, place data.
    constexpr std::size_t kWrites = 1500;
    constexpr std::size_t kSize = 4096;
    const std::string data = Pattern(kWrites * kSize, 7);
    std::vector<NotedWrite> writes(kWrites);
    // The index is unsigned, so it is tested before it is lowered: the body sees 1499 down to 0
    // and the loop ends without wrapping.
    for (std::size_t i = kWrites; i-- > 0;) {
        writes[i].Prepare(fd_, data.data() + i * kSize, kSize, static_cast<int64_t>(i * kSize));
        ASSERT_TRUE(service_->Start(writes[i]));
    }
    // No write has reported back yet, even those handed over while the loop ran, since Start must
    // not run routines.
    EXPECT_EQ(service_->Outstanding(), kWrites);
    Event idle;
    // The event stays unset, so this wait has to end by a completion. It may leave routines over
    // for the loop that follows.
    ASSERT_EQ(service_->Wait(idle, -1), WaitResult::kIoCompletion);
    RunAllRoutines();
    for (const NotedWrite& write : writes) {
        ASSERT_EQ(write.calls, 1);
        ASSERT_EQ(write.result, static_cast<int64_t>(kSize));
        ASSERT_EQ(write.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(FileBytes(), data);
}

TEST_P(IoServiceTest, WaitReportsSignalAndTimeOutWhenNothingIsDue) {
    Event event;
    EXPECT_EQ(service_->Wait(event, 0), WaitResult::kTimedOut);
    EXPECT_EQ(service_->Wait(event, 20), WaitResult::kTimedOut);
    event.Set();
    EXPECT_EQ(service_->Wait(event, -1), WaitResult::kSignalled);
    EXPECT_FALSE(event.IsSet());  // an auto-reset event is consumed by the wait
}

TEST_P(IoServiceTest, CancelledWritesNeverRunTheirRoutines) {
    const std::string data = Pattern(64 * 4096, 3);
    std::vector<NotedWrite> writes(64);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        writes[i].Prepare(fd_, data.data() + i * 4096, 4096, static_cast<int64_t>(i * 4096));
        ASSERT_TRUE(service_->Start(writes[i]));
    }
    // Outstanding has to be zero as soon as Cancel returns. The wait of 50 afterwards gives a late
    // completion time to appear, which would change both its result and the call counts. The file
    // is not compared, as some of the data may have been written already.
    service_->Cancel(fd_);
    EXPECT_EQ(service_->Outstanding(), 0u);
    Event idle;
    EXPECT_EQ(service_->Wait(idle, 50), WaitResult::kTimedOut);
    for (const NotedWrite& write : writes) EXPECT_EQ(write.calls, 0);

    // The service goes on working for later writes.
    NotedWrite later;
    later.Prepare(fd_, data.data(), 4096, 0);
    ASSERT_TRUE(service_->Start(later));
    RunAllRoutines();
    EXPECT_EQ(later.calls, 1);
    EXPECT_EQ(later.result, 4096);
}

TEST_P(IoServiceTest, FailedWriteReportsItsError) {
    // Writing through a read-only descriptor fails with EBADF. Start still returns true, and the
    // error reaches the routine as a negative number in place of the byte count.
    const int readOnly = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    const std::string data = Pattern(100, 0);
    NotedWrite write;
    write.Prepare(readOnly, data.data(), 100, 0);
    ASSERT_TRUE(service_->Start(write));
    RunAllRoutines();
    ::close(readOnly);
    EXPECT_EQ(write.calls, 1);
    EXPECT_EQ(write.result, -EBADF);
    EXPECT_EQ(FileBytes(), "");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, IoServiceTest, ::testing::Values("uring", "sync"));

/// The write path a fresh thread gets with TESSARY_IO at `value` (unset on null).
std::string PathWith(const char* value) {
    if (value) {
        ::setenv("TESSARY_IO", value, 1);
    } else {
        ::unsetenv("TESSARY_IO");
    }
    std::string name;
    // The service is chosen per thread, so a new thread is needed to see the changed setting.
    // Joining before the variable is cleared keeps the environment from changing while that thread
    // reads it.
    std::thread([&] { name = IoService::ForThisThread()->Name(); }).join();
    ::unsetenv("TESSARY_IO");
    return name;
}

TEST(IoServiceSettingTest, WritesAreSynchronousUnlessTheSettingAsksForIoUring) {
    EXPECT_EQ(PathWith(nullptr), "sync");
    EXPECT_EQ(PathWith("sync"), "sync");
    // Building a ring directly tells whether the system has io_uring, so the last check is skipped
    // where it could not pass.
    try {
        platform::UringIoService probe;
    } catch (const std::system_error& error) {
        GTEST_SKIP() << "no io_uring here: " << error.what();
    }
    EXPECT_EQ(PathWith("uring"), "uring");
}

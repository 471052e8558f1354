#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "WriterTestFiles.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/writer/FileWriter.h"
#include "downloader/writer/FileWriterListener.h"
#include "downloader/writer/WriteRequest.h"
#include "downloader/writer/WriterBacklog.h"
#include "platform/Event.h"
#include "tests/support/FileHelpers.h"

using downloader::CFileWriter;
using downloader::CWriterBacklog;
using downloader::CWriteRequest;
using writertest::Pattern;
using writertest::ReadBytes;
using writertest::TestSegment;

namespace {

constexpr int kBlock = CWriteRequest::kBufferSize;

class ExitCounter : public downloader::IFileWriterListener {
public:
    std::atomic<int> exits{0};
    void OnWriterExit(const CFileWriter&) override { ++exits; }
};

/// Notes the system thread id each writer ended on.
class ExitThreads : public downloader::IFileWriterListener {
public:
    void OnWriterExit(const downloader::CFileWriter&) override {
        std::lock_guard<std::mutex> guard(lock_);
        threads_.insert(::gettid());
    }
    std::size_t Distinct() {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_.size();
    }

private:
    std::mutex lock_;
    std::set<pid_t> threads_;
};

std::shared_ptr<CWriteRequest> Request(
    int64_t offset, const char* bytes, int32_t length,
    const std::shared_ptr<downloader::CFileSegmentInfo>& segment) {
    auto request = CWriteRequest::Acquire();
    std::memcpy(request->Buffer(), bytes, static_cast<std::size_t>(length));
    request->SetSegmentInfo(segment);
    request->SetLength(length);
    request->SetDiscardFlag(0);
    request->SetOffset(offset);
    return request;
}

/// Polls `done` until it holds; the bound only keeps a broken build from hanging.
bool Eventually(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// A writer that notes the offset of every completion in the order seen.
class RecordingWriter : public CFileWriter {
public:
    using CFileWriter::CFileWriter;
    ~RecordingWriter() override { EndThread(); }

    std::vector<int64_t> Offsets() {
        std::lock_guard<std::mutex> guard(lock_);
        return offsets_;
    }
    void OnWriteCompleted(const downloader::CWriteContext& context, int64_t result,
                          int32_t length) override {
        if (const auto* request = context.Get<CWriteRequest>()) {
            std::lock_guard<std::mutex> guard(lock_);
            offsets_.push_back(request->GetOffset());
        }
        CFileWriter::OnWriteCompleted(context, result, length);
    }

private:
    std::mutex lock_;
    std::vector<int64_t> offsets_;
};

/// A writer whose thread stops inside its first completion until released,
/// as a disk that has fallen far behind would hold it.
class StalledWriter : public CFileWriter {
public:
    using CFileWriter::CFileWriter;
    ~StalledWriter() override {
        Release();
        EndThread();
    }

    void WaitUntilStalled() {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return stalled_; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    void OnWriteCompleted(const downloader::CWriteContext& context, int64_t result,
                          int32_t length) override {
        {
            std::unique_lock<std::mutex> lock(lock_);
            stalled_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        CFileWriter::OnWriteCompleted(context, result, length);
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool stalled_ = false;
    bool released_ = false;
};

class FileWriterTest : public writertest::BothIoPaths {
protected:
    std::wstring Target(std::size_t size) {
        path_ = folder_.File("target.bin");
        writertest::CreateZeroFile(path_, size);
        return common::FromUtf8(path_);
    }

    writertest::TempFolder folder_;
    std::string path_;
    platform::Event done_{platform::Event::Reset::kManual};
    ExitCounter listener_;
};

}  // namespace

TEST(FileWriterRulesTest, BatchSizeFollowsTheFileSize) {
    const std::pair<int64_t, int32_t> cases[] = {
        {10485760, 12}, {1, 1}, {0, 1}, {-1, 1}, {int64_t{1} << 30, 640}, {int64_t{1} << 40, 640}};
    for (const auto& [size, batch] : cases)
        EXPECT_EQ(CFileWriter::BatchSizeFor(size), batch) << size;
}

TEST_P(FileWriterTest, FinishWritesWhatThreeProducersHandIn) {
    constexpr int kPerThird = 128;
    constexpr int64_t kThird = int64_t{kPerThird} * kBlock;
    const std::string data = Pattern(3 * kThird, 11);
    TestSegment segments[] = {{0, kThird}, {kThird, 2 * kThird}, {2 * kThird, 3 * kThird}};
    CFileWriter writer(Target(3 * kThird), 3 * kThird);
    writer.SetListener(&listener_);
    std::vector<std::thread> producers;
    for (int third = 0; third < 3; ++third) {
        producers.emplace_back([&, third] {
            for (int i = 0; i < kPerThird; ++i) {
                const int64_t offset = third * kThird + int64_t{i} * kBlock;
                writer.Write(Request(offset, data.data() + offset, kBlock, segments[third].Info()));
            }
        });
    }
    for (auto& producer : producers) producer.join();
    writer.Finish(&done_);
    ASSERT_TRUE(done_.Wait(60000));
    ASSERT_TRUE(Eventually([&] { return listener_.exits == 1; }));
    EXPECT_EQ(ReadBytes(path_), data);
    for (const auto& segment : segments) EXPECT_EQ(segment.Progress(), segment.Info()->GetEnd());
}

TEST_P(FileWriterTest, PartialBatchIsWrittenInOffsetOrderAfterTheWait) {
    const std::string data = Pattern(11 * kBlock, 3);
    TestSegment segment(0, 11 * kBlock);
    RecordingWriter writer(Target(0), 10485760, 200);
    ASSERT_EQ(writer.GetBatchSize(), 12);
    for (int block = 10; block >= 0; --block) {
        const int64_t offset = int64_t{block} * kBlock;
        writer.Write(Request(offset, data.data() + offset, kBlock, segment.Info()));
    }
    ASSERT_TRUE(Eventually([&] { return segment.Progress() == 11 * kBlock; }));
    EXPECT_EQ(ReadBytes(path_), data);
    if (GetParam() == "sync") {
        // The synchronous path completes in the order written: one batch,
        // ascending, although the requests came in descending.
        std::vector<int64_t> ascending;
        for (int block = 0; block < 11; ++block) ascending.push_back(int64_t{block} * kBlock);
        EXPECT_EQ(writer.Offsets(), ascending);
    }
}

TEST_P(FileWriterTest, FirstRequestForAnOffsetWinsAndDiscardedOnesAreNotQueued) {
    TestSegment segment(0, 2 * kBlock);
    const std::string first(kBlock, 'a');
    const std::string second(kBlock, 'b');
    // Batches of 640: all three requests meet in the one batch Finish writes.
    // With the file's own size the batch would be one request, and a fast
    // writer thread could write the first before the second arrived.
    CFileWriter writer(Target(2 * kBlock), int64_t{1} << 30);
    EXPECT_EQ(writer.Write(Request(0, first.data(), kBlock, segment.Info())), 1);
    EXPECT_EQ(writer.Write(Request(0, second.data(), kBlock, segment.Info())), 2);
    auto discarded = Request(kBlock, second.data(), kBlock, segment.Info());
    discarded->SetDiscardFlag(1);
    EXPECT_EQ(writer.Write(discarded), 2);
    writer.Finish(&done_);
    ASSERT_TRUE(done_.Wait(60000));
    EXPECT_EQ(ReadBytes(path_), first + std::string(kBlock, '\0'));
    EXPECT_EQ(segment.Progress(), kBlock);
}

TEST_P(FileWriterTest, BatchWithGapsAndAdjacentRunsWritesTheExactBytes) {
    const std::string data = Pattern(10 * kBlock, 7);
    TestSegment segment(0, 10 * kBlock);
    RecordingWriter writer(Target(10 * kBlock), int64_t{1} << 30);  // one batch: Finish's
    const auto hand = [&](int64_t offset, int32_t length) {
        writer.Write(Request(offset, data.data() + offset, length, segment.Info()));
    };
    // Runs 0-2 and 4-5 (this one handed in backwards), a gap at 3 and 6,
    // a run of unequal requests from 7, and at 9 a short request and then a
    // whole one for the same offset, as a retried pass meets a queued one.
    for (int block : {0, 1, 2}) hand(int64_t{block} * kBlock, kBlock);
    for (int block : {5, 4}) hand(int64_t{block} * kBlock, kBlock);
    hand(7 * kBlock, 100);
    hand(7 * kBlock + 100, kBlock - 100);
    hand(8 * kBlock, kBlock);
    hand(9 * kBlock, 100);
    hand(9 * kBlock, kBlock);
    writer.Finish(&done_);
    ASSERT_TRUE(done_.Wait(60000));

    std::string expected = data;
    for (int gap : {3, 6}) expected.replace(gap * kBlock, kBlock, std::string(kBlock, '\0'));
    EXPECT_EQ(ReadBytes(path_), expected);  // the whole request at 9 was written
    // Separate writes may complete in any order.
    std::vector<int64_t> completed = writer.Offsets();
    std::sort(completed.begin(), completed.end());
    EXPECT_EQ(completed,
              (std::vector<int64_t>{0, kBlock, 2 * kBlock, 4 * kBlock, 5 * kBlock, 7 * kBlock,
                                    7 * kBlock + 100, 8 * kBlock, 9 * kBlock}));
    EXPECT_EQ(segment.Progress(), 3 * kBlock);  // the gap at 3 holds the rest back
}

TEST_P(FileWriterTest, LongerRequestForAnOffsetWinsSoNoGapStays) {
    const std::string data = Pattern(2 * kBlock, 8);
    TestSegment segment(0, 2 * kBlock);
    CFileWriter writer(Target(2 * kBlock), int64_t{1} << 30);
    writer.Write(Request(0, data.data(), 100, segment.Info()));
    writer.Write(Request(0, data.data(), kBlock, segment.Info()));
    writer.Write(Request(kBlock, data.data() + kBlock, kBlock, segment.Info()));
    writer.Finish(&done_);
    ASSERT_TRUE(done_.Wait(60000));
    EXPECT_EQ(ReadBytes(path_), data);
    EXPECT_EQ(segment.Progress(), 2 * kBlock);
}

TEST_P(FileWriterTest, FailureInsideAVectoredWriteAdvancesNothingPastIt) {
    const std::string data = Pattern(16 * kBlock, 5);
    TestSegment segment(0, 16 * kBlock);
    {
        // The disk fills halfway through the ninth of sixteen adjacent requests.
        writertest::FileSizeLimit limit(8 * kBlock + kBlock / 2);
        CFileWriter writer(Target(0), int64_t{1} << 30);
        for (int block = 0; block < 16; ++block) {
            const int64_t offset = int64_t{block} * kBlock;
            writer.Write(Request(offset, data.data() + offset, kBlock, segment.Info()));
        }
        writer.Finish(&done_);
        ASSERT_TRUE(done_.Wait(60000));
        EXPECT_THROW(writer.Write(Request(0, data.data(), kBlock, segment.Info())),
                     std::runtime_error);
    }
    EXPECT_EQ(segment.Progress(), 8 * kBlock);
}

TEST_P(FileWriterTest, StoredDataReachesTheDiskWithinTheFlushInterval) {
    const std::string path = folder_.File("target.bin");
    if (!testsupport::CanSeeUnflushedData(std::filesystem::path(path).parent_path())) {
        GTEST_SKIP() << "this file system does not show unflushed data";
    }
    const std::string data = Pattern(kBlock, 9);
    TestSegment segment(0, kBlock);
    CFileWriter writer(Target(kBlock), kBlock);  // batch 1: written at once
    writer.Write(Request(0, data.data(), kBlock, segment.Info()));
    ASSERT_TRUE(Eventually([&] { return segment.Progress() == kBlock; }));
    // The writer stays open and idle: only its own flush, not the system's
    // writeback half a minute later, gets the data to disk this soon.
    const auto giveUp =
        std::chrono::steady_clock::now() + CFileWriter::kFlushInterval + std::chrono::seconds(5);
    while (testsupport::AwaitsDiskBlocks(path_) != false &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(testsupport::AwaitsDiskBlocks(path_), false);
}

TEST_P(FileWriterTest, FinishWithNothingQueuedEndsTheThread) {
    CFileWriter writer(Target(100), 100);
    writer.SetListener(&listener_);
    writer.Finish(&done_);
    ASSERT_TRUE(done_.Wait(60000));
    ASSERT_TRUE(Eventually([&] { return listener_.exits == 1; }));
    EXPECT_EQ(ReadBytes(path_), std::string(100, '\0'));
}

TEST_P(FileWriterTest, FinishIsHeardWhenItEndsAQuietSpell) {
    // With a short partial-batch wait, Finish often wakes a wait that has
    // already lasted its full length; that wake must still be decided on.
    const std::string data = Pattern(kBlock, 2);
    for (int round = 0; round < 60; ++round) {
        TestSegment segment(0, kBlock);
        platform::Event done(platform::Event::Reset::kManual);
        CFileWriter writer(Target(kBlock), int64_t{1} << 30, 1);
        writer.Write(Request(0, data.data(), kBlock, segment.Info()));
        std::this_thread::sleep_for(std::chrono::microseconds(900 + 37 * (round % 7)));
        writer.Finish(&done);
        ASSERT_TRUE(done.Wait(20000)) << "round " << round;
        EXPECT_EQ(segment.Progress(), kBlock);
    }
}

TEST_P(FileWriterTest, WritersOfManyFilesReuseThreadsAndKeepEachFilesOwnBytes) {
    // A writer stopped with writes in flight leaves nothing in its thread's
    // completion queue for the next file's writer on that thread.
    constexpr int kFiles = 20;
    constexpr int kBlocks = 4;
    ExitThreads threads;
    for (int file = 0; file < kFiles; ++file) {
        const std::string data = Pattern(kBlocks * kBlock, file);
        TestSegment segment(0, kBlocks * kBlock);
        platform::Event done(platform::Event::Reset::kManual);
        CFileWriter writer(Target(kBlocks * kBlock), kBlocks * kBlock);  // batch 1: writes at once
        writer.SetListener(&threads);
        for (int block = 0; block < kBlocks; ++block) {
            const int64_t offset = int64_t{block} * kBlock;
            writer.Write(Request(offset, data.data() + offset, kBlock, segment.Info()));
        }
        if (file % 2 == 1) {
            writer.Stop(&done);
            ASSERT_TRUE(done.Wait(60000));
            continue;
        }
        writer.Finish(&done);
        ASSERT_TRUE(done.Wait(60000));
        EXPECT_EQ(ReadBytes(path_), data) << "file " << file;
        EXPECT_EQ(segment.Progress(), kBlocks * kBlock) << "file " << file;
    }
    // One after another, the files need a thread or two, not one each.
    EXPECT_LE(threads.Distinct(), static_cast<std::size_t>(kFiles / 2));
}

TEST_P(FileWriterTest, StopAbandonsQueuedRequestsAndStillSetsTheDoneEvent) {
    TestSegment segment(0, 5 * kBlock);
    const std::string data = Pattern(5 * kBlock, 1);
    CFileWriter writer(Target(5 * kBlock), int64_t{1} << 30);  // batch 640: nothing goes early
    writer.SetListener(&listener_);
    for (int block = 0; block < 5; ++block) {
        writer.Write(Request(int64_t{block} * kBlock, data.data(), kBlock, segment.Info()));
    }
    writer.Stop(&done_);
    ASSERT_TRUE(done_.Wait(60000));
    ASSERT_TRUE(Eventually([&] { return listener_.exits == 1; }));
    EXPECT_EQ(ReadBytes(path_), std::string(5 * kBlock, '\0'));
    EXPECT_EQ(segment.Progress(), -1);
}

TEST_P(FileWriterTest, LockedTargetIsRefused) {
    CFileWriter holder(Target(10), 10);
    try {
        CFileWriter second(common::FromUtf8(path_), 10);
        FAIL() << "a second writer opened a locked file";
    } catch (const Poco::Exception& error) {
        EXPECT_EQ(error.code(), common::code::kFileLocked);
        EXPECT_EQ(error.message(), "File is locked");
    }
}

TEST_P(FileWriterTest, FailedWriteStopsTheProgressAndFailsTheNextWrite) {
    // A file size limit makes writes past 64 KiB fail as a full disk would.
    constexpr int64_t kLimit = 8 * kBlock;
    const std::string data = Pattern(16 * kBlock, 2);
    TestSegment segment(0, 16 * kBlock);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    {
        CFileWriter writer(Target(0), 16 * kBlock);
        try {
            for (int block = 0; block < 16; ++block) {
                const int64_t offset = int64_t{block} * kBlock;
                writer.Write(Request(offset, data.data() + offset, kBlock, segment.Info()));
            }
        } catch (const std::runtime_error& error) {
            // The writer may have met the limit before the last request came.
            EXPECT_STREQ(error.what(), "File too large");
        }
        writer.Finish(&done_);
        EXPECT_TRUE(done_.Wait(60000));
        try {
            writer.Write(Request(0, data.data(), kBlock, segment.Info()));
            ADD_FAILURE() << "a write after a failed one was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "File too large");
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(segment.Progress(), kLimit);  // every byte counted is on disk
    EXPECT_EQ(ReadBytes(path_), data.substr(0, kLimit));
}

TEST_P(FileWriterTest, CompletionsOutOfOrderAdvanceOnlyOverThePrefix) {
    TestSegment segment(0, 3 * kBlock);
    const std::string data = Pattern(3 * kBlock, 4);
    CFileWriter writer(Target(0), 3 * kBlock);  // idle: completions are handed in directly
    std::vector<std::shared_ptr<CWriteRequest>> requests;
    for (int block = 0; block < 3; ++block) {
        requests.push_back(Request(int64_t{block} * kBlock, data.data(), kBlock, segment.Info()));
    }
    writer.OnWriteCompleted(requests[2], kBlock, kBlock);
    writer.OnWriteCompleted(requests[1], kBlock, kBlock);
    EXPECT_EQ(segment.Progress(), -1);
    writer.OnWriteCompleted(requests[0], kBlock, kBlock);
    EXPECT_EQ(segment.Progress(), 3 * kBlock);

    TestSegment other(0, 2 * kBlock);
    auto failed = Request(0, data.data(), kBlock, other.Info());
    writer.OnWriteCompleted(failed, -ENOSPC, kBlock);
    writer.OnWriteCompleted(Request(kBlock, data.data(), kBlock, other.Info()), kBlock, kBlock);
    EXPECT_EQ(other.Progress(), -1);  // nothing beyond the failed range counts
    EXPECT_THROW(writer.Write(failed), std::runtime_error);
}

TEST_P(FileWriterTest, ProducersAreHeldBackFromSevenThousandSixHundredEightyQueued) {
    // One-byte requests keep the file small; the queue counts requests.
    constexpr int kQueued = CWriterBacklog::kMild;
    TestSegment segment(0, kQueued + 2);
    const std::string data = Pattern(kQueued + 2, 6);
    StalledWriter writer(Target(0), 0);  // batch 1: the first request goes at once
    writer.Write(Request(0, data.data(), 1, segment.Info()));
    writer.WaitUntilStalled();
    for (int i = 1; i <= kQueued; ++i) {
        ASSERT_EQ(writer.Write(Request(i, data.data() + i, 1, segment.Info())), i);
    }
    // The writer cannot take the queue: the wait runs out and the request is
    // still queued, with no error.
    EXPECT_EQ(writer.Write(Request(kQueued + 1, data.data() + kQueued + 1, 1, segment.Info())),
              kQueued + 1);
    writer.Release();
    ASSERT_TRUE(Eventually([&] { return writer.GetPendingCount() == 0; }));
    writer.Finish(&done_);
    ASSERT_TRUE(done_.Wait(60000));
    EXPECT_EQ(ReadBytes(path_), data);
    EXPECT_EQ(segment.Progress(), kQueued + 2);
}

TEST_P(FileWriterTest, WaitForRoomEndsOnceTheThreadHasTakenTheQueue) {
    TestSegment segment(0, 3);
    const std::string data = Pattern(3, 7);
    StalledWriter writer(Target(0), 0);  // batch 1: the first request goes at once
    writer.Write(Request(0, data.data(), 1, segment.Info()));
    writer.WaitUntilStalled();
    writer.Write(Request(1, data.data() + 1, 1, segment.Info()));
    EXPECT_TRUE(writer.WaitForRoom(2, std::chrono::milliseconds(1)));
    writer.Write(Request(2, data.data() + 2, 1, segment.Info()));
    EXPECT_FALSE(writer.WaitForRoom(2, std::chrono::milliseconds(1)));
    writer.Release();
    EXPECT_TRUE(writer.WaitForRoom(2, std::chrono::seconds(60)));
    writer.Finish(&done_);
    ASSERT_TRUE(done_.Wait(60000));
    EXPECT_EQ(ReadBytes(path_), data);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, FileWriterTest, ::testing::Values("uring", "sync"));

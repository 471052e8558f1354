/*
 * Runs CFile against real files in a temporary folder, each test once with the parameter "uring"
 * and once with "sync". Writes go to a CFile with an offset and a context, and the listener gets
 * that context back with the result, which is how a completion is matched to its block. Tests that
 * count completions open, write and close on a fresh thread and look at the listener's notes only
 * after that thread's work is over. Close(false) has to deliver what is outstanding, while
 * Close(true) has to drop it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WriterTestFiles.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/writer/File.h"
#include "downloader/writer/FileListener.h"

using downloader::CFile;
using downloader::CWriteContext;
using writertest::ReadBytes;

namespace {

/// Notes every completion: its context's block number, result and thread.
class NotingListener : public downloader::IFileListener {
public:
    struct Seen {
        int block;  // -1 for an empty context
        int64_t result;
        std::thread::id thread;
    };
    // Has no lock: completions arrive on the thread that writes, and the test reads the list once
    // that thread is done.
    std::vector<Seen> seen;

    void OnWriteCompleted(const CWriteContext& context, int64_t result, int32_t) override {
        // Get gives null for a context that holds nothing, and -1 cannot be mistaken for a block
        // number.
        const int* block = context.Get<int>();
        seen.push_back({block != nullptr ? *block : -1, result, std::this_thread::get_id()});
    }
};

class FileTest : public writertest::BothIoPaths {
protected:
    std::string Path(const std::string& name) const { return folder_.File(name); }
    writertest::TempFolder folder_;
};

constexpr int kBlock = 4096;

}  // namespace

TEST_P(FileTest, OpenReportsMissingAndLockedFiles) {
    const std::string missing = Path("missing.bin");
    CFile absent(common::FromUtf8(missing));
    EXPECT_EQ(absent.Open(), common::code::kFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(missing));  // opening creates nothing
    EXPECT_EQ(absent.Write(0, "x", 1, {}), common::code::kWriteFailed);

    const std::string path = Path("target.bin");
    writertest::CreateZeroFile(path, 16);
    CFile first(common::FromUtf8(path));
    CFile second(common::FromUtf8(path));
    ASSERT_EQ(first.Open(), common::code::kSuccess);
    // Both objects live in the same process, so the lock has to belong to the open file; one held
    // per process would let the second Open through.
    EXPECT_EQ(second.Open(), common::code::kFileLocked);
    EXPECT_TRUE(first.Close(false));
    EXPECT_EQ(second.Open(), common::code::kSuccess);  // the lock goes with the close
}

TEST_P(FileTest, CloseWithoutAbortWaitsForEveryCompletion) {
    const std::string path = Path("target.bin");
    writertest::CreateZeroFile(path, 0);
    const std::string data = writertest::Pattern(64 * kBlock, 5);
    NotingListener listener;
    std::thread::id writingThread;
    OnFreshThread([&] {
        writingThread = std::this_thread::get_id();
        CFile file(common::FromUtf8(path));
        file.SetListener(&listener);
        ASSERT_EQ(file.Open(), common::code::kSuccess);
        // Blocks go in from last to first, so the final comparison holds only if each lands at its
        // offset and not in order of arrival.
        for (int block = 63; block >= 0; --block) {
            ASSERT_EQ(file.Write(int64_t{block} * kBlock, data.data() + block * kBlock, kBlock,
                                 std::make_shared<int>(block)),
                      common::code::kSuccess);
        }
        // Writes block 0 again with the same bytes, so the file's content does not depend on which
        // of the two writes finishes last.
        ASSERT_EQ(file.Write(0, data.data(), kBlock, {}), common::code::kSuccess);
        EXPECT_TRUE(file.Close(false));
        EXPECT_EQ(file.GetWritesInFlight(), 0u);
    });
    // An ASSERT inside the lambda leaves only the lambda, so this count also stops the test after
    // a failed write. With 64 flags set and one empty context, 65 completions leave no room for a
    // missing or doubled block.
    ASSERT_EQ(listener.seen.size(), 65u);
    std::vector<bool> blocks(64, false);
    int empty = 0;
    for (const auto& seen : listener.seen) {
        EXPECT_EQ(seen.result, kBlock);
        EXPECT_EQ(seen.thread, writingThread);
        if (seen.block < 0) {
            ++empty;
        } else {
            blocks[seen.block] = true;
        }
    }
    EXPECT_EQ(empty, 1);  // an empty context completes like any other
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), true), 64);
    EXPECT_EQ(ReadBytes(path), data);
}

TEST_P(FileTest, CloseWithAbortDropsWritesInFlight) {
    const std::string path = Path("target.bin");
    writertest::CreateZeroFile(path, 0);
    const std::string data = writertest::Pattern(32 * kBlock, 9);
    NotingListener listener;
    // Shared by all 32 writes, so its use count shows whether any context is still held after the
    // close.
    auto keepAlive = std::make_shared<int>(1);
    std::size_t seenBeforeClose = 0;
    OnFreshThread([&] {
        CFile file(common::FromUtf8(path));
        file.SetListener(&listener);
        ASSERT_EQ(file.Open(), common::code::kSuccess);
        for (int block = 0; block < 32; ++block) {
            ASSERT_EQ(file.Write(int64_t{block} * kBlock, data.data() + block * kBlock, kBlock,
                                 keepAlive),
                      common::code::kSuccess);
        }
        // Each Write runs the routines already due, so some may be seen here.
        seenBeforeClose = listener.seen.size();
        // Without a write still in flight, the aborting close would have nothing to drop and the
        // test would prove nothing.
        ASSERT_GT(file.GetWritesInFlight(), 0u);
        EXPECT_TRUE(file.Close(true));
        EXPECT_EQ(file.GetWritesInFlight(), 0u);
    });
    // An unchanged count means that the close reported none of the dropped writes.
    EXPECT_EQ(listener.seen.size(), seenBeforeClose);
    EXPECT_EQ(keepAlive.use_count(), 1);  // every context was released
}

TEST_P(FileTest, VectoredWriteReportsEachPieceAndNothingPastAFailure) {
    const std::string data = writertest::Pattern(4 * kBlock, 3);
    const auto writeFourPieces = [&](const std::string& path, NotingListener& listener) {
        writertest::CreateZeroFile(path, 0);
        OnFreshThread([&] {
            CFile file(common::FromUtf8(path));
            file.SetListener(&listener);
            ASSERT_EQ(file.Open(), common::code::kSuccess);
            std::vector<CFile::Piece> pieces;
            for (int block = 0; block < 4; ++block) {
                pieces.push_back(
                    {data.data() + block * kBlock, kBlock, std::make_shared<int>(block)});
            }
            ASSERT_EQ(file.Write(0, pieces), common::code::kSuccess);
            EXPECT_EQ(file.GetWritesStarted(), 1u);  // one write for the four pieces
            EXPECT_TRUE(file.Close(false));
        });
    };
    // Keeps the order of the completions, so the comparisons below also require the pieces to be
    // reported in ascending order.
    const auto results = [](const NotingListener& listener) {
        std::vector<std::pair<int, int64_t>> seen;
        for (const auto& one : listener.seen) seen.emplace_back(one.block, one.result);
        return seen;
    };

    NotingListener whole;
    writeFourPieces(Path("whole.bin"), whole);
    EXPECT_EQ(results(whole), (std::vector<std::pair<int, int64_t>>{
                                  {0, kBlock}, {1, kBlock}, {2, kBlock}, {3, kBlock}}));
    EXPECT_EQ(ReadBytes(Path("whole.bin")), data);

    // The disk fills inside the third piece: the two before it are written,
    // it and the one after it report the error.
    NotingListener cut;
    {
        // The limit is 10240 bytes. Pieces 0 and 1 end at 8192 and fit, while piece 2 would end at
        // 12288.
        writertest::FileSizeLimit limit(2 * kBlock + kBlock / 2);
        writeFourPieces(Path("cut.bin"), cut);
    }
    // Piece 2 may be partly on disk, yet it reports the negative error number and not a short
    // count, so a listener never takes it for written.
    EXPECT_EQ(results(cut), (std::vector<std::pair<int, int64_t>>{
                                {0, kBlock}, {1, kBlock}, {2, -EFBIG}, {3, -EFBIG}}));
}

INSTANTIATE_TEST_SUITE_P(BothPaths, FileTest, ::testing::Values("uring", "sync"));

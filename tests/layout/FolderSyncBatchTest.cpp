// Folder flushes shared by the names given in one folder together: a caller
// returns only after a flush that began after its call, and the callers that
// come while one runs share the next.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloader/layout/FolderSyncBatch.h"

using downloader::CFolderSyncBatch;

namespace {

/// A folder flush that the test holds until it lets it end, and that
/// answers from a list of results, one per flush.
class HeldFlushes {
public:
    explicit HeldFlushes(std::vector<int> errors) : errors_(std::move(errors)) {}

    bool Sync(const std::string& folder) {
        std::unique_lock<std::mutex> lock(lock_);
        const std::size_t index = folders_.size();
        folders_.push_back(folder);
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ > index; });
        ended_ = index + 1;
        errno = errors_.at(index);
        return errno == 0;
    }
    void WaitForFlushes(std::size_t count) {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return folders_.size() >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        ++released_;
        changed_.notify_all();
    }
    std::size_t Ended() {
        std::lock_guard<std::mutex> guard(lock_);
        return ended_;
    }
    std::vector<std::string> Folders() {
        std::lock_guard<std::mutex> guard(lock_);
        return folders_;
    }

private:
    const std::vector<int> errors_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> folders_;
    std::size_t released_ = 0;
    std::size_t ended_ = 0;
};

/// Polls `done`; the bound only keeps a broken build from hanging.
bool Eventually(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

struct Call {
    bool result = false;
    int error = 0;
    std::size_t flushesEndedBefore = 0;  // when the call returned
};

}  // namespace

TEST(FolderSyncBatchTest, NamesGivenWhileAFlushRunsShareTheNextFlushAndItsResult) {
    HeldFlushes flushes({0, EIO});
    CFolderSyncBatch batch([&](const std::string& folder) { return flushes.Sync(folder); });
    Call first;
    std::thread firstCaller([&] {
        first.result = batch.SyncFolderOf("/d/a");
        first.error = errno;
    });
    flushes.WaitForFlushes(1);
    // These names came after the running flush began: it does not cover them.
    std::vector<Call> later(3);
    std::vector<std::thread> laterCallers;
    for (std::size_t i = 0; i < later.size(); ++i) {
        laterCallers.emplace_back([&, i] {
            later[i].result = batch.SyncFolderOf("/d/name" + std::to_string(i));
            later[i].error = errno;
            later[i].flushesEndedBefore = flushes.Ended();
        });
    }
    ASSERT_TRUE(Eventually([&] { return batch.WaitingFor("/d/x") == later.size(); }));
    flushes.Release();
    firstCaller.join();
    flushes.WaitForFlushes(2);
    flushes.Release();
    for (auto& caller : laterCallers) caller.join();

    EXPECT_TRUE(first.result);
    EXPECT_EQ(flushes.Folders(), (std::vector<std::string>{"/d", "/d"}));
    for (const Call& call : later) {
        EXPECT_EQ(call.flushesEndedBefore, 2u);
        EXPECT_FALSE(call.result);
        EXPECT_EQ(call.error, EIO);
    }
    EXPECT_EQ(batch.WaitingFor("/d/x"), 0u);
}

TEST(FolderSyncBatchTest, AnotherFolderDoesNotWaitForARunningFlush) {
    HeldFlushes flushes({0, 0});
    CFolderSyncBatch batch([&](const std::string& folder) { return flushes.Sync(folder); });
    std::thread held([&] { EXPECT_TRUE(batch.SyncFolderOf("/one/a")); });
    flushes.WaitForFlushes(1);
    std::thread other([&] { EXPECT_TRUE(batch.SyncFolderOf("/two/b")); });
    flushes.WaitForFlushes(2);
    EXPECT_EQ(flushes.Folders(), (std::vector<std::string>{"/one", "/two"}));
    flushes.Release();
    flushes.Release();
    held.join();
    other.join();
}

// The naming step of a whole task: a run stopped just after the finished file
// took its name, and naming where the file system refuses RENAME_NOREPLACE.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "TaskHarness.h"
#include "downloader/layout/DiskSync.h"
#include "downloader/writer/FinalName.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

using tasktest::LocalConfig;
using tasktest::RecordingListener;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;
namespace fs = std::filesystem;

namespace {

constexpr size_t kSize = 300000;

/// Runs a task of `url` into `folder` whose naming step goes through `calls`.
void RunTask(const std::string& url, const std::string& folder, downloader::NamingCalls calls,
             RecordingListener& listener) {
    downloader::CDownloadTask task(downloader::CDownloadTask::Parameters{
        common::FromUtf8(url), common::FromUtf8(folder), 0, false});
    task.SetConfig(LocalConfig(2));
    task.SetListener(&listener);
    task.SetNamingCalls(std::move(calls));
    ASSERT_EQ(tasktest::StartAndWait(task, listener), 0);
    ASSERT_TRUE(listener.WaitForEnd());
}

// A run stopped right after its rename, as a kill would stop it (the
// rename's caller never learns that it succeeded): the plan's files stay
// beside the named file.
void StopAtTheNaming(const std::string& url, const std::string& folder) {
    downloader::NamingCalls stopped;
    stopped.rename = [](const std::string& from, const std::string& to, unsigned int flags) {
        if (downloader::SystemRename(from, to, flags) != 0) return -1;
        errno = EIO;
        return -1;
    };
    RecordingListener listener;
    RunTask(url, folder, stopped, listener);
    EXPECT_FALSE(listener.Saw("task complete"));
}

// The data is on disk before any name stands for it, what the owner adds to
// the finished file is there before the file has its name (a kill right after
// the rename finds the named file with it), and the task reports the file
// complete only once a folder flush has made the name durable.
TEST(NamingTest, FlushThenMarkThenNameThenFlushTheFolderBeforeCompleteIsReported) {
    const std::string body = PatternBytes(kSize, 42);
    testsupport::TestHttpServer server;
    server.AddBytes("/f.bin", body);
    testsupport::TempDir folder;
    std::vector<std::string> steps;
    RecordingListener listener;
    downloader::NamingCalls calls;
    calls.syncData = [&](const std::string& file) {
        steps.push_back("flush " + fs::path(file).filename().string());
        return downloader::SyncFileData(file);
    };
    calls.syncFolder = [&](const std::string& named) {
        const bool reported = listener.Saw("task complete");
        steps.push_back("flush the folder of " + fs::path(named).parent_path().filename().string() +
                        (reported ? " after" : " before") + " complete is reported");
        return downloader::SyncFolderOf(named);
    };
    calls.beforeNaming = [&](const std::string& file) {
        steps.push_back("mark " + fs::path(file).filename().string() + " of " +
                        std::to_string(fs::file_size(file)) + " bytes");
    };
    calls.rename = [&](const std::string& from, const std::string& to, unsigned int flags) {
        steps.push_back("rename " + fs::path(from).filename().string() + " to " +
                        fs::path(to).filename().string());
        return downloader::SystemRename(from, to, flags);
    };
    RunTask(server.Url("/f.bin"), folder.Path(), calls, listener);
    EXPECT_TRUE(listener.Saw("task complete"));
    const std::string folderName = fs::path(folder.Path()).parent_path().filename().string();
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "flush f.bin.vlsegment_0", "mark f.bin.vlsegment_0 of 300000 bytes",
                         "rename f.bin.vlsegment_0 to f.bin",
                         "flush the folder of " + folderName + " before complete is reported"}));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
}

// After a run stopped at the naming, the next run sees that the file is its
// own, fetches nothing and leaves it under its name.
TEST(NamingTest, RunStoppedAtTheNamingIsFinishedByTheNext) {
    const std::string body = PatternBytes(kSize, 41);
    testsupport::TestHttpServer server;
    server.AddBytes("/f.bin", body);
    testsupport::TempDir folder;
    StopAtTheNaming(server.Url("/f.bin"), folder.Path());
    ASSERT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    ASSERT_TRUE(fs::exists(folder.File("f.bin.vlsegment_0_header")));

    server.ClearRequests();
    RecordingListener listener;
    RunTask(server.Url("/f.bin"), folder.Path(), {}, listener);
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    EXPECT_FALSE(fs::exists(folder.File("f (1).bin")));
    EXPECT_FALSE(fs::exists(folder.File("f.bin.vlsegment_0_header")));
    // Only the probe asked the server.
    for (const auto& request : server.RequestsFor("/f.bin")) {
        EXPECT_EQ(request.Header("Range").value_or("none"), "bytes=0-1");
    }
}

// The same stop, but the naming record is writable by others afterwards: it
// could point at a neighbour's file, so it is not trusted and the download
// is made again under a free name.
TEST(NamingTest, ANamingRecordOthersCouldWriteIsNotTrusted) {
    const std::string body = PatternBytes(kSize, 43);
    testsupport::TestHttpServer server;
    server.AddBytes("/f.bin", body);
    testsupport::TempDir folder;
    StopAtTheNaming(server.Url("/f.bin"), folder.Path());
    const std::string record = folder.File("f.bin.vlsegment_0_naming");
    ASSERT_TRUE(fs::exists(record));
    fs::permissions(record, fs::perms::others_write, fs::perm_options::add);

    RecordingListener listener;
    RunTask(server.Url("/f.bin"), folder.Path(), {}, listener);
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("f (1).bin")), Sha256Hex(body));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
}

// Without RENAME_NOREPLACE an existing file of the name is kept, and the
// download takes a free name, as on any other file system.
TEST(NamingTest, WithoutTheNoReplaceFlagAnExistingFileIsKept) {
    const std::string body = PatternBytes(kSize, 42);
    testsupport::TestHttpServer server;
    server.AddBytes("/f.bin", body);
    testsupport::TempDir folder;
    testsupport::WriteFile(folder.File("f.bin"), "mine");
    downloader::NamingCalls withoutFlag;
    withoutFlag.rename = [](const std::string& from, const std::string& to, unsigned int flags) {
        if (flags & RENAME_NOREPLACE) {
            errno = EINVAL;
            return -1;
        }
        return downloader::SystemRename(from, to, flags);
    };
    RecordingListener listener;
    RunTask(server.Url("/f.bin"), folder.Path(), withoutFlag, listener);
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(testsupport::ReadFile(folder.File("f.bin")), "mine");
    EXPECT_EQ(Sha256File(folder.File("f (1).bin")), Sha256Hex(body));
}

}  // namespace

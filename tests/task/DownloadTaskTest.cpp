#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "TaskHarness.h"
#include "downloader/layout/FilePart.h"
#include "downloader/task/DownloadTask.h"
#include "downloader/transfer/State.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"

using downloader::CDownloadTask;
using tasktest::LocalConfig;
using tasktest::RecordingListener;
using tasktest::StartTask;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

// The first segment's recorded progress in a segment header file.
constexpr off_t kFirstProgressOffset = 2064 + 16;

int64_t ReadFirstProgress(const std::string& headerPath) {
    int64_t progress = -2;
    const int fd = ::open(headerPath.c_str(), O_RDONLY);
    if (fd >= 0) {
        if (::pread(fd, &progress, sizeof progress, kFirstProgressOffset) != sizeof progress)
            progress = -2;
        ::close(fd);
    }
    return progress;
}

bool WriteFirstProgress(const std::string& headerPath, int64_t progress) {
    const int fd = ::open(headerPath.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool written =
        ::pwrite(fd, &progress, sizeof progress, kFirstProgressOffset) == sizeof progress;
    ::close(fd);
    return written;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(DownloadTaskTest, OverallStateRule) {
    using enum downloader::WorkerState;
    const struct {
        std::vector<downloader::WorkerState> states;
        downloader::WorkerState overall;
    } cases[] = {
        {{kDownloading, kFailed, kCompleted}, kDownloading},
        {{kConnecting, kFailed}, kConnecting},
        {{kFailed, kIdle, kCompleted}, kFailed},
        {{kIdle, kForbidden, kCompleted}, kIdle},
        {{kForbidden, kCompleted}, kForbidden},
        {{kCompleted, kCompleted}, kCompleted},
        {{}, kIdle},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CDownloadTask::OverallState(c.states), c.overall)
            << ::testing::PrintToString(c.states);
    }
}

class HttpDownloadTest : public ::testing::TestWithParam<int> {};

TEST_P(HttpDownloadTest, FileArrivesWhole) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(1536 * 1024 + 77, 7);
    server.AddBytes("/dl/setup.exe", body);
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] =
        StartTask(server.Url("/dl/setup.exe"), folder.Path(), LocalConfig(GetParam()), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(common::ToUtf8(task->GetTargetPath()), folder.File("setup.exe"));
    EXPECT_EQ(Sha256File(folder.File("setup.exe")), Sha256Hex(body));
    EXPECT_EQ(task->GetDownloadedSize(), static_cast<int64_t>(body.size()));
    // The plan's files are gone once the target has its name.
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"setup.exe"});
    // One probe plus one ranged GET per segment.
    int ranged = 0;
    for (const auto& request : server.RequestsFor("/dl/setup.exe")) {
        if (request.Header("Range") && *request.Header("Range") != "bytes=0-1") ++ranged;
    }
    EXPECT_EQ(ranged, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Connections, HttpDownloadTest, ::testing::Values(1, 3, 8));

// Told of the end, asks the task from another thread, as a progress display
// does, and waits for the answer: a task that reported under its own lock
// would keep that thread waiting.
class AskingListener : public RecordingListener {
public:
    void OnTaskComplete(int64_t taskId) override {
        auto size =
            std::async(std::launch::async, [this] { return task.load()->GetDownloadedSize(); });
        if (size.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
            answer = size.get();
        RecordingListener::OnTaskComplete(taskId);
    }
    std::atomic<CDownloadTask*> task{nullptr};
    std::optional<int64_t> answer;  // written before the end is recorded
};

TEST(DownloadTaskTest, ListenerMayWaitForAnotherThreadThatAsksTheTask) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(256 * 1024 + 5, 3);
    server.AddBytes("/f.bin", body);
    testsupport::TempDir folder;
    AskingListener listener;
    CDownloadTask task(CDownloadTask::Parameters{common::FromUtf8(server.Url("/f.bin")),
                                                 common::FromUtf8(folder.Path()), 0, false});
    listener.task = &task;
    task.SetConfig(LocalConfig(3));
    task.SetListener(&listener);
    ASSERT_EQ(tasktest::StartAndWait(task, listener), 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_EQ(listener.answer, static_cast<int64_t>(body.size()));
}

// Stops the task from its own call when a worker first downloads, as an
// owner that gives up on a size it is told may: the call runs on the task's
// loop, which must stop the workers itself rather than wait for itself.
class StoppingListener : public RecordingListener {
public:
    void OnWorkerStateChange(int64_t taskId, int32_t index, int32_t state) override {
        RecordingListener::OnWorkerStateChange(taskId, index, state);
        const bool downloading =
            static_cast<downloader::WorkerState>(state) == downloader::WorkerState::kDownloading;
        if (!downloading || stopped_.exchange(true)) return;
        task.load()->StopWorkers();
        // Recorded as an end.
        OnTaskStateChange(taskId, static_cast<int32_t>(downloader::WorkerState::kFailed));
    }
    std::atomic<CDownloadTask*> task{nullptr};

private:
    std::atomic<bool> stopped_{false};
};

TEST(DownloadTaskTest, ListenerMayStopTheTaskFromItsCall) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(1 << 20, 4);
    testsupport::Route route = testsupport::Route::Bytes(body);
    route.rateLimit = 64 * 1024;  // far from done when the first worker downloads
    server.AddRoute("/f.bin", route);
    testsupport::TempDir folder;
    StoppingListener listener;
    CDownloadTask task(CDownloadTask::Parameters{common::FromUtf8(server.Url("/f.bin")),
                                                 common::FromUtf8(folder.Path()), 0, false});
    listener.task = &task;
    task.SetConfig(LocalConfig(2));
    task.SetListener(&listener);
    ASSERT_EQ(tasktest::StartAndWait(task, listener), 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_EQ(task.GetState(), downloader::WorkerState::kIdle);  // no worker left
    EXPECT_FALSE(listener.Saw("task complete"));
    // The resume files stay for a later run.
    EXPECT_TRUE(std::filesystem::exists(folder.File("f.bin.vlsegment_0")));
}

// The probe asks for two bytes; a one-byte resource can only answer "0-0/1".
TEST(DownloadTaskTest, TinyFilesArriveWhole) {
    for (const std::size_t size : {1, 2}) {
        SCOPED_TRACE(size);
        testsupport::TestHttpServer server;
        const std::string body = PatternBytes(size, 3);
        server.AddBytes("/tiny.bin", body);
        testsupport::TempDir folder;
        RecordingListener listener;
        auto [task, code] =
            StartTask(server.Url("/tiny.bin"), folder.Path(), LocalConfig(3), listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        EXPECT_TRUE(listener.Saw("task complete"));
        EXPECT_EQ(testsupport::ReadFile(folder.File("tiny.bin")), body);
    }
}

TEST(DownloadTaskTest, ServerWithoutRangesGetsOneConnection) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(300000, 3);
    testsupport::Route route = testsupport::Route::Bytes(body);
    route.ranges = false;
    server.AddRoute("/f.bin", route);
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] = StartTask(server.Url("/f.bin"), folder.Path(), LocalConfig(8), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
    EXPECT_EQ(server.RequestsFor("/f.bin").size(), 2u);  // probe and one download
}

TEST(DownloadTaskTest, FinishedFileIsOnDiskBeforeItHasItsName) {
    testsupport::TempDir folder;
    if (!testsupport::CanSeeUnflushedData(folder.Path())) {
        GTEST_SKIP() << "this file system does not show unflushed data";
    }
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(1 << 20, 9);
    server.AddBytes("/d.bin", body);
    RecordingListener listener;
    auto [task, code] = StartTask(server.Url("/d.bin"), folder.Path(), LocalConfig(3), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    ASSERT_TRUE(listener.Saw("task complete"));
    // Left to the system, the data would reach the disk only about half a
    // minute later, and a power cut before that would leave the name on an
    // empty file.
    EXPECT_EQ(testsupport::AwaitsDiskBlocks(folder.File("d.bin")), false);
}

TEST(DownloadTaskTest, UnknownSizeChunkedBody) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(200000, 4);
    testsupport::Route route = testsupport::Route::Bytes(body);
    route.ranges = false;
    route.omitContentLength = true;
    route.chunked = true;
    server.AddRoute("/u.bin", route);
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] = StartTask(server.Url("/u.bin"), folder.Path(), LocalConfig(3), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("u.bin")), Sha256Hex(body));
    EXPECT_EQ(task->GetTotalSize(), static_cast<int64_t>(body.size()));
}

TEST(DownloadTaskTest, RedirectToFtpWithCredentialsAndRestart) {
    testsupport::TestFtpServer ftp;
    const std::string body = PatternBytes(700000, 5);
    ftp.AddFile("/pub/tool.bin", body);
    ftp.AddUser("joe", "pw");
    testsupport::TestHttpServer http;
    http.AddRoute("/tool.bin",
                  testsupport::Response::Redirect(302, ftp.Url("/pub/tool.bin", "joe", "pw")));
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] = StartTask(http.Url("/tool.bin"), folder.Path(), LocalConfig(3), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("tool.bin")), Sha256Hex(body));
    int restarts = 0;
    int logins = 0;
    for (const auto& command : ftp.Commands()) {
        if (command.rfind("REST ", 0) == 0 && command != "REST 1" && command != "REST 0")
            ++restarts;
        if (command == "USER joe") ++logins;
    }
    EXPECT_EQ(restarts, 2);  // the second and third segments start inside the file
    EXPECT_EQ(logins, 4);    // the probe and one per segment
}

TEST(DownloadTaskTest, FtpSizeOfZeroIsLeftToTheTransferToConfirm) {
    // A server whose SIZE says 0 for a one-byte file, and a file that is empty.
    for (const std::string& body : {std::string("x"), std::string()}) {
        SCOPED_TRACE(body.size());
        testsupport::TestFtpServer ftp;
        ftp.AddFile("/pub/f.bin", body);
        ftp.SetSizeReply("213 0");
        testsupport::TempDir folder;
        RecordingListener listener;
        auto [task, code] =
            StartTask(ftp.Url("/pub/f.bin"), folder.Path(), LocalConfig(1), listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        EXPECT_TRUE(listener.Saw("task complete"));
        EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
        int retrieves = 0;
        for (const auto& command : ftp.Commands()) retrieves += command == "RETR /pub/f.bin";
        EXPECT_EQ(retrieves, 1);
    }
}

TEST(DownloadTaskTest, ExistingTargetIsReplacedOrKept) {
    for (const int renameIfExists : {0, 1}) {
        testsupport::TestHttpServer server;
        const std::string body = PatternBytes(100000, 6);
        server.AddBytes("/setup.exe", body);
        testsupport::TempDir folder;
        testsupport::WriteFile(folder.File("setup.exe"), "old");
        auto config = LocalConfig(2);
        config->SetRenameIfExists(renameIfExists);
        RecordingListener listener;
        auto [task, code] = StartTask(server.Url("/setup.exe"), folder.Path(), config, listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        if (renameIfExists == 0) {
            EXPECT_EQ(Sha256File(folder.File("setup.exe")), Sha256Hex(body));
            EXPECT_EQ(common::ToUtf8(task->GetTargetPath()), folder.File("setup.exe"));
        } else {
            EXPECT_EQ(testsupport::ReadFile(folder.File("setup.exe")), "old");
            EXPECT_EQ(Sha256File(folder.File("setup (1).exe")), Sha256Hex(body));
            EXPECT_EQ(common::ToUtf8(task->GetTargetPath()), folder.File("setup (1).exe"));
        }
    }
}

TEST(DownloadTaskTest, StartFailuresReturnCodes) {
    testsupport::TestHttpServer server;
    server.AddRoute("/missing", testsupport::Response::Status(404));
    testsupport::TempDir folder;
    RecordingListener listener;
    EXPECT_EQ(StartTask(server.Url("/missing"), folder.Path(), LocalConfig(2), listener).second,
              -12404);
    EXPECT_EQ(StartTask("gopher://127.0.0.1/x", folder.Path(), LocalConfig(2), listener).second,
              -10600);
    server.AddBytes("/f", "abc");
    EXPECT_EQ(StartTask(server.Url("/f"), folder.File("nowhere/"), LocalConfig(2), listener).second,
              -1203);
    EXPECT_TRUE(FolderEntries(folder.Path()).empty());
}

TEST(DownloadTaskTest, SecondTaskOnTheSameTargetIsRefused) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(400000, 8);
    testsupport::Route route = testsupport::Route::Bytes(body);
    route.rateLimit = 400000;  // about a second per connection
    server.AddRoute("/slow.bin", route);
    testsupport::TempDir folder;
    RecordingListener first;
    auto [running, code] = StartTask(server.Url("/slow.bin"), folder.Path(), LocalConfig(2), first);
    ASSERT_EQ(code, 0);
    const auto filesWhileRunning = FolderEntries(folder.Path());

    RecordingListener second;
    auto [refused, refusedCode] =
        StartTask(server.Url("/slow.bin"), folder.Path(), LocalConfig(4), second);
    EXPECT_EQ(refusedCode, -1007);
    EXPECT_EQ(FolderEntries(folder.Path()), filesWhileRunning);
    refused.reset();

    ASSERT_TRUE(first.WaitForEnd());
    EXPECT_TRUE(first.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("slow.bin")), Sha256Hex(body));
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"slow.bin"});
}

TEST(DownloadTaskTest, PartFilesOfAnEarlierRunAreResumedAndMerged) {
    const std::string body = PatternBytes(600000, 9);
    // Helping is for one data file only: parts keep one worker each.
    for (const bool help : {false, true}) {
        SCOPED_TRACE(help ? "helping on" : "helping off");
        testsupport::TestHttpServer server;
        testsupport::Route route = testsupport::Route::Bytes(body);
        route.rateLimit = 400 * 1024;  // the short part is done while the others run
        server.AddRoute("/p.bin", route);
        testsupport::TempDir folder;
        // An earlier run with other segments left the first and last thirds,
        // partly received; the middle part is gone.
        auto leave = [&](int index, int64_t offset, int64_t received) {
            const std::string path = folder.File("p.bin.vlpart" + std::to_string(index) + "_0");
            testsupport::WriteFile(path, body.substr(offset, received));
            downloader::CFilePart part(0, common::FromUtf8(path), false);
            part.SetTotalSize(static_cast<int64_t>(body.size()));
            part.SetOffset(offset);
            part.SetLength(200000);
            part.WriteHeader();
        };
        leave(0, 0, 150000);
        leave(2, 400000, 20000);

        auto config = LocalConfig(3);
        config->SetHelpSegments(help);
        config->SetSmallestHelpedPiece(1024);
        RecordingListener listener;
        auto [task, code] = StartTask(server.Url("/p.bin"), folder.Path(), config, listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        EXPECT_TRUE(listener.Saw("task complete"));
        EXPECT_EQ(Sha256File(folder.File("p.bin")), Sha256Hex(body));
        EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"p.bin"});
        // The kept parts were continued where they stopped, with the overlap,
        // one request each.
        std::vector<std::string> ranges;
        for (const auto& request : server.RequestsFor("/p.bin")) {
            const auto range = request.Header("Range");
            if (range && *range != "bytes=0-1") ranges.push_back(*range);  // not the probes
        }
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=149000-199999", "bytes=200000-399999",
                                                    "bytes=419000-599999"}));
    }
}

// Part files someone else put in the folder: ignored when the task must not
// adopt them, and checked against the server's bytes when it may.
TEST(DownloadTaskTest, PlantedPartFilesNeverEndUpInTheFile) {
    const std::string body = PatternBytes(600000, 11);
    const std::string planted = PatternBytes(600000, 12);
    for (const bool adopt : {false, true}) {
        SCOPED_TRACE(adopt ? "adopted" : "not adopted");
        testsupport::TestHttpServer server;
        server.AddBytes("/p.bin", body);
        testsupport::TempDir folder;
        const std::string partPath = folder.File("p.bin.vlpart0_0");
        testsupport::WriteFile(partPath, planted.substr(0, 450000));
        downloader::CFilePart part(0, common::FromUtf8(partPath), false);
        part.SetTotalSize(static_cast<int64_t>(body.size()));
        part.SetLength(static_cast<int64_t>(body.size()));
        part.WriteHeader();
        const std::string partBytes = testsupport::ReadFile(partPath);

        auto config = LocalConfig(1);
        config->SetAdoptPartFiles(adopt);
        RecordingListener listener;
        auto [task, code] = StartTask(server.Url("/p.bin"), folder.Path(), config, listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        EXPECT_TRUE(listener.Saw("task complete"));
        EXPECT_EQ(Sha256File(folder.File("p.bin")), Sha256Hex(body));
        if (adopt) {
            // Its bytes fetched again differed: the task started again without it.
            EXPECT_TRUE(listener.Saw("task restart"));
        } else {
            EXPECT_EQ(testsupport::ReadFile(partPath), partBytes);  // left as it was
        }
    }
}

// A digest asked for is checked before the file gets its name: a mismatch
// never gets it, and the bytes stay aside under a name that says so.
TEST(DownloadTaskTest, DigestIsCheckedBeforeTheFileIsNamed) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(300000, 13);
    server.AddBytes("/d.bin", body);
    for (const bool matching : {true, false}) {
        testsupport::TempDir folder;
        auto config = LocalConfig(2);
        config->SetDigestAlgorithm(L"sha256");
        config->SetExpectedDigest(common::FromUtf8(matching ? Sha256Hex(body) : Sha256Hex("x")));
        RecordingListener listener;
        auto [task, code] = StartTask(server.Url("/d.bin"), folder.Path(), config, listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        if (matching) {
            EXPECT_TRUE(listener.Saw("task complete"));
            EXPECT_EQ(Sha256File(folder.File("d.bin")), Sha256Hex(body));
            continue;
        }
        EXPECT_FALSE(listener.Saw("task complete"));
        task.reset();  // lets the target lock go
        EXPECT_EQ(FolderEntries(folder.Path()),
                  std::vector<std::string>{"d.bin.checksum-mismatch"});
        EXPECT_EQ(Sha256File(folder.File("d.bin.checksum-mismatch")), Sha256Hex(body));
    }
}

// Links planted under the names of the engine's own files, in a folder others
// can write: never followed, and the files they point at stay as they were.
TEST(DownloadTaskTest, LinksUnderTheEnginesFileNamesAreNeverFollowed) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(400000, 14);
    server.AddBytes("/l.bin", body);
    testsupport::TempDir folder;
    testsupport::TempDir elsewhere;
    const std::string victim = elsewhere.File("victim");
    testsupport::WriteFile(victim, "precious");
    // A valid part header behind a link must not be taken as a part either.
    const std::string partVictim = elsewhere.File("part");
    testsupport::WriteFile(partVictim, body.substr(0, 1000));
    downloader::CFilePart part(0, common::FromUtf8(partVictim), false);
    part.SetTotalSize(static_cast<int64_t>(body.size()));
    part.SetLength(static_cast<int64_t>(body.size()));
    part.WriteHeader();
    const std::string partBytes = testsupport::ReadFile(partVictim);
    for (const char* suffix : {".vlsegment_0", ".vlsegment_0_validators"}) {
        ASSERT_EQ(::symlink(victim.c_str(), folder.File(std::string("l.bin") + suffix).c_str()), 0);
    }
    ASSERT_EQ(::symlink(partVictim.c_str(), folder.File("l.bin.vlpart0_0").c_str()), 0);
    const std::string dangling = elsewhere.File("made-through-the-lock");
    ASSERT_EQ(::symlink(dangling.c_str(), folder.File("l.bin.vlsegment_0_lock").c_str()), 0);

    RecordingListener listener;
    auto [task, code] = StartTask(server.Url("/l.bin"), folder.Path(), LocalConfig(2), listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("l.bin")), Sha256Hex(body));
    EXPECT_EQ(testsupport::ReadFile(victim), "precious");
    EXPECT_EQ(testsupport::ReadFile(partVictim), partBytes);
    EXPECT_FALSE(std::filesystem::exists(dangling));
}

TEST(DownloadTaskTest, RefusedWorkerWaitsForAFreeSlotOrEndsTheTask) {
    const std::string body = PatternBytes(400000, 10);
    for (const bool refuseForever : {false, true}) {
        testsupport::TestHttpServer server;
        testsupport::Route route = testsupport::Route::Bytes(body);
        route.rateLimit = 300000;  // the first segment takes a while
        std::atomic<int> refusals{0};
        route.hook = [&](const testsupport::RecordedRequest& request)
            -> std::optional<testsupport::Response> {
            const auto range = request.Header("Range");
            if (!range || range->rfind("bytes=200000-", 0) != 0) return std::nullopt;
            if (!refuseForever && refusals >= 2) return std::nullopt;
            ++refusals;
            return testsupport::Response::Status(403);
        };
        server.AddRoute("/r.bin", route);
        testsupport::TempDir folder;
        auto config = LocalConfig(2);
        config->SetRetryCount(2);
        RecordingListener listener;
        auto [task, code] = StartTask(server.Url("/r.bin"), folder.Path(), config, listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        EXPECT_TRUE(listener.Saw("worker 1 state Forbidden"));
        EXPECT_TRUE(listener.Saw("worker 1 error -12403"));
        if (refuseForever) {
            // Restarted once the first segment freed its slot, refused again,
            // and with nothing else active the waiting worker is aborted.
            EXPECT_TRUE(listener.Saw("task state Failed"));
            EXPECT_FALSE(listener.Saw("task complete"));
            EXPECT_FALSE(std::filesystem::exists(folder.File("r.bin")));
        } else {
            EXPECT_TRUE(listener.Saw("task complete"));
            EXPECT_EQ(Sha256File(folder.File("r.bin")), Sha256Hex(body));
        }
    }
}

TEST(DownloadTaskTest, FailedCombineIsReportedAndNamesNoFile) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(256 * 1024, 9);
    testsupport::Route slow = testsupport::Route::Bytes(body);
    slow.rateLimit = 128 * 1024;
    server.AddRoute("/f.bin", slow);
    testsupport::TempDir folder;
    RecordingListener listener;
    auto [task, code] = StartTask(server.Url("/f.bin"), folder.Path(), LocalConfig(1), listener);
    ASSERT_EQ(code, 0);
    // Once data flows the data file is open; taking its name away leaves the
    // combine step nothing to rename.
    while (task->GetDownloadedSize() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::remove(folder.File("f.bin.vlsegment_0")));
    ASSERT_TRUE(listener.WaitForEnd());
    // The failure says what the system found, not only that the combine failed.
    EXPECT_TRUE(listener.Saw("task error -1004 Combine File Error! File not Found: " +
                             folder.File("f.bin.vlsegment_0")));
    EXPECT_FALSE(listener.Saw("task complete"));
    EXPECT_FALSE(std::filesystem::exists(folder.File("f.bin")));
}

TEST(DownloadTaskTest, KnownSizeFileTheHeaderCountsIncompleteIsNeverNamed) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(200 * 1024 + 5, 12);
    testsupport::Route slow = testsupport::Route::Bytes(body);
    slow.rateLimit = 100 * 1024;  // two seconds for the change below
    server.AddRoute("/f.bin", slow);
    testsupport::TempDir folder;
    const std::string header = folder.File("f.bin.vlsegment_0_header");
    RecordingListener listener;
    auto [task, code] = StartTask(server.Url("/f.bin"), folder.Path(), LocalConfig(1), listener);
    ASSERT_EQ(code, 0);
    // Every byte reaches the worker, but the header forgets what was stored
    // so far, as after a write that never landed: the worker ends its range
    // while the header still misses those bytes.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (task->GetDownloadedSize() < 16 * 1024 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_LT(task->GetDownloadedSize(), static_cast<int64_t>(body.size()));
    ASSERT_TRUE(WriteFirstProgress(header, 0));
    ASSERT_TRUE(listener.WaitForEnd());
    task.reset();
    EXPECT_TRUE(listener.Saw("task error 10608 Download not complete"));
    EXPECT_FALSE(listener.Saw("task complete"));
    EXPECT_FALSE(std::filesystem::exists(folder.File("f.bin")));
    EXPECT_LT(ReadFirstProgress(header), static_cast<int64_t>(body.size()));

    // The plan stays resumable: the next run fetches what the header misses.
    server.AddBytes("/f.bin", body);
    RecordingListener resumed;
    auto [again, againCode] =
        StartTask(server.Url("/f.bin"), folder.Path(), LocalConfig(1), resumed);
    ASSERT_EQ(againCode, 0);
    ASSERT_TRUE(resumed.WaitForEnd());
    EXPECT_TRUE(resumed.Saw("task complete"));
    EXPECT_EQ(Sha256File(folder.File("f.bin")), Sha256Hex(body));
}

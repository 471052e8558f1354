// One file from several sources (the address and its mirrors): what each
// server saw, which sources were dropped and why, and the file's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TaskHarness.h"
#include "common/ResultCodes.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/transfer/WorkerRecorder.h"

using tasktest::LocalConfig;
using tasktest::RecordingListener;
using tasktest::StartTask;
using testsupport::PatternBytes;
using testsupport::RecordedRequest;
using testsupport::Response;
using testsupport::Route;
using testsupport::Sha256File;
using testsupport::Sha256Hex;
using testsupport::TestHttpServer;

namespace {

constexpr int64_t kSize = 1 << 20;
constexpr int kConnections = 4;
constexpr int64_t kSegment = kSize / kConnections;

bool IsProbe(const RecordedRequest& request) {
    const auto range = request.Header("Range");
    return !range || *range == "bytes=0-1" || *range == "bytes=0-";
}

// Where the ranged requests of the workers on `server` began.
std::vector<int64_t> RangeStarts(const TestHttpServer& server) {
    std::vector<int64_t> starts;
    for (const auto& request : server.RequestsFor("/f.bin")) {
        if (IsProbe(request)) continue;
        const std::string range = *request.Header("Range");
        starts.push_back(std::stoll(range.substr(6, range.find('-') - 6)));
    }
    std::sort(starts.begin(), starts.end());
    return starts;
}

bool Contains(const std::vector<int64_t>& values, int64_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The servers, folder and listener of one download.
struct SourcesRun {
    Route Served(const std::string& etag) const {
        Route route = Route::Bytes(body);
        route.headers = {{"ETag", etag}};
        return route;
    }

    static std::shared_ptr<downloader::CConfig> Config(const std::vector<std::string>& mirrors,
                                                       int32_t maxPerSource) {
        auto config = LocalConfig(kConnections);
        config->SetHelpSegments(true);
        config->SetSmallestHelpedPiece(32 * 1024);
        config->SetMaxPerSource(maxPerSource);
        std::vector<std::wstring> wide;
        for (const auto& mirror : mirrors) wide.push_back(common::FromUtf8(mirror));
        config->SetMirrors(wide);
        return config;
    }

    // Downloads the address's file with `config` to its end.
    std::unique_ptr<downloader::CDownloadTask> Download(
        const std::shared_ptr<downloader::CConfig>& config,
        const downloader::CDownloadTask::HeaderMap& headers = {}) {
        auto task = std::make_unique<downloader::CDownloadTask>(
            downloader::CDownloadTask::Parameters{common::FromUtf8(primary.Url("/f.bin")),
                                                  common::FromUtf8(folder.Path()), 0, false});
        task->SetConfig(config);
        task->SetHeaders(headers);
        task->SetListener(&listener);
        EXPECT_EQ(tasktest::StartAndWait(*task, listener), 0);
        EXPECT_TRUE(listener.WaitForEnd());
        return task;
    }

    // Whether the listener heard that `server`'s source was dropped for a
    // reason that holds `reasonPart`.
    bool Dropped(const TestHttpServer& server, const std::string& reasonPart) {
        const std::string prefix = "source " + server.Url("/f.bin") + " dropped: ";
        for (const auto& event : listener.Events()) {
            if (event.rfind(prefix, 0) == 0 && event.find(reasonPart) != std::string::npos)
                return true;
        }
        return false;
    }

    bool SavedExactly() const { return Sha256File(folder.File("f.bin")) == Sha256Hex(body); }

    const std::string body = PatternBytes(kSize, 7);
    testsupport::TempDir folder;
    TestHttpServer primary;
    TestHttpServer mirror;
    RecordingListener listener;
};

// The connections spread over the sources that agree (at most the bound on
// each, the rest waits for a worker that is done); a mirror that answers
// 404 or has another size is dropped at the plan and named; credentials
// given for the address reach no other host.
TEST(SourcesTest, SpreadsOverAgreeingSourcesAndDropsTheOthers) {
    for (const int32_t maxPerSource : {2, 1}) {
        SCOPED_TRACE("max per source " + std::to_string(maxPerSource));
        SourcesRun run;
        TestHttpServer missing;
        TestHttpServer other;
        run.primary.AddRoute("/f.bin", run.Served("\"a1\""));
        run.mirror.AddRoute("/f.bin", run.Served("\"b1\""));
        other.AddBytes("/f.bin", PatternBytes(kSize - 1, 7));
        auto task = run.Download(
            run.Config({run.mirror.Url("/f.bin"), missing.Url("/f.bin"), other.Url("/f.bin")},
                       maxPerSource),
            {{L"Authorization", L"Basic dTpw"}});

        EXPECT_TRUE(run.listener.Saw("task complete"));
        EXPECT_TRUE(run.SavedExactly());
        // Each agreeing source started segments of its own, in turn.
        const std::vector<int64_t> fromPrimary = RangeStarts(run.primary);
        const std::vector<int64_t> fromMirror = RangeStarts(run.mirror);
        EXPECT_TRUE(Contains(fromPrimary, 0));
        EXPECT_TRUE(Contains(fromMirror, kSegment));
        if (maxPerSource == 2) {
            EXPECT_TRUE(Contains(fromPrimary, 2 * kSegment));
            EXPECT_TRUE(Contains(fromMirror, 3 * kSegment));
        }
        for (const auto& request : run.mirror.RequestsFor("/f.bin")) {
            if (!IsProbe(request)) {
                EXPECT_EQ(request.Header("If-Range"), "\"b1\"");
            }
        }
        EXPECT_TRUE(run.Dropped(missing, "404"));
        EXPECT_TRUE(run.Dropped(other, "its size is 1048575 bytes"));
        EXPECT_TRUE(RangeStarts(missing).empty());
        EXPECT_TRUE(RangeStarts(other).empty());

        for (const TestHttpServer* server : {&run.mirror, &missing, &other})
            for (const auto& request : server->Requests())
                EXPECT_FALSE(request.HasHeader("Authorization")) << server->Url();
        for (const auto& request : run.primary.Requests())
            EXPECT_EQ(request.Header("Authorization"), "Basic dTpw");

        const auto sources = task->GetSources();
        ASSERT_EQ(sources.size(), 4u);
        EXPECT_GT(sources[0].bytes, 0);
        EXPECT_GT(sources[1].bytes, 0);
        EXPECT_GE(sources[0].bytes + sources[1].bytes, kSize);
        EXPECT_TRUE(sources[0].dropReason.empty() && sources[1].dropReason.empty());
        EXPECT_FALSE(sources[2].dropReason.empty() || sources[3].dropReason.empty());
    }
}

// A source given with a login in its address is named in the log without
// its password when it is dropped.
TEST(SourcesTest, ADroppedSourceIsLoggedWithoutItsPassword) {
    SourcesRun run;
    TestHttpServer missing;
    run.primary.AddRoute("/f.bin", run.Served("\"a1\""));
    std::string withLogin = missing.Url("/f.bin");
    withLogin.insert(withLogin.find("://") + 3, "mirror:hush-secret@");
    downloader::testing::LogCapture log;
    auto task = run.Download(run.Config({withLogin}, 2), {});

    EXPECT_TRUE(run.listener.Saw("task complete"));
    const auto dropped = log.LinesWith(" dropped: ");
    ASSERT_FALSE(dropped.empty());
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.find("hush-secret"), std::string::npos) << line;
}

// A mirror that fails for good or changes once the workers ask it is
// dropped, its range goes to the address, and the plan does not start
// afresh for it.
TEST(SourcesTest, MirrorFailingOrChangingMidRunIsDroppedAndOthersTakeItsRange) {
    struct Case {
        std::string name;
        Response answer;
        std::string reason;
    };
    Response changed;
    changed.body = PatternBytes(kSize, 8);
    changed.headers = {{"ETag", "\"b2\""}};
    const std::vector<Case> cases = {
        {"gone", Response::Status(410), "410"},
        {"changed", changed, "changed"},
    };
    // Not yet a 403: the engine takes it as "wait for a free slot", and a
    // mirror's refused workers may be restarted on it again and again, so
    // the download may not end. Mend that first, then add the row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourcesRun run;
        run.primary.AddRoute("/f.bin", run.Served("\"a1\""));
        Route route = run.Served("\"b1\"");
        route.hook = [answer =
                          c.answer](const RecordedRequest& request) -> std::optional<Response> {
            if (IsProbe(request)) return std::nullopt;
            return answer;
        };
        run.mirror.AddRoute("/f.bin", route);
        auto task = run.Download(run.Config({run.mirror.Url("/f.bin")}, 2));

        EXPECT_TRUE(run.listener.Saw("task complete"));
        EXPECT_FALSE(run.listener.Saw("task restart"));
        EXPECT_TRUE(run.SavedExactly());
        EXPECT_TRUE(run.Dropped(run.mirror, c.reason));
        // The mirror's segments came from the address.
        const std::vector<int64_t> fromPrimary = RangeStarts(run.primary);
        EXPECT_FALSE(RangeStarts(run.mirror).empty());
        EXPECT_TRUE(std::any_of(fromPrimary.begin(), fromPrimary.end(), [](int64_t start) {
            return start >= kSegment && start < 2 * kSegment;
        }));
    }
}

// Sources of several schemes share one file, and the FTP login configured for
// the address goes to no other server: an FTP mirror elsewhere logs in as
// anonymous.
TEST(SourcesTest, FtpAndHttpSourcesShareAFileAndTheLoginStaysWithTheAddress) {
    SourcesRun run;
    testsupport::TestFtpServer primary;
    testsupport::TestFtpServer ftpMirror;
    primary.AllowAnonymous(false);
    primary.AddUser("alice", "secret");
    primary.AddFile("/f.bin", run.body);
    ftpMirror.AddFile("/f.bin", run.body);
    run.mirror.AddRoute("/f.bin", run.Served("\"b1\""));
    auto config = SourcesRun::Config({ftpMirror.Url("/f.bin"), run.mirror.Url("/f.bin")}, 2);
    config->SetConnectionCount(6);
    config->SetFtpUser(L"alice");
    config->SetFtpPassword(L"secret");
    auto [task, code] = StartTask(primary.Url("/f.bin"), run.folder.Path(), config, run.listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(run.listener.WaitForEnd());

    EXPECT_TRUE(run.listener.Saw("task complete"));
    EXPECT_TRUE(run.SavedExactly());
    const auto retrieved = [](const testsupport::TestFtpServer& server) {
        const auto commands = server.Commands();
        return std::count(commands.begin(), commands.end(), "RETR /f.bin");
    };
    EXPECT_GT(retrieved(primary), 0);
    EXPECT_GT(retrieved(ftpMirror), 0);
    EXPECT_FALSE(RangeStarts(run.mirror).empty());
    for (const std::string& command : ftpMirror.Commands()) {
        EXPECT_NE(command, "USER alice");
        EXPECT_NE(command, "PASS secret");
    }
    const auto mirrorCommands = ftpMirror.Commands();
    EXPECT_NE(std::find(mirrorCommands.begin(), mirrorCommands.end(), "USER anonymous"),
              mirrorCommands.end());
}

// A resumed download keeps its sources' validators beside its plan: a
// mirror that changed since the earlier run is dropped, the address goes on,
// and the record goes with the plan once the file is named.
TEST(SourcesTest, ResumeDropsAMirrorThatChangedSinceTheEarlierRun) {
    SourcesRun run;
    for (auto [server, etag] : {std::pair{&run.primary, "\"a1\""}, {&run.mirror, "\"b1\""}}) {
        Route slow = run.Served(etag);
        slow.rateLimit = 256 * 1024;
        server->AddRoute("/f.bin", slow);
    }
    const auto config = SourcesRun::Config({run.mirror.Url("/f.bin")}, 2);
    const std::string record = run.folder.File("f.bin.vlsegment_0_sources");
    {
        RecordingListener earlier;
        auto [task, code] =
            StartTask(run.primary.Url("/f.bin"), run.folder.Path(), config, earlier);
        ASSERT_EQ(code, 0);
        while (task->GetDownloadedSize() < 200000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        task->StopWorkers();
    }
    ASSERT_TRUE(std::filesystem::exists(record));

    run.primary.AddRoute("/f.bin", run.Served("\"a1\""));
    Route changed = Route::Bytes(PatternBytes(kSize, 8));
    changed.headers = {{"ETag", "\"b2\""}};
    run.mirror.AddRoute("/f.bin", changed);
    run.mirror.ClearRequests();
    auto task = run.Download(config);

    EXPECT_TRUE(run.listener.Saw("task complete"));
    EXPECT_TRUE(run.SavedExactly());
    EXPECT_TRUE(run.Dropped(run.mirror, "changed since the earlier run"));
    EXPECT_TRUE(RangeStarts(run.mirror).empty());
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace

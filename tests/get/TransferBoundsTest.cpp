// The bounds of a download that a slow server cannot hold past: the whole
// answer head, --speed-limit with --speed-time, --max-time and
// --max-filesize. The servers crawl for ever, so each run can end only by its
// bound; none of these tests needs a speed of the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "tests/get/FolderEntries.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TricklingServer.h"

namespace {

using gettest::FolderEntries;
using gettest::RunToEnd;
using testsupport::TricklingServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = TESSARY_GET_PATH;

class TransferBoundsTest : public ::testing::Test {
protected:
    gettest::ChildRun Run(std::vector<std::string> arguments, const std::string& url) {
        arguments.insert(arguments.begin(), {"-q", "--retries", "1", "-d", folder_.Path()});
        arguments.push_back(url);
        return RunToEnd(kProgram, arguments, logs_.Path());
    }

    testsupport::TempDir folder_;
    testsupport::TempDir logs_;
};

TEST_F(TransferBoundsTest, ACrawlingBodyEndsAtItsBound) {
    TricklingServer crawler(TricklingServer::HeadOfLength(10'000'000), 'x', 20ms);
    const struct {
        std::vector<std::string> options;
        std::string reason;
    } cases[] = {
        {{"--speed-limit", "100K", "--speed-time", "1"},
         "slower than --speed-limit 100.0 KiB/s for 1 s"},
        {{"--max-time", "1"}, "took longer than --max-time 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto run = Run(c.options, crawler.Url("/f.bin"));
        EXPECT_TRUE(run.end.exited);
        EXPECT_EQ(run.end.code, 1);
        EXPECT_NE(run.errors.find(c.reason), std::string::npos) << run.errors;
        for (const auto& name : FolderEntries(folder_.Path())) EXPECT_NE(name, "f.bin");
    }
}

// The head never ends: --max-time ends the run while the first contact still
// waits for it.
TEST_F(TransferBoundsTest, AnEndlessHeadEndsAtTheMaxTime) {
    TricklingServer crawler(TricklingServer::EndlessHead(), 'a', 20ms);
    const auto run = Run({"--max-time", "1"}, crawler.Url("/f.bin"));
    EXPECT_TRUE(run.end.exited);
    EXPECT_EQ(run.end.code, 1);
    EXPECT_NE(run.errors.find("took longer than --max-time 1 s"), std::string::npos) << run.errors;
}

TEST_F(TransferBoundsTest, AFileLargerThanTheMaxFileSizeIsRefused) {
    testsupport::TestHttpServer server;
    const std::string body = testsupport::PatternBytes(5000, 3);
    server.AddBytes("/f.bin", body);

    const auto refused = Run({"--max-filesize", "4K"}, server.Url("/f.bin"));
    EXPECT_EQ(refused.end.code, 1);
    EXPECT_NE(refused.errors.find("larger than --max-filesize 4096 bytes (5000 bytes)"),
              std::string::npos)
        << refused.errors;
    EXPECT_FALSE(fs::exists(folder_.File("f.bin")));

    const auto fits = Run({"--max-filesize", "5000"}, server.Url("/f.bin"));
    EXPECT_EQ(fits.end.code, 0) << fits.errors;
    EXPECT_EQ(testsupport::Sha256File(folder_.File("f.bin")), testsupport::Sha256Hex(body));
}

// A Last-Modified in the future, or one no file system holds, never dates the
// file: it keeps the time it was saved, so a later -N still sees updates.
TEST_F(TransferBoundsTest, AFileIsNeverDatedLaterThanNow) {
    testsupport::TestHttpServer server;
    // 1900 is held by some file systems (tmpfs) and not by others (ext4,
    // which would store 1901): either the date itself or the file's own time.
    constexpr std::time_t k1900 = -2208988800;
    const struct {
        std::string date;
        std::time_t taken;  // 0: the file keeps the time it was saved
    } cases[] = {
        {"Fri, 31 Dec 9999 23:59:59 GMT", 0},
        {"Sat, 01 Jan 10000 00:00:00 GMT", 0},
        {"Mon, 01 Jan 1900 00:00:00 GMT", k1900},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        testsupport::Route dated = testsupport::Route::Bytes(testsupport::PatternBytes(3000, 4));
        dated.headers = {{"Last-Modified", c.date}};
        server.AddRoute("/dated.bin", dated);
        const std::time_t before = std::time(nullptr);
        const auto run = Run({"--overwrite"}, server.Url("/dated.bin"));
        ASSERT_EQ(run.end.code, 0) << run.errors;
        struct stat status {};
        ASSERT_EQ(::stat(folder_.File("dated.bin").c_str(), &status), 0);
        const bool ownTime = status.st_mtime >= before && status.st_mtime <= std::time(nullptr);
        if (c.taken == k1900) {
            EXPECT_TRUE(status.st_mtime == k1900 || ownTime) << status.st_mtime;
        } else if (c.taken != 0) {
            EXPECT_EQ(status.st_mtime, c.taken);
        } else {
            EXPECT_TRUE(ownTime) << status.st_mtime;
        }
    }

    // A file an earlier run dated in the future is no reason to keep it.
    server.AddRoute("/dated.bin", [] {
        testsupport::Route route = testsupport::Route::Bytes("update");
        route.headers = {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
        return route;
    }());
    const timespec future[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 86400 * 365, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder_.File("dated.bin").c_str(), future, 0), 0);
    const auto timestamped = Run({"-N"}, server.Url("/dated.bin"));
    ASSERT_EQ(timestamped.end.code, 0) << timestamped.errors;
    EXPECT_EQ(testsupport::ReadFile(folder_.File("dated.bin")), "update");
}

}  // namespace

/*
 * Plans downloads of a 1000-byte body from a local HTTP server into a temporary folder, then
 * checks the result code, the target path, the segments and the side files left on disk. An
 * interrupted download is imitated by planning once with a separate manager, recording progress
 * and letting that plan go; the next plan through the fixture's own manager then either resumes or
 * starts afresh. Both managers share one configuration, so a setting changed by a test applies to
 * whichever plan comes next. A forked child stands in for a second process that holds the target's
 * lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

using common::FromUtf8;
using common::ToUtf8;
using downloader::CConfig;
using downloader::CFileManager;
using downloader::HeaderMap;
using downloader::SanitiseFileName;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestHttpServer;
using testsupport::WriteFile;
namespace code = common::code;
namespace fs = std::filesystem;

namespace {

// One plan of a download from the test server into a fresh folder.
class FileManagerTest : public ::testing::Test {
protected:
    // What one SplitFile call gave back, with the target path it wrote through its first argument.
    // Tests check the code before they touch the header, since a failed plan need not have one.
    struct Plan {
        int32_t code;
        std::shared_ptr<downloader::CFileSegmentHeader> header;
        std::wstring target;
    };

    // Four connections over 1000 bytes make segments of 250 bytes, so the third starts at 500 and
    // the fourth at 750; many numbers below rest on this.
    FileManagerTest() : config_(std::make_shared<CConfig>()) {
        config_->SetConnectionCount(4);
        server_.AddBytes("/files/setup.exe", body_);
    }

    // Plans through manager_, so two calls without an emplace() between them belong to the same
    // "run". An empty destination stands for the temporary folder.
    Plan Split(const std::string& path = "/files/setup.exe", int64_t taskId = 0,
               const std::wstring& destination = L"") {
        std::wstring url = FromUtf8(server_.Url(path));
        std::wstring target;
        HeaderMap headers;
        auto [result, header] = manager_->SplitFile(
            target, url, taskId, destination.empty() ? FromUtf8(folder_.Path()) : destination,
            headers, config_);
        return {result, header, target};
    }

    /// Plans setup.exe with a manager of its own, as an earlier run would, lets
    /// `progress` record progress in that plan, and closes the plan again.
    void PlanEarlierRun(const std::function<void(downloader::CFileSegmentHeader&)>& progress,
                        const std::wstring& destination = L"") {
        // A local manager: it and the header are destroyed on return, so what the next plan learns
        // of this run comes from the files on disk.
        CFileManager earlier;
        std::wstring url = FromUtf8(server_.Url("/files/setup.exe"));
        std::wstring target;
        HeaderMap headers;
        const auto [result, header] = earlier.SplitFile(
            target, url, 0, destination.empty() ? FromUtf8(folder_.Path()) : destination, headers,
            config_);
        // The plan must be fresh, so a test that calls this again first clears the old side files,
        // or it would get kResumed. A failed ASSERT leaves just this helper, which is why callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(result, code::kSuccess);
        progress(*header);
    }

    /// Writes part `index` of setup.exe with its header and `data`.
    void PutPart(int index, int64_t total, int64_t offset, int64_t length,
                 const std::string& data) {
        // The number after the underscore is the task id, the same 0 that goes into the header
        // below and that Split() uses by default.
        const std::string path = folder_.File("setup.exe.vlpart" + std::to_string(index) + "_0");
        WriteFile(path, data);
        downloader::CFilePart part(-1, FromUtf8(path), false);
        part.SetTotalSize(total);
        part.SetOffset(offset);
        part.SetLength(length);
        part.SetTaskId(0);
        // Comes after the four setters, as the header is written from the values they stored.
        part.WriteHeader();
    }

    // Declared ahead of server_ and used in the constructor's body, when it is already filled.
    const std::string body_ = testsupport::PatternBytes(1000);
    TestHttpServer server_;
    TempDir folder_;
    std::shared_ptr<CConfig> config_;
    // Declared last and so destroyed first, while the folder, the server and the configuration
    // still exist. emplace() destroys the old manager before it builds the new one, which ends the
    // earlier run.
    std::optional<CFileManager> manager_{std::in_place};  // a new one per earlier "run"
};

/// Another process that holds the lock file `path` the way a running
/// download does, until the object goes.
class LockHoldingProcess {
public:
    // Returns once the child has reported whether it got the lock, so a test needs no sleep. One
    // pipe carries that report to the parent; the other tells the child, by being closed, that it
    // may go.
    explicit LockHoldingProcess(const std::string& path) {
        int locked[2];
        int release[2];
        // Without pipes no child is started and Holds() stays false, which the tests assert on
        // before they go on.
        if (::pipe(locked) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: the test runner has threads.
            ::close(locked[0]);
            ::close(release[1]);
            // Creates the lock file if there is none. Mode 0644 gives nobody else write
            // permission, so at first the file counts as ours alone.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            // LOCK_NB makes a lock held elsewhere a reported failure instead of a child that waits
            // for ever.
            const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
            if (::write(locked[1], &held, 1) != 1) ::_exit(1);
            char ignored;
            // Blocks until the parent's write end is closed. The child has closed its own copy of
            // that end, or the end of the pipe would never come. The kernel drops the flock when
            // the process exits.
            while (::read(release[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(locked[1]);
        ::close(release[0]);
        // The write end that keeps the child alive for as long as this object exists.
        release_ = release[1];
        char held = 0;
        // Waits for the child's byte. If the child dies before it writes, read returns 0 because
        // the parent has closed its copy of the write end, and holds_ is false; a failed fork is
        // caught by the first test.
        holds_ = pid_ > 0 && ::read(locked[0], &held, 1) == 1 && held == 1;
        ::close(locked[0]);
    }
    // The order matters: waiting before the close would hang, as the child leaves its loop only at
    // the end of the pipe. After waitpid the lock is surely gone, so the next plan can take it.
    ~LockHoldingProcess() {
        if (release_ >= 0) ::close(release_);  // the child sees the end and exits
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // A copy would close the same descriptor and wait for the same child twice.
    LockHoldingProcess(const LockHoldingProcess&) = delete;
    LockHoldingProcess& operator=(const LockHoldingProcess&) = delete;

    bool Holds() const { return holds_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holds_ = false;
};

}  // namespace

// A reserved character becomes a percent sign and its hex code, so '?' gives %3F. In names that
// are not literal, control characters are dropped instead, a leading dot turns into an underscore
// and the engine's own suffixes are broken up. An empty name or one of dots that means a folder
// falls back to index.html.
TEST(SanitiseFileNameTest, ReplacesReservedCharactersAndNeverNamesAFolder) {
    const struct {
        std::string name;
        bool literal;
        std::string safe;
    } cases[] = {
        {"a?b", false, "a%3Fb"},
        {"a?b", true, "a%3Fb"},
        {"x/y:z", false, "x%2Fy%3Az"},
        // A server-chosen name arrives decoded: never decoded a second time.
        {"%41.bin", false, "%41.bin"},
        {"%41.bin", true, "%41.bin"},
        {".profile", false, "_profile"},
        {"x\xC2\x9By\xE2\x80\xAE.txt", false, "xy.txt"},
        {"line\nbreak", false, "linebreak"},
        {"\\/:*?\"<>|", true, "%5C%2F%3A%2A%3F%22%3C%3E%7C"},
        {"line%0Abreak%0D%09%7F", false, "line%0Abreak%0D%09%7F"},
        {std::string("nul\0cut", 7), true, "nul%00cut"},
        {"100%.txt", false, "100%.txt"},  // no valid escape: kept
        {"..", false, "index.html"},
        {"..", true, "index.html"},
        {".", false, "index.html"},
        {"", true, "index.html"},
        // Never the name of one of the engine's own files beside a download.
        {"setup.exe.vlpart0_0", false, "setup.exe_vlpart0_0"},
        {"a.vlsegment_0_header", false, "a_vlsegment_0_header"},
        {"a.vlsegment_12", false, "a_vlsegment_12"},
        {"a.vlsegment_0_lock", true, "a.vlsegment_0_lock"},  // the user's own choice
        {"a.vlpart.txt", false, "a.vlpart.txt"},
    };
    // EXPECT with the name as its message lets the remaining cases run after a mismatch and shows
    // which one failed. The name with a NUL is built with its length, 7, as a plain literal would
    // end at "nul".
    for (const auto& c : cases) EXPECT_EQ(SanitiseFileName(c.name, c.literal), c.safe) << c.name;
}

TEST_F(FileManagerTest, NewPlanProbesAndCutsTheFileIntoSegments) {
    const Plan plan = Split();

    ASSERT_EQ(plan.code, code::kSuccess);
    EXPECT_EQ(plan.target, FromUtf8(folder_.File("setup.exe")));
    ASSERT_EQ(server_.Requests().size(), 1u);
    // The probe asks for two bytes, so the total of 1000 checked next has to come from the head of
    // the answer and not from counting its body.
    EXPECT_EQ(server_.Requests()[0].Header("Range"), "bytes=0-1");
    EXPECT_EQ(plan.header->GetTotalSize(), 1000);
    EXPECT_FALSE(plan.header->IsPartMode());
    const auto segments = plan.header->GetSegments();
    ASSERT_EQ(segments.size(), 4u);
    // Ends are exclusive: the last segment covers bytes 750 to 999 and its end equals the total
    // size.
    EXPECT_EQ(segments[3]->GetStart(), 750);
    EXPECT_EQ(segments[3]->GetEnd(), 1000);
    // The data file has its full length before any content is downloaded, so its size says nothing
    // about progress.
    EXPECT_EQ(fs::file_size(folder_.File("setup.exe.vlsegment_0")), 1000u);
    // Each of the four segments adds a record of 24 bytes, which makes 2161 bytes in all.
    EXPECT_EQ(fs::file_size(folder_.File("setup.exe.vlsegment_0_header")), 2065u + 4 * 24);
}

// The literal flag is for a name the user gave: a server's name is decoded
// once and sanitised whatever it says.
TEST_F(FileManagerTest, ProbedNamesAreDecodedOnceAndNeverLiteral) {
    // Decoding comes before sanitising: "%2Eprofile" becomes ".profile" and then "_profile". Were
    // it the other way round, an escaped dot would slip through. Each name gives the same file
    // with the flag on as with it off.
    const struct {
        std::string disposition;
        bool literal;
        std::string file;
    } cases[] = {
        {"a?b", false, "a%3Fb"},          {"a?b", true, "a%3Fb"},
        {"%41.bin", false, "A.bin"},      {"%41.bin", true, "A.bin"},
        {"%2Eprofile", true, "_profile"}, {"a.vlsegment_0_header", true, "a_vlsegment_0_header"},
    };
    for (const auto& c : cases) {
        testsupport::Route route = testsupport::Route::Bytes("0123456789");
        route.contentDisposition = "attachment; filename=\"" + c.disposition + "\"";
        server_.AddRoute("/named", route);
        config_->SetUseFileName(c.literal);

        // A manager and a folder for each case, so two cases that end in the same file name cannot
        // meet as an earlier and a later run.
        CFileManager manager;
        std::wstring url = FromUtf8(server_.Url("/named"));
        std::wstring target;
        HeaderMap headers;
        TempDir folder;
        const auto [result, header] =
            manager.SplitFile(target, url, 0, FromUtf8(folder.Path()), headers, config_);
        EXPECT_EQ(result, code::kSuccess) << c.disposition;
        EXPECT_EQ(ToUtf8(target), folder.File(c.file)) << c.disposition;
        // The side files are named after the sanitised name too, not after what the server sent.
        EXPECT_TRUE(fs::exists(folder.File(c.file + ".vlsegment_0"))) << c.disposition;
    }
}

TEST_F(FileManagerTest, ConfiguredNameWithUnknownSizeSkipsTheProbe) {
    config_->SetFileName(L"x/y:z");
    // A size of -2 together with a name tells the planner to go ahead without asking the server;
    // the plan then reports its total as -1.
    config_->SetFileSize(-2);

    const Plan plan = Split("/files/setup.exe", 12);

    ASSERT_EQ(plan.code, code::kSuccess);
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_EQ(ToUtf8(plan.target), folder_.File("x%2Fy%3Az"));
    EXPECT_EQ(plan.header->GetTotalSize(), -1);
    const auto segments = plan.header->GetSegments();
    // An unknown size cannot be cut, so the four configured connections still give one segment,
    // with the open end -1.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]->GetEnd(), -1);
    // The suffix is the task id passed to Split(), here 12. With no known size the data file
    // starts empty.
    EXPECT_EQ(fs::file_size(folder_.File("x%2Fy%3Az.vlsegment_12")), 0u);
}

TEST_F(FileManagerTest, ConfiguredNameWithoutSizeStillProbes) {
    // The name alone is not enough to skip the probe, since the size is still needed to cut the
    // file. The configured name wins over setup.exe from the URL.
    config_->SetFileName(L"mine.bin");
    const Plan plan = Split();
    ASSERT_EQ(plan.code, code::kSuccess);
    EXPECT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(ToUtf8(plan.target), folder_.File("mine.bin"));
    EXPECT_EQ(plan.header->GetTotalSize(), 1000);
}

TEST_F(FileManagerTest, FailuresBeforeThePlanTouchNoFile) {
    const std::string missing = folder_.File("missing/");
    // A missing destination is reported and not created.
    const Plan noFolder = Split("/files/setup.exe", 0, FromUtf8(missing));
    EXPECT_EQ(noFolder.code, code::kNoDirectory);
    EXPECT_FALSE(fs::exists(missing));

    const Plan notFound = Split("/nothing");
    EXPECT_LT(notFound.code, 0);

    // Zero connections leave nothing to cut the file into, though the server answers the probe
    // well.
    config_->SetConnectionCount(0);
    const Plan noSegments = Split();
    EXPECT_EQ(noSegments.code, code::kSplitFailed);
    // Checked after the three failures together; an empty folder also means that no lock file was
    // left behind.
    EXPECT_TRUE(fs::is_empty(folder_.Path()));
}

TEST_F(FileManagerTest, ABusyServerIsProbedAgainOnlyWhenConfigured) {
    // One probe asks twice (with and without its range) before it gives up.
    testsupport::Route busy = testsupport::Route::Bytes(body_);
    // Two 503 answers use up exactly one probe, so the first plan fails and any further request
    // would succeed.
    busy.script = testsupport::StatusScript({503, 503});
    server_.AddRoute("/busy", busy);
    const Plan single = Split("/busy");
    EXPECT_EQ(single.code, code::HttpStatus(503));
    EXPECT_EQ(server_.Requests().size(), 2u);
    EXPECT_TRUE(fs::is_empty(folder_.Path()));

    server_.ClearRequests();
    // Adding the route again starts its script from the first 503, and the cleared request list
    // makes the count below start at zero.
    server_.AddRoute("/busy", busy);
    config_->SetProbeRetries(3);
    const Plan retried = Split("/busy");
    EXPECT_EQ(retried.code, code::kSuccess);
    const auto requests = server_.Requests();
    // Two refused requests of the first probe and one of the second. The third carries the range
    // again, so a retry starts the probe from its beginning; the other allowed retries are not
    // used.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].Header("Range"), "bytes=0-1");
    EXPECT_EQ(retried.header->GetTotalSize(), static_cast<int64_t>(body_.size()));
}

TEST_F(FileManagerTest, ServerWithoutRangesGetsOneSegment) {
    testsupport::Route route = testsupport::Route::Bytes(body_);
    route.ranges = false;
    server_.AddRoute("/plain", route);
    // Eight connections are asked for, yet without ranges a segment could not start anywhere but
    // at byte 0, so a single one covers all 1000 bytes.
    config_->SetConnectionCount(8);

    const Plan plan = Split("/plain");

    ASSERT_EQ(plan.code, code::kSuccess);
    EXPECT_FALSE(plan.header->GetRangeFlag());
    ASSERT_EQ(plan.header->GetSegments().size(), 1u);
    EXPECT_EQ(plan.header->GetSegments()[0]->GetEnd(), 1000);
}

TEST_F(FileManagerTest, SecondPlanResumesTheRecordedProgress) {
    // Segment 2 starts at byte 500, so this records bytes 500 to 599 as received.
    ASSERT_NO_FATAL_FAILURE(
        PlanEarlierRun([](auto& header) { EXPECT_TRUE(header.GetSegments()[2]->Advance(100)); }));

    const Plan plan = Split();

    ASSERT_EQ(plan.code, code::kResumed);
    const auto segments = plan.header->GetSegments();
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[2]->GetReceived(), 100);
    // GetProgress() is -1 for a segment that has received nothing; later tests use this as the
    // sign of a fresh start.
    EXPECT_EQ(segments[3]->GetProgress(), -1);
}

TEST_F(FileManagerTest, ResumeRulesWhenTheServerChanged) {
    const std::string header = folder_.File("setup.exe.vlsegment_0_header");
    // Leaves an earlier plan with 10 bytes recorded in each segment. The server must offer ranges
    // at this point, or four connections would not give four segments, so the normal route is put
    // back before each later call.
    auto planWithProgress = [&](int32_t connections) {
        manager_.emplace();  // the earlier run has ended
        // Without these removals the earlier run would resume and fail its own check for a fresh
        // plan. On the first call there is nothing to remove, which fs::remove reports as false
        // and not as an error.
        fs::remove(header);
        fs::remove(folder_.File("setup.exe.vlsegment_0"));
        config_->SetConnectionCount(connections);
        PlanEarlierRun([](auto& plan) {
            for (const auto& segment : plan.GetSegments()) segment->Advance(10);
        });
    };

    // Ranges gone, one segment recorded: resumed from its first byte.
    planWithProgress(1);
    testsupport::Route plain = testsupport::Route::Bytes(body_);
    plain.ranges = false;
    server_.AddRoute("/files/setup.exe", plain);
    Plan plan = Split();
    // The code still says resumed, although the 10 recorded bytes are given up: without ranges the
    // server can send the file only from its start.
    ASSERT_EQ(plan.code, code::kResumed);
    ASSERT_EQ(plan.header->GetSegments().size(), 1u);
    EXPECT_EQ(plan.header->GetSegments()[0]->GetProgress(), -1);
    // The variable plan keeps the header alive past this point, so it is closed by hand before its
    // files are removed.
    plan.header->Close();

    // Ranges gone, several segments recorded: a fresh one-segment plan.
    server_.AddBytes("/files/setup.exe", body_);
    planWithProgress(4);
    server_.AddRoute("/files/setup.exe", plain);
    plan = Split();
    // Three of the four recorded segments start past byte 0 and could not be fetched without
    // ranges, so here the old plan itself is dropped.
    ASSERT_EQ(plan.code, code::kSuccess);
    ASSERT_EQ(plan.header->GetSegments().size(), 1u);
    EXPECT_EQ(plan.header->GetSegments()[0]->GetProgress(), -1);
    plan.header->Close();

    // The remote file changed size: its old bytes must not be resumed.
    server_.AddBytes("/files/setup.exe", body_);
    planWithProgress(4);
    server_.AddBytes("/files/setup.exe", body_ + "more");
    plan = Split();
    ASSERT_EQ(plan.code, code::kSuccess);
    // The four added bytes move the last end from 1000 to 1004, and the data file has to grow with
    // it.
    EXPECT_EQ(plan.header->GetSegments().back()->GetEnd(), 1004);
    EXPECT_EQ(plan.header->GetSegments()[0]->GetProgress(), -1);
    EXPECT_EQ(fs::file_size(folder_.File("setup.exe.vlsegment_0")), 1004u);
    // The header of the old size was replaced by one for the new plan, not merely deleted.
    EXPECT_TRUE(fs::exists(header));
}

TEST_F(FileManagerTest, StaleHeaderWithoutItsDataFileIsReplaced) {
    ASSERT_NO_FATAL_FAILURE(
        PlanEarlierRun([](auto& header) { header.GetSegments()[0]->Advance(50); }));
    // The header still claims 50 bytes that no longer exist. Resuming would leave a gap of that
    // length in the finished file.
    fs::remove(folder_.File("setup.exe.vlsegment_0"));

    const Plan plan = Split();

    ASSERT_EQ(plan.code, code::kSuccess);
    EXPECT_EQ(plan.header->GetSegments()[0]->GetProgress(), -1);
    EXPECT_EQ(fs::file_size(folder_.File("setup.exe.vlsegment_0")), 1000u);
}

// The plan of an interrupted download in folder "a", with some progress.
TEST_F(FileManagerTest, HeaderNamingAnotherDataFileIsNeverResumed) {
    const std::string a = folder_.File("a");
    const std::string b = folder_.File("b");
    fs::create_directory(a);
    ASSERT_NO_FATAL_FAILURE(
        PlanEarlierRun([](auto& header) { EXPECT_TRUE(header.GetSegments()[0]->Advance(100)); },
                       FromUtf8(a + "/")));
    // The folder is renamed, and another file appears at the old data path.
    fs::rename(a, b);
    fs::create_directory(a);
    WriteFile(a + "/setup.exe.vlsegment_0", "someone else's bytes");

    // The planner finds this header in b. If it followed the path recorded there, it would write
    // the download into the stranger's file in a.
    const Plan plan = Split("/files/setup.exe", 0, FromUtf8(b + "/"));

    ASSERT_EQ(plan.code, code::kSuccess);
    const auto segment = plan.header->GetSegments()[0];
    EXPECT_EQ(ToUtf8(segment->GetFilePath()), b + "/setup.exe.vlsegment_0");
    EXPECT_EQ(segment->GetProgress(), -1);
    EXPECT_EQ(ReadFile(a + "/setup.exe.vlsegment_0"), "someone else's bytes");
}

// A header the loader refuses would block the target for ever; the target
// lock is held, so its files are nobody else's and the plan starts afresh.
TEST_F(FileManagerTest, UnreadableHeaderIsPlannedAfresh) {
    // One fault in the version at the start of the header and one in the records. In the second,
    // the start of segment 1 changes from 250 to 7, while segment 0 still ends at 250.
    const struct {
        const char* name;
        std::size_t offset;  // of a little-endian 32-bit value to overwrite
        int32_t value;
    } cases[] = {
        {"WrongVersion", 0, 2},
        // The second record's start no longer follows the first's end.
        {"RecordsDoNotTile", downloader::CFileSegmentHeader::kRecordsOffset + 24, 7},
    };
    const std::string headerPath = folder_.File("setup.exe.vlsegment_0_header");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Progress is recorded so that a plan that resumed by mistake would show up as a segment
        // whose progress is not -1.
        ASSERT_NO_FATAL_FAILURE(PlanEarlierRun(
            [](auto& header) { EXPECT_TRUE(header.GetSegments()[1]->Advance(100)); }));
        std::string bytes = ReadFile(headerPath);
        // Writes the lowest byte first: 7 becomes the bytes 7, 0, 0, 0.
        for (int i = 0; i < 4; ++i) bytes[c.offset + i] = static_cast<char>(c.value >> (8 * i));
        WriteFile(headerPath, bytes);

        manager_.emplace();
        const Plan plan = Split();

        ASSERT_EQ(plan.code, code::kSuccess);
        const auto segments = plan.header->GetSegments();
        ASSERT_EQ(segments.size(), 4u);
        for (const auto& segment : segments) EXPECT_EQ(segment->GetProgress(), -1);
        // Ends this case's run and removes its header, so the next earlier run plans afresh. The
        // data file may stay, as without a header there is nothing to resume from.
        plan.header->Close();
        manager_.emplace();
        fs::remove(headerPath);
    }
}

TEST_F(FileManagerTest, EarlierPartFilesSwitchToPartMode) {
    const std::string target = folder_.File("setup.exe");
    const auto putPart = [this](auto... arguments) { PutPart(arguments...); };
    config_->SetConnectionCount(2);
    // Two halves of the file, the first with 3 of its 500 bytes and the second with none.
    putPart(0, 1000, 0, 500, "abc");
    putPart(1, 1000, 500, 500, "");

    Plan plan = Split();

    // Part files count as a success and not as kResumed, although the bytes they hold are kept.
    ASSERT_EQ(plan.code, code::kSuccess);
    EXPECT_TRUE(plan.header->IsPartMode());
    EXPECT_EQ(manager_->GetPartCount(), 2);
    auto segments = plan.header->GetSegments();
    ASSERT_EQ(segments.size(), 2u);
    // The order of the segments is not relied on; the part that starts at byte 0 is picked by its
    // offset.
    const auto first = segments[0]->GetTargetOffset() == 0 ? segments[0] : segments[1];
    EXPECT_EQ(first->GetReceived(), 3);
    EXPECT_TRUE(first->GetPart()->GetRangeFlag());
    EXPECT_FALSE(fs::exists(target + ".vlsegment_0_header"));

    // Parts of a file of another size are dropped and planned afresh; with
    // less data than connections there is one part.
    putPart(0, 3, 0, 2, "xy");
    putPart(1, 3, 2, 1, "");
    server_.AddBytes("/files/setup.exe", "ab");
    config_->SetConnectionCount(4);
    plan = Split();
    ASSERT_EQ(plan.code, code::kSuccess);
    EXPECT_TRUE(plan.header->IsPartMode());
    segments = plan.header->GetSegments();
    // Two bytes cannot feed four connections, so one part takes the whole file.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(ToUtf8(segments[0]->GetFilePath()), target + ".vlpart0_0");
    // The 77 characters are a part header with no data beside it: the old "xy" is gone.
    EXPECT_EQ(ReadFile(target + ".vlpart0_0"),
              "ffsst0000000000000000002os0000000000000000000clt0000000000000000002tid0000ffe");
    EXPECT_FALSE(fs::exists(target + ".vlpart1_0"));
}

// A part holding more than its piece would count bytes past its end and, in
// the merge, shift every later part.
TEST_F(FileManagerTest, PartLongerThanItsPieceIsCutToIt) {
    config_->SetConnectionCount(2);
    // 511 bytes for a piece of 500: the last 11 belong to no place in the file.
    PutPart(0, 1000, 0, 500, body_.substr(0, 500) + "extra bytes");
    PutPart(1, 1000, 500, 500, "");

    const Plan plan = Split();

    ASSERT_EQ(plan.code, code::kSuccess);
    ASSERT_TRUE(plan.header->IsPartMode());
    const auto segments = plan.header->GetSegments();
    const auto first = segments[0]->GetTargetOffset() == 0 ? segments[0] : segments[1];
    EXPECT_EQ(first->GetReceived(), 500);
    // The header's 77 bytes stay and the data is cut to 500, so the surplus is gone from the disk
    // and not just from the count.
    EXPECT_EQ(fs::file_size(ToUtf8(first->GetFilePath())), 77u + 500);
}

// A side file another user owns, or that others may write, may hold anybody's
// bytes: the plan never resumes from it but starts afresh under files of its
// own. (The tests run as root: "another user" is a chown.)
TEST_F(FileManagerTest, SideFilesNotOursAloneAreNeverResumed) {
    const uid_t us = ::geteuid();
    // Each case breaks one condition alone: a foreign owner comes with a mode that gives nobody
    // else write permission, and a writable mode comes with our own user id. Both kinds are tried
    // on the data file and the header.
    const struct {
        std::string file;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"setup.exe.vlsegment_0", 65534, 0644},         {"setup.exe.vlsegment_0", us, 0666},
        {"setup.exe.vlsegment_0_header", 65534, 0600},  {"setup.exe.vlsegment_0_header", us, 0664},
        {"setup.exe.vlsegment_0_validators", us, 0646},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.owner));
        manager_.emplace();
        // Leftovers of the previous case would turn the earlier run into a resumed one.
        for (const auto& entry : fs::directory_iterator(folder_.Path())) fs::remove(entry.path());
        ASSERT_NO_FATAL_FAILURE(PlanEarlierRun(
            [](auto& header) { EXPECT_TRUE(header.GetSegments()[2]->Advance(100)); }));
        const std::string planted = folder_.File(c.file);
        ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);

        const Plan plan = Split();

        ASSERT_EQ(plan.code, code::kSuccess);  // afresh, not resumed
        // The earlier run had recorded 100 bytes here, so 0 proves that the plan did not take them
        // over.
        EXPECT_EQ(plan.header->GetSegments()[2]->GetReceived(), 0);
        // The three side files are checked whichever one was changed, since the fresh plan must
        // own the whole set. lstat looks at the entry itself, so a symbolic link would not pass
        // for its target.
        for (const char* side : {"", "_header", "_validators"}) {
            struct stat status {};
            ASSERT_EQ(
                ::lstat(folder_.File(std::string("setup.exe.vlsegment_0") + side).c_str(), &status),
                0)
                << side;
            EXPECT_EQ(status.st_uid, us) << side;
            // 022 masks the write bits of group and others.
            EXPECT_EQ(status.st_mode & 022, 0u) << side;
        }
    }
}

// A lock file that is not ours alone is nobody's word on our download: it is
// replaced by our own, even while its owner holds it.
TEST_F(FileManagerTest, ALockFileNotOursAloneIsReplaced) {
    const std::string lock = folder_.File("setup.exe.vlsegment_0_lock");
    for (const bool foreignOwner : {true, false}) {
        manager_.emplace();
        for (const auto& entry : fs::directory_iterator(folder_.Path())) fs::remove(entry.path());
        // Lives until the end of the round, so its lock is still held while Split() runs.
        LockHoldingProcess neighbour(lock);
        ASSERT_TRUE(neighbour.Holds());
        // Until this change the file is ours and held, which the planner would answer with
        // kFileLocked. Owner and mode are spoiled in separate rounds, so each must be enough by
        // itself.
        if (foreignOwner) {
            ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
        } else {
            ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
        }

        // An flock belongs to the opened file and not to its path. Once a new file takes the path,
        // the neighbour's lock on the old one no longer stands in the way.
        EXPECT_EQ(Split().code, code::kSuccess) << foreignOwner;
        struct stat status {};
        ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_EQ(status.st_mode & 022, 0u);
    }
}

TEST_F(FileManagerTest, TargetLockedByAnotherProcessIsRefusedBeforeAnyPlanFile) {
    {
        // No plan exists yet, so no writer holds any file: only the target
        // lock can refuse.
        LockHoldingProcess other(folder_.File("setup.exe.vlsegment_0_lock"));
        ASSERT_TRUE(other.Holds());
        // The lock is tried before the data file and the header are made, so a refused run leaves
        // neither behind.
        EXPECT_EQ(Split().code, code::kFileLocked);
        EXPECT_FALSE(fs::exists(folder_.File("setup.exe.vlsegment_0")));
        EXPECT_FALSE(fs::exists(folder_.File("setup.exe.vlsegment_0_header")));
    }
    // Leaving the block has ended the other process and with it the lock. A lock file that nobody
    // holds does not block the next plan.
    manager_.emplace();
    EXPECT_EQ(Split().code, code::kSuccess);
}

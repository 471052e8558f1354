// Files that are already there and stay as they are: --skip-existing, -N
// when the server's file is not newer, --continue on a complete file, and a
// rerun of an interrupted list past the files it saved.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "OutputText.h"
#include "tests/get/FolderEntries.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/SegmentRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

using gettest::ChildProcess;
using gettest::FolderEntries;
using gettest::LastLine;
using gettest::Lines;
using gettest::RunToEnd;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

// These tests start the program as a process of its own, because one of them ends it with a signal
// and checks the exit code that follows.
const std::string kProgram = TESSARY_GET_PATH;

// Looks only at how a line begins. "kept ...: saved earlier from this address" contains the word
// too, but reports a file that was left alone.
bool HasSavedLine(const std::string& errors) {
    for (const auto& line : Lines(errors))
        if (line.rfind("saved ", 0) == 0) return true;
    return false;
}

/// A route serving `body` as version `etag`, with a date that keeps -N quiet.
testsupport::Route Version(const std::string& body, const std::string& etag) {
    testsupport::Route route = testsupport::Route::Bytes(body);
    // This date is 1445412480 in Unix seconds. The tests put local files on either side of it:
    // 1400000000 is older than the server's file, 1600000000 is newer.
    route.headers = {{"ETag", etag}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
    return route;
}

// The runs get logs_ as a separate folder, so whatever they write there cannot turn up in the
// exact FolderEntries lists taken of folder_.
class KeptFilesTest : public ::testing::Test {
protected:
    testsupport::TestHttpServer server_;
    testsupport::TempDir folder_;
    testsupport::TempDir logs_;
};

}  // namespace

TEST_F(KeptFilesTest, AKeptFileIsReportedWithItsSizeAndNeverAsSaved) {
    const std::string body = PatternBytes(300000, 41);
    server_.AddRoute("/k.bin", Version(body, "\"v1\""));
    const std::string local = folder_.File("k.bin");
    // Content and size both differ from the server's 300000 bytes, so a report of 123456 can only
    // come from the local file.
    const std::string mine = PatternBytes(123456, 42);
    testsupport::WriteFile(local, mine);
    const timespec newer[2] = {{1600000000, 0}, {1600000000, 0}};  // after Last-Modified
    // The time is set after the write, which would otherwise replace it with the current time. The
    // array holds the access time first and the modification time second.
    ASSERT_EQ(utimensat(AT_FDCWD, local.c_str(), newer, 0), 0);

    struct Case {
        std::string option;
        std::string note;
    };
    // Both options run against the same local file. That works because a kept file is not changed,
    // which the hash after the loop confirms for all four runs.
    for (const Case& c :
         {Case{"--skip-existing", "kept " + local + ": it exists (--skip-existing)"},
          Case{"-N", "not newer; kept " + local}}) {
        SCOPED_TRACE(c.option);
        const auto plain = RunToEnd(
            kProgram, {c.option, "-d", folder_.Path(), server_.Url("/k.bin")}, logs_.Path());
        EXPECT_EQ(plain.end.code, 0) << plain.errors;
        // The path goes to standard output although nothing was fetched, so a caller reading it
        // gets the file's place either way.
        EXPECT_EQ(plain.output, local + "\n");
        EXPECT_EQ(Lines(plain.errors), std::vector<std::string>{c.note});

        const auto json =
            RunToEnd(kProgram, {"--json", c.option, "-d", folder_.Path(), server_.Url("/k.bin")},
                     logs_.Path());
        EXPECT_EQ(json.end.code, 0) << json.errors;
        EXPECT_FALSE(HasSavedLine(json.errors)) << json.errors;
        Poco::JSON::Parser parser;
        // parse throws when the output is not valid JSON, and extract throws when it is not an
        // object, so either fails the test here.
        const auto record = parser.parse(json.output).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(record->getValue<std::string>("path"), local);
        EXPECT_EQ(record->getValue<int64_t>("size"), 123456);
        EXPECT_TRUE(record->getValue<bool>("kept"));
        EXPECT_EQ(record->getValue<int>("result"), 0);
    }
    EXPECT_EQ(Sha256File(local), Sha256Hex(mine));
    // One entry means that no numbered copy and no partial file was made beside the kept one.
    EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"k.bin"});
}

// Two addresses of one name and size: the file the first saved is not the
// second's, so --continue with the second never calls it complete.
TEST_F(KeptFilesTest, ContinueNeverTakesAFileSavedFromAnotherAddress) {
    // Equal sizes with different contents: a check by size alone would take the first file for a
    // complete copy of the second.
    const std::string first = PatternBytes(300000, 45);
    const std::string second = PatternBytes(300000, 46);
    server_.AddRoute("/a/f.bin", Version(first, "\"a\""));
    server_.AddRoute("/b/f.bin", Version(second, "\"b\""));
    const auto saved =
        RunToEnd(kProgram, {"-q", "-d", folder_.Path(), server_.Url("/a/f.bin")}, logs_.Path());
    ASSERT_EQ(saved.end.code, 0) << saved.errors;

    const auto resumed = RunToEnd(
        kProgram, {"--continue", "-d", folder_.Path(), server_.Url("/b/f.bin")}, logs_.Path());
    EXPECT_EQ(resumed.end.code, 0) << resumed.errors;
    EXPECT_NE(resumed.errors.find("not continuing f.bin: it was saved from another address"),
              std::string::npos)
        << resumed.errors;
    EXPECT_EQ(Sha256File(folder_.File("f.bin")), Sha256Hex(first));
    // The new path is read from the output instead of being spelled out, so the test does not
    // depend on how the second file is numbered.
    EXPECT_EQ(Sha256File(LastLine(resumed.output)), Sha256Hex(second));
}

TEST_F(KeptFilesTest, ContinueOnACompleteFileDoesNothingUnlessTheServersVersionDiffers) {
    const std::string body = PatternBytes(300000, 43);
    server_.AddRoute("/f.bin", Version(body, "\"v1\""));
    // Repeats one command against whatever /f.bin currently serves; `more` goes in before the
    // address.
    const auto resume = [&](std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"--continue", "-d", folder_.Path()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back(server_.Url("/f.bin"));
        return RunToEnd(kProgram, arguments, logs_.Path());
    };

    // Another program's complete file: its size is the server's.
    testsupport::WriteFile(folder_.File("f.bin"), body);
    // The second round shows that the first left nothing behind that changes the outcome. The
    // requests are cleared each time, so the count of one belongs to a single run.
    for (int run = 0; run < 2; ++run) {
        server_.ClearRequests();
        const auto complete = resume();
        EXPECT_EQ(complete.end.code, 0) << complete.errors;
        EXPECT_EQ(complete.output, folder_.File("f.bin") + "\n");
        EXPECT_EQ(Lines(complete.errors),
                  std::vector<std::string>{"f.bin is already complete; nothing to do"});
        EXPECT_EQ(server_.RequestsFor("/f.bin").size(), 1u);  // the look at its size only
        EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"f.bin"});
    }

    // -N: a server's file newer than the local one is fetched, whatever its size.
    const std::string newer = PatternBytes(300000, 44);
    server_.AddRoute("/f.bin", Version(newer, "\"v2\""));
    const timespec older[2] = {{1400000000, 0}, {1400000000, 0}};
    // The local file must look older than Last-Modified for -N to fetch. Its size still equals the
    // server's, so --continue alone would have called it complete.
    ASSERT_EQ(utimensat(AT_FDCWD, folder_.File("f.bin").c_str(), older, 0), 0);
    const auto timestamped = resume({"-N"});
    EXPECT_EQ(timestamped.end.code, 0) << timestamped.errors;
    EXPECT_EQ(Sha256File(folder_.File("f.bin")), Sha256Hex(newer));
    // The newer version replaced f.bin under its own name, unlike the changed version below, which
    // is fetched without -N.
    EXPECT_EQ(FolderEntries(folder_.Path()), std::vector<std::string>{"f.bin"});

    // The file this program just saved names version "v2": a third version of
    // the same size is not taken as complete, and comes under a numbered name.
    const std::string third = PatternBytes(300000, 45);
    server_.AddRoute("/f.bin", Version(third, "\"v3\""));
    const auto changed = resume();
    EXPECT_EQ(changed.end.code, 0) << changed.errors;
    // Only the first line is compared, because a run that downloads reports more after it.
    EXPECT_EQ(Lines(changed.errors).front(),
              "not continuing f.bin: the file on the server has changed since it was saved");
    EXPECT_EQ(changed.output, folder_.File("f (1).bin") + "\n");
    EXPECT_EQ(Sha256File(folder_.File("f.bin")), Sha256Hex(newer));
    EXPECT_EQ(Sha256File(folder_.File("f (1).bin")), Sha256Hex(third));
}

TEST_F(KeptFilesTest, TheSameCommandGoesOnPastTheFilesItSaved) {
    // Setting an attribute on the folder finds out whether the file system supports them. Without
    // them the rerun could not recognise first.bin as its own earlier download.
    if (setxattr(folder_.Path().c_str(), "user.tessary.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user attributes";
    const std::string first = PatternBytes(200000, 46), big = PatternBytes(1200000, 47);
    server_.AddRoute("/first.bin", Version(first, "\"f1\""));
    testsupport::Route slow = Version(big, "\"b1\"");
    // Slowed so that the signal arrives while big.bin is still coming. first.bin has no limit and
    // stands before it in the list.
    slow.rateLimit = 100000;
    server_.AddRoute("/big.bin", slow);
    testsupport::WriteFile(folder_.File("list.txt"),
                           server_.Url("/first.bin") + "\n" + server_.Url("/big.bin") + "\n");
    // The downloads go to a folder of their own, so list.txt is not among the entries checked
    // later. All four runs use this same vector.
    const std::vector<std::string> command = {"-d", folder_.File("got"), "-i",
                                              folder_.File("list.txt")};

    ChildProcess child(kProgram, command, logs_.Path());
    const std::string bigTarget = folder_.File("got/big.bin");
    for (;;) {
        // The records are empty until the download has written its header file, so an empty result
        // just means waiting another 20 ms.
        const auto records = testsupport::ReadSegmentRecords(testsupport::HeaderFileOf(bigTarget));
        // Enough must be on record for the rerun to have something to go on from.
        if (!records.empty() && records[0].Recorded() > 8192) break;
        // If the download ends before the signal, the test stops here with the program's errors
        // instead of waiting for a record that will not come.
        ASSERT_FALSE(child.HasEnded()) << child.Errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.Signal(SIGTERM);
    // 143 is 128 plus 15, the number of SIGTERM: the usual exit code for a program ended by that
    // signal.
    ASSERT_EQ(child.Wait().code, 143);

    // The same command: first.bin stays, big.bin goes on where it stopped.
    server_.AddRoute("/big.bin", Version(big, "\"b1\""));
    // Drops the requests of the interrupted run, so that those for first.bin below are the rerun's
    // alone.
    server_.ClearRequests();
    const auto rerun = RunToEnd(kProgram, command, logs_.Path());
    EXPECT_EQ(rerun.end.code, 0) << rerun.errors;
    EXPECT_EQ(Lines(rerun.errors).front(),
              "kept " + folder_.File("got/first.bin") +
                  ": saved earlier from this address, and unchanged on the server");
    // Kept and fetched files are both printed, in the order of the list.
    EXPECT_EQ(Lines(rerun.output), (std::vector<std::string>{folder_.File("got/first.bin"),
                                                             folder_.File("got/big.bin")}));
    const auto asked = server_.RequestsFor("/first.bin");
    ASSERT_EQ(asked.size(), 1u);
    // Bytes 0 to 1 are two bytes: the answer's headers are enough to compare versions, without
    // fetching all 200000 again.
    EXPECT_EQ(asked[0].Header("Range"), "bytes=0-1");
    EXPECT_EQ(FolderEntries(folder_.File("got")),
              (std::vector<std::string>{"big.bin", "first.bin"}));
    EXPECT_EQ(Sha256File(folder_.File("got/first.bin")), Sha256Hex(first));
    EXPECT_EQ(Sha256File(bigTarget), Sha256Hex(big));

    // A file changed on the server, or here, is fetched again under a numbered name.
    const std::string second = PatternBytes(200000, 48);
    server_.AddRoute("/first.bin", Version(second, "\"f2\""));
    const auto changedThere = RunToEnd(kProgram, command, logs_.Path());
    EXPECT_EQ(changedThere.end.code, 0) << changedThere.errors;
    EXPECT_EQ(Sha256File(folder_.File("got/first (1).bin")), Sha256Hex(second));
    // The earlier download stays as it was; the new version is added beside it.
    EXPECT_EQ(Sha256File(folder_.File("got/first.bin")), Sha256Hex(first));
    const timespec touched[2] = {{1500000000, 0}, {1500000000, 0}};
    // Only the times change, not the content, so a differing modification time is enough for the
    // file to count as changed here.
    ASSERT_EQ(utimensat(AT_FDCWD, bigTarget.c_str(), touched, 0), 0);
    const auto changedHere = RunToEnd(kProgram, command, logs_.Path());
    EXPECT_EQ(changedHere.end.code, 0) << changedHere.errors;
    // The server still has the same big.bin, so the numbered copy has the same hash as the
    // original.
    EXPECT_EQ(Sha256File(folder_.File("got/big (1).bin")), Sha256Hex(big));
}

TEST_F(KeptFilesTest, AFileWhoseRecordCannotBeKeptIsSavedQuietly) {
    // No file system holds an attribute this long: the record fails.
    const std::string body = PatternBytes(40000, 49);
    testsupport::Route route = Version(body, "\"l1\"");
    server_.AddRoute("/long.bin", route);
    // Linux limits an attribute's value to 65536 bytes, and the query alone is 70000. It is not
    // part of the file's name, which stays long.bin.
    const std::string address = server_.Url("/long.bin") + "?" + std::string(70000, 'q');
    const auto first = RunToEnd(kProgram, {"-d", folder_.Path(), address}, logs_.Path());
    EXPECT_EQ(first.end.code, 0) << first.errors;
    EXPECT_EQ(Lines(first.errors).size(), 1u) << first.errors;  // the saved line only
    EXPECT_TRUE(HasSavedLine(first.errors));
    const auto again = RunToEnd(kProgram, {"-d", folder_.Path(), address}, logs_.Path());
    EXPECT_EQ(again.end.code, 0) << again.errors;
    // With no record, the second run cannot tell that long.bin came from this address, so it
    // downloads again under a numbered name instead of keeping the file.
    EXPECT_EQ(again.output, folder_.File("long (1).bin") + "\n");
}

/*
 * Drives the setup-program launcher from end to end: signed shell scripts are downloaded from a
 * local HTTP server, and the finished tasks go to CPackageInstaller. Results are judged from
 * outside, by the record file the scripts append to, the files left in the download folder, the
 * log and the number of listener calls. A test calls Fetch first, because it also stores the
 * signature that Launch then passes on, and calls Log only after its last launch, because Log
 * closes the log. Two small tests at the top check the building of command-line arguments alone,
 * without the fixture.
 */
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "common/Log.h"
#include "shell/DiagnosticLog.h"
#include "shell/PackageInstallListener.h"
#include "shell/PackageInstaller.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TmpfsFolder.h"

namespace {

using tessary::CPackageInstaller;

TEST(LauncherArgumentsTest, EmptyValuesLeaveTheirSwitchOut) {
    using List = std::vector<std::string>;
    // An empty value drops its switch as well, whereas "0" counts as a value and keeps /AID. The
    // order is fixed: /SUBAID, /AID, /D1.
    EXPECT_EQ(CPackageInstaller::Arguments("", "0", "5234"), (List{"/AID", "0", "/D1", "5234"}));
    EXPECT_EQ(CPackageInstaller::Arguments("", "0", ""), (List{"/AID", "0"}));
    EXPECT_EQ(CPackageInstaller::Arguments("77", "0", "1"),
              (List{"/SUBAID", "77", "/AID", "0", "/D1", "1"}));
    EXPECT_EQ(CPackageInstaller::Arguments("", "", ""), List{});
}

TEST(LauncherArgumentsTest, IdentificationValuesFitTheirTwentyByteField) {
    EXPECT_EQ(CPackageInstaller::IdentificationValue("0"), "0");
    // The letters a to s are 19 characters, which leaves one of the twenty bytes for a terminating
    // NUL.
    EXPECT_EQ(CPackageInstaller::IdentificationValue("abcdefghijklmnopqrstuvwxyz"),
              "abcdefghijklmnopqrs");
    // The explicit length 5 carries the NUL and "cd" into the string; without it the literal would
    // already end at "ab" and the cut would go untested.
    EXPECT_EQ(CPackageInstaller::IdentificationValue(std::string("ab\0cd", 5)), "ab");
}

class FinishedRecorder : public tessary::IPackageInstallListener, public shelltest::CallCounter {
public:
    void OnInstallFinished() override { Count(); }
};

/// Serves signed setup scripts, downloads them with the engine and hands
/// the finished tasks to a launcher; the launcher's log goes to a file.
class PackageInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log must be pointed at this test's own folder before it is opened.
        tessary::SetUpLog(common::FromUtf8(logFolder_.Path()));
        tessary::OpenLog();
    }
    // Undoes the levels and channels that single tests set on the process-wide root logger, so
    // they don't leak into the next test.
    void TearDown() override { shelltest::ResetRootLogger(); }

    /// Serves `script` (its signature noted unless `sign` is false) and downloads it into
    /// `folder` (the test's download folder when empty).
    shelltest::FinishedDownload Fetch(const std::string& name, const std::string& script,
                                      int64_t taskId, bool sign = true,
                                      const std::string& folder = {}) {
        server_.AddBytes("/" + name, script);
        // Signatures are found by task id, so tasks launched together need different ids. With
        // `sign` false the map simply has no entry for the task.
        if (sign) signatures_[taskId] = signer_.Sign(script);
        auto download = shelltest::Download(server_.Url("/" + name),
                                            folder.empty() ? downloads_.Path() : folder, taskId);
        // An ASSERT can't be used in a function that returns a value, so each caller asserts on
        // the task itself before launching it. The caller also keeps the whole result, since the
        // listener in it must outlive the task.
        EXPECT_TRUE(download.task) << name;
        return download;
    }

    /// Runs the launcher over `tasks` with elapsed text 42 to its end; the
    /// calls it makes to its listener are added to finished_.
    int Launch(const CPackageInstaller::TaskList& tasks) {
        // A fresh recorder for each launch: WaitForCall is satisfied by any earlier call, so
        // waiting on finished_ would return at once in a second launch. It is declared outside the
        // launcher's block because the launcher is given its address.
        FinishedRecorder finished;
        int runs;
        {
            CPackageInstaller launcher(tasks, tessary::SetupSignature(signer_.PublicKey()),
                                       signatures_);
            launcher.SetListener(&finished);
            launcher.SetElapsedText("42");
            launcher.Start();
            // The run count is read only after the finishing call, when the launcher has gone
            // through its tasks. The wait gives up after a minute, so a launcher that never
            // reports fails the test here.
            EXPECT_TRUE(finished.WaitForCall());
            runs = launcher.GetRunCount();
        }
        // Copied after the launcher is destroyed, so a surplus call made as late as its
        // destruction would still show in the count.
        for (int call = 0; call < finished.Calls(); ++call) finished_.Count();
        return runs;
    }

    std::string Log() {
        // The log is closed before its file is read. A file that was never created reads as empty
        // text, so a check that something is absent needs another that something is present beside
        // it.
        tessary::CloseLog();
        return shelltest::ReadIfThere(logFolder_.File("Tessary.log"));
    }

    const shelltest::SigningKey signer_;
    // Both settings are unset for the test, whatever the environment holds, so the expected
    // arguments are plain "/AID 0" without /SUBAID.
    shelltest::ScopedSetting aid_{"TESSARY_AID", nullptr};
    shelltest::ScopedSetting subAid_{"TESSARY_SUBAID", nullptr};
    testsupport::TestHttpServer server_;
    testsupport::TempDir downloads_;
    testsupport::TempDir logFolder_;
    testsupport::TempDir output_;
    // Built from output_, so it must stay declared after it. The record lies outside the download
    // folder, away from the files the launcher deletes.
    const std::string record_ = output_.File("record.txt");
    FinishedRecorder finished_;
    tessary::Signatures signatures_;
};

TEST_F(PackageInstallerTest, RunsTwoProgramsOneAfterTheOtherAndDeletesThem) {
    // Each launch is recorded when the log is asked for more than warnings.
    Poco::Logger::root().setLevel("information");
    const std::string first = downloads_.File("first.sh");
    // The second program notes whether the first one's file was still there.
    auto one = Fetch("first.sh", shelltest::SetupScript("first", record_), 0);
    auto two = Fetch("second.sh",
                     shelltest::SetupScript(
                         "second", record_,
                         "[ -e '" + first + "' ] && echo 'first still there' >> '" + record_ + "'"),
                     1);
    ASSERT_TRUE(one.task && two.task);

    EXPECT_EQ(Launch({one.task, two.task}), 2);
    // The exact text also proves that first.sh was deleted before the second program started, or a
    // line "first still there" would follow. With the file gone, the second script's last command
    // fails and the script exits with 1, yet it counts as run and logs no warning.
    EXPECT_EQ(testsupport::ReadFile(record_), "first /AID 0 /D1 42\nsecond /AID 0 /D1 42\n");
    EXPECT_FALSE(shelltest::Exists(first));
    EXPECT_FALSE(shelltest::Exists(downloads_.File("second.sh")));
    EXPECT_EQ(finished_.Calls(), 1);
    // No warning or error; each launch is recorded.
    const std::string log = Log();
    EXPECT_EQ(log.find("[Warning]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Error]"), std::string::npos) << log;
    // Shows that the log was really written; the two checks above would pass on an empty one too.
    EXPECT_NE(log.find("[Information]["), std::string::npos) << log;
    EXPECT_NE(log.find("Starting setup program " + first), std::string::npos) << log;
}

TEST_F(PackageInstallerTest, ProgramsRunAsTheirOwnerOnlyWithTheSubAidFirst) {
    // Overrides the fixture's unset value for this test and puts that back at its end.
    shelltest::ScopedSetting subAid("TESSARY_SUBAID", "77");
    auto one = Fetch("setup.sh",
                     shelltest::SetupScript(
                         "setup", record_,
                         "stat -c %a '" + downloads_.File("setup.sh") + "' >> '" + record_ + "'"),
                     0);
    ASSERT_TRUE(one.task);
    EXPECT_EQ(Launch({one.task}), 1);
    // The script prints its own file mode while it runs: 700 gives the owner all rights and
    // everyone else none.
    EXPECT_EQ(testsupport::ReadFile(record_), "setup /SUBAID 77 /AID 0 /D1 42\n700\n");
}

TEST_F(PackageInstallerTest, AnUnsignedProgramIsDeletedUnrunAndStopsTheRest) {
    auto unsigned_ = Fetch("unsigned.sh", shelltest::SetupScript("unsigned", record_), 0, false);
    auto later = Fetch("later.sh", shelltest::SetupScript("later", record_), 1);
    ASSERT_TRUE(unsigned_.task && later.task);

    // The second program is properly signed, so a count of 0 shows that the missing signature of
    // the first ended the whole run.
    EXPECT_EQ(Launch({unsigned_.task, later.task}), 0);
    EXPECT_FALSE(shelltest::Exists(record_));
    EXPECT_FALSE(shelltest::Exists(downloads_.File("unsigned.sh")));
    EXPECT_EQ(finished_.Calls(), 1);
    EXPECT_NE(Log().find("[Error]"), std::string::npos);
    EXPECT_NE(Log().find("Setup program not run, no signature: " + downloads_.File("unsigned.sh")),
              std::string::npos);
}

TEST_F(PackageInstallerTest, AProgramThatIsGoneBeforeItsTurnIsNotRun) {
    auto gone = Fetch("gone.sh", shelltest::SetupScript("gone", record_), 0);
    ASSERT_TRUE(gone.task);
    ::unlink(downloads_.File("gone.sh").c_str());

    // The task and its signature are still in place; only the file is missing, so the launcher has
    // to notice at reading time.
    EXPECT_EQ(Launch({gone.task}), 0);
    EXPECT_FALSE(shelltest::Exists(record_));
    EXPECT_NE(Log().find("cannot read the downloaded file"), std::string::npos);
}

TEST_F(PackageInstallerTest, AProgramThatCannotBeExecutedIsNotRunNorCounted) {
    // On a noexec mount the script can be read, so it passes the signature check, but starting it
    // fails with "Permission denied" even for root.
    testsupport::TmpfsFolder noexec(1024 * 1024, MS_NOEXEC);
    if (!noexec.Mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    auto blocked = Fetch("blocked.sh", shelltest::SetupScript("blocked", record_), 0, true,
                         noexec.Folder().Path());
    ASSERT_TRUE(blocked.task);

    EXPECT_EQ(Launch({blocked.task}), 0);
    EXPECT_FALSE(shelltest::Exists(record_));
    // A program that could not be started is still deleted.
    EXPECT_FALSE(shelltest::Exists(noexec.Folder().File("blocked.sh")));
    EXPECT_NE(Log().find("Setup program cannot be run, Permission denied: " +
                         noexec.Folder().File("blocked.sh")),
              std::string::npos);
}

TEST_F(PackageInstallerTest, AFailedDeleteIsLoggedAndTheLauncherGoesOn) {
    // The program removes its own file, so the launcher's delete fails.
    auto self = Fetch(
        "self.sh",
        shelltest::SetupScript("self", record_, "rm -f '" + downloads_.File("self.sh") + "'"), 0);
    auto next = Fetch("next.sh", shelltest::SetupScript("next", record_), 1);
    ASSERT_TRUE(self.task && next.task);

    // Unlike a missing signature, a failed delete doesn't stop the run, and the program still
    // counts.
    EXPECT_EQ(Launch({self.task, next.task}), 2);
    EXPECT_EQ(testsupport::ReadFile(record_), "self /AID 0 /D1 42\nnext /AID 0 /D1 42\n");
    const std::string log = Log();
    EXPECT_NE(log.find(": Fail to delete" + downloads_.File("self.sh")), std::string::npos) << log;
    EXPECT_NE(log.find("[Error]"), std::string::npos);
}

/// A log channel that, when the launcher logs the start of a setup program,
/// renames `replacement` over `program`: a swap of the file's name in the
/// moment between its check and its start.
class SwapAtStart : public Poco::Channel {
public:
    SwapAtStart(std::string replacement, std::string program)
        : replacement_(std::move(replacement)), program_(std::move(program)) {}
    void log(const Poco::Message& message) override {
        // A logger calls its channel directly, so the rename is complete before the launcher gets
        // past its own log call.
        if (message.getText().starts_with("Starting setup program "))
            swapped_ = ::rename(replacement_.c_str(), program_.c_str()) == 0;
    }
    bool Swapped() const { return swapped_; }

private:
    const std::string replacement_;
    const std::string program_;
    // Atomic because the log call may come from another thread than the test's, which reads the
    // result.
    std::atomic<bool> swapped_{false};
};

TEST_F(PackageInstallerTest, AFileSwappedAfterItsCheckDoesNotRunTheSwappedBytes) {
    auto genuine = Fetch("setup.sh", shelltest::SetupScript("genuine", record_), 0);
    ASSERT_TRUE(genuine.task);
    // In the same folder as setup.sh, so the rename stays within one file system and replaces the
    // file in a single step.
    const std::string swapped = downloads_.File("swapped.sh");
    testsupport::WriteFile(swapped, shelltest::SetupScript("swapped", record_));
    ::chmod(swapped.c_str(), 0700);
    Poco::AutoPtr<SwapAtStart> swap(new SwapAtStart(swapped, downloads_.File("setup.sh")));
    Poco::Logger::root().setChannel(swap);
    // The start message is of information level. At the default "warning" it would never reach the
    // channel and no swap would happen.
    Poco::Logger::root().setLevel("information");

    EXPECT_EQ(Launch({genuine.task}), 1);
    // Without this check the test would also pass if the swap had never taken place.
    EXPECT_TRUE(swap->Swapped());
    // By the time of the start the name led to the other script, so this record shows that the
    // launcher runs the bytes it checked, not whatever the name leads to.
    EXPECT_EQ(testsupport::ReadFile(record_), "genuine /AID 0 /D1 42\n");
}

TEST_F(PackageInstallerTest, AFileOthersCouldHaveChangedIsNotRun) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::string reason;
    };
    const testsupport::TempDir elsewhere;
    // Each change is made between download and launch and leaves the signed bytes as they were, so
    // only the kind of file, its owner or its mode can be the reason for refusal. Giving a file to
    // another user takes root rights.
    const std::vector<Case> cases = {
        {"a link to a signed copy",
         [&](const std::string& path) {
             // The link leads to a genuine, signed copy and is refused all the same. The expected
             // text is that of ELOOP, which open() with O_NOFOLLOW reports for a single link too.
             std::filesystem::copy_file(path, elsewhere.File("copy.sh"));
             std::filesystem::remove(path);
             std::filesystem::create_symlink(elsewhere.File("copy.sh"), path);
         },
         "cannot read the downloaded file: Too many levels of symbolic links"},
        {"another user's", [](const std::string& path) { ::chown(path.c_str(), 65534, 65534); },
         "the downloaded file belongs to another user"},
        {"writable by others", [](const std::string& path) { ::chmod(path.c_str(), 0666); },
         "the downloaded file can be written by other users"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "case" + std::to_string(i) + ".sh";
        // Task id 0 is used again, so each signature replaces the last, while the file names
        // differ to keep the log lines apart.
        auto download = Fetch(name, shelltest::SetupScript("run", record_), 0);
        ASSERT_TRUE(download.task) << cases[i].what;
        cases[i].change(downloads_.File(name));
        EXPECT_EQ(Launch({download.task}), 0) << cases[i].what;
        EXPECT_FALSE(shelltest::Exists(record_)) << cases[i].what;
    }
    // Read once after the loop, because reading closes the log that later cases still write to.
    // The third case, for example, must have left "Setup program not run, the downloaded file can
    // be written by other users: " and the path of case2.sh.
    const std::string log = Log();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NE(log.find("Setup program not run, " + cases[i].reason + ": " +
                           downloads_.File("case" + std::to_string(i) + ".sh")),
                  std::string::npos)
            << cases[i].what << "\n"
            << log;
    }
}

TEST_F(PackageInstallerTest, DestroyedBeforeItsStartItRunsNothing) {
    auto one = Fetch("setup.sh", shelltest::SetupScript("setup", record_), 0);
    ASSERT_TRUE(one.task);
    {
        // Built by hand because Launch would start it and wait for a call that must not come here.
        CPackageInstaller launcher({one.task}, tessary::SetupSignature(signer_.PublicKey()),
                                   signatures_);
        launcher.SetListener(&finished_);
    }
    EXPECT_EQ(finished_.Calls(), 0);
    EXPECT_FALSE(shelltest::Exists(record_));
}

}  // namespace

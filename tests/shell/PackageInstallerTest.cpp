#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_EQ(CPackageInstaller::Arguments("", "0", "5234"), (List{"/AID", "0", "/D1", "5234"}));
    EXPECT_EQ(CPackageInstaller::Arguments("", "0", ""), (List{"/AID", "0"}));
    EXPECT_EQ(CPackageInstaller::Arguments("77", "0", "1"),
              (List{"/SUBAID", "77", "/AID", "0", "/D1", "1"}));
    EXPECT_EQ(CPackageInstaller::Arguments("", "", ""), List{});
}

TEST(LauncherArgumentsTest, IdentificationValuesFitTheirTwentyByteField) {
    EXPECT_EQ(CPackageInstaller::IdentificationValue("0"), "0");
    EXPECT_EQ(CPackageInstaller::IdentificationValue("abcdefghijklmnopqrstuvwxyz"),
              "abcdefghijklmnopqrs");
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
        tessary::SetUpLog(common::FromUtf8(logFolder_.Path()));
        tessary::OpenLog();
    }
    void TearDown() override { shelltest::ResetRootLogger(); }

    /// Serves `script` (signed unless `sign` is false) and downloads it into
    /// `folder` (the test's download folder when empty).
    shelltest::FinishedDownload Fetch(const std::string& name, const std::string& script,
                                      int64_t taskId, bool sign = true,
                                      const std::string& folder = {}) {
        server_.AddBytes("/" + name, script);
        if (sign) server_.AddBytes("/" + name + ".sig", signer_.Sign(script));
        auto download = shelltest::Download(server_.Url("/" + name),
                                            folder.empty() ? downloads_.Path() : folder, taskId);
        EXPECT_TRUE(download.task) << name;
        return download;
    }

    /// Runs the launcher over `tasks` with elapsed text 42 to its end.
    int Launch(const CPackageInstaller::TaskList& tasks) {
        CPackageInstaller launcher(tasks, tessary::SetupSignature(signer_.PublicKey()));
        launcher.SetListener(&finished_);
        launcher.SetElapsedText("42");
        launcher.Start();
        EXPECT_TRUE(finished_.WaitForCall());
        return launcher.GetRunCount();
    }

    std::string Log() {
        tessary::CloseLog();
        return shelltest::ReadIfThere(logFolder_.File("Tessary.log"));
    }

    const shelltest::SigningKey signer_;
    shelltest::ScopedSetting aid_{"TESSARY_AID", nullptr};
    shelltest::ScopedSetting subAid_{"TESSARY_SUBAID", nullptr};
    testsupport::TestHttpServer server_;
    testsupport::TempDir downloads_;
    testsupport::TempDir logFolder_;
    testsupport::TempDir output_;
    const std::string record_ = output_.File("record.txt");
    FinishedRecorder finished_;
};

TEST_F(PackageInstallerTest, RunsTwoProgramsOneAfterTheOtherAndDeletesThem) {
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
    EXPECT_EQ(testsupport::ReadFile(record_), "first /AID 0 /D1 42\nsecond /AID 0 /D1 42\n");
    EXPECT_FALSE(shelltest::Exists(first));
    EXPECT_FALSE(shelltest::Exists(downloads_.File("second.sh")));
    EXPECT_EQ(finished_.Calls(), 1);
    // No warning or error; each launch is recorded.
    const std::string log = Log();
    EXPECT_EQ(log.find("[Warning]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Error]"), std::string::npos) << log;
    EXPECT_NE(log.find("[Information]["), std::string::npos) << log;
    EXPECT_NE(log.find("Starting setup program " + first), std::string::npos) << log;
}

TEST_F(PackageInstallerTest, ProgramsRunAsTheirOwnerOnlyWithTheSubAidFirst) {
    shelltest::ScopedSetting subAid("TESSARY_SUBAID", "77");
    auto one = Fetch(
        "setup.sh",
        shelltest::SetupScript("setup", record_, "stat -c %a \"$0\" >> '" + record_ + "'"), 0);
    ASSERT_TRUE(one.task);
    EXPECT_EQ(Launch({one.task}), 1);
    EXPECT_EQ(testsupport::ReadFile(record_), "setup /SUBAID 77 /AID 0 /D1 42\n700\n");
}

TEST_F(PackageInstallerTest, AnUnsignedProgramIsDeletedUnrunAndStopsTheRest) {
    auto unsigned_ = Fetch("unsigned.sh", shelltest::SetupScript("unsigned", record_), 0, false);
    auto later = Fetch("later.sh", shelltest::SetupScript("later", record_), 1);
    ASSERT_TRUE(unsigned_.task && later.task);

    EXPECT_EQ(Launch({unsigned_.task, later.task}), 0);
    EXPECT_FALSE(shelltest::Exists(record_));
    EXPECT_FALSE(shelltest::Exists(downloads_.File("unsigned.sh")));
    EXPECT_EQ(finished_.Calls(), 1);
    EXPECT_NE(Log().find("[Error]"), std::string::npos);
    EXPECT_NE(Log().find("Setup program not run, signature not available: server answered 404: " +
                         downloads_.File("unsigned.sh")),
              std::string::npos);
}

TEST_F(PackageInstallerTest, AProgramThatIsGoneBeforeItsTurnIsNotRun) {
    auto gone = Fetch("gone.sh", shelltest::SetupScript("gone", record_), 0);
    ASSERT_TRUE(gone.task);
    ::unlink(downloads_.File("gone.sh").c_str());

    EXPECT_EQ(Launch({gone.task}), 0);
    EXPECT_FALSE(shelltest::Exists(record_));
    EXPECT_NE(Log().find("cannot read the downloaded file"), std::string::npos);
}

TEST_F(PackageInstallerTest, AProgramThatCannotBeExecutedIsNotRunNorCounted) {
    testsupport::TmpfsFolder noexec(1024 * 1024, MS_NOEXEC);
    if (!noexec.Mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    auto blocked = Fetch("blocked.sh", shelltest::SetupScript("blocked", record_), 0, true,
                         noexec.Folder().Path());
    ASSERT_TRUE(blocked.task);

    EXPECT_EQ(Launch({blocked.task}), 0);
    EXPECT_FALSE(shelltest::Exists(record_));
    EXPECT_FALSE(shelltest::Exists(noexec.Folder().File("blocked.sh")));
    EXPECT_NE(Log().find("Setup program cannot be run, Permission denied: " +
                         noexec.Folder().File("blocked.sh")),
              std::string::npos);
}

TEST_F(PackageInstallerTest, AFailedDeleteIsLoggedAndTheLauncherGoesOn) {
    // The program removes its own file, so the launcher's delete fails.
    auto self = Fetch("self.sh", shelltest::SetupScript("self", record_, "rm -f \"$0\""), 0);
    auto next = Fetch("next.sh", shelltest::SetupScript("next", record_), 1);
    ASSERT_TRUE(self.task && next.task);

    EXPECT_EQ(Launch({self.task, next.task}), 2);
    EXPECT_EQ(testsupport::ReadFile(record_), "self /AID 0 /D1 42\nnext /AID 0 /D1 42\n");
    const std::string log = Log();
    EXPECT_NE(log.find(": Fail to delete" + downloads_.File("self.sh")), std::string::npos) << log;
    EXPECT_NE(log.find("[Error]"), std::string::npos);
}

TEST_F(PackageInstallerTest, DestroyedBeforeItsStartItRunsNothing) {
    auto one = Fetch("setup.sh", shelltest::SetupScript("setup", record_), 0);
    ASSERT_TRUE(one.task);
    {
        CPackageInstaller launcher({one.task}, tessary::SetupSignature(signer_.PublicKey()));
        launcher.SetListener(&finished_);
    }
    EXPECT_EQ(finished_.Calls(), 0);
    EXPECT_FALSE(shelltest::Exists(record_));
}

}  // namespace

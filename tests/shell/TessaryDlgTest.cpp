#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "CompiledSettings.h"
#include "downloader/task/DownloadTask.h"
#include "platform/dialog/ScriptedDialogHost.h"
#include "shell/PackageInstaller.h"
#include "shell/TessaryDlg.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace {

using tessary::CTessaryDlg;
using Calls = std::vector<std::string>;

constexpr const char* kPackagePath = "/download/vlm/VarloManagerSetupFile.exe";

/// A clock that gives the listed times (microseconds), one per reading.
CTessaryDlg::Clock ListedClock(std::vector<int64_t> times) {
    auto next = std::make_shared<std::atomic<size_t>>(0);
    return [times = std::move(times), next] {
        const size_t index = (*next)++;
        return times[std::min(index, times.size() - 1)];
    };
}

std::vector<std::string> WarningLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("[Warning]");
        if (at != std::string::npos) lines.push_back(line.substr(line.find(']', at + 9) + 1));
    }
    return lines;
}

class TessaryDlgTest : public ::testing::Test {
protected:
    void TearDown() override { shelltest::ResetRootLogger(); }

    std::string Log() const { return shelltest::ReadIfThere(data_.File("Tessary.log")); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

    testsupport::TestHttpServer server_;
    testsupport::TempDir data_;
    shelltest::ScopedSetting dataDir_{"TESSARY_DATA_DIR", data_.Path()};
    shelltest::ScopedSetting host_{"TESSARY_DOWNLOAD_HOST", Host()};
    platform::ScriptedDialogHost dialogHost_;
};

TEST(ProgressPositionTest, PercentageIsTruncated) {
    EXPECT_EQ(CTessaryDlg::ProgressPosition(37.9), 37);
    EXPECT_EQ(CTessaryDlg::ProgressPosition(100.0), 100);
    EXPECT_EQ(CTessaryDlg::ProgressPosition(0.99), 0);
}

TEST_F(TessaryDlgTest, OpensWithItsTextsAndStartsTheDownloadAfterASecond) {
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    EXPECT_EQ(dialogHost_.Calls(),
              (Calls{"Range 1 100", "Position 1", "Title Varlo Manager Installer",
                     "Message Please wait while the Install Wizard downloads Varlo Manager. \n"
                     "This may take several minutes.",
                     "SetTimer 3 1000"}));
    // Timers other than the progress timer show 0.
    dialogHost_.ClearCalls();
    dialog.OnTimer(7);
    EXPECT_EQ(dialogHost_.Calls(), (Calls{"Position 0", "Percent 0%"}));
}

TEST_F(TessaryDlgTest, DownloadsRunsTheSetupProgramWithTheDownloadTimeAndCloses) {
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    testsupport::TempDir output;
    const std::string script = shelltest::SetupScript("setup", output.File("record.txt"));
    server_.AddBytes(kPackagePath, script);
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer.Sign(script));
    // Opening at 1 s, download start at 5 s, download end at 8.2345 s.
    CTessaryDlg dialog(dialogHost_, ListedClock({1000000, 5000000, 8234500}));
    dialogHost_.Open(dialog);
    dialogHost_.ClearCalls();

    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kStartTimer));
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    const Calls started = dialogHost_.Calls();
    ASSERT_GE(started.size(), 2u);
    EXPECT_EQ(started[0], "KillTimer 3");
    EXPECT_TRUE(std::find(started.begin(), started.end(), "SetTimer 1 500") != started.end());
    EXPECT_EQ(started.back(), "Post 1026");

    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kProgressTimer));
    const Calls progress = dialogHost_.Calls();
    EXPECT_EQ(Calls(progress.end() - 2, progress.end()), (Calls{"Position 100", "Percent 100%"}));

    dialogHost_.ClearCalls();
    dialogHost_.DeliverPosted();
    ASSERT_NE(dialog.GetLauncher(), nullptr);
    EXPECT_EQ(dialog.GetLauncher()->GetElapsedText(), "3234");
    // 100 % shows before the setup program starts.
    EXPECT_EQ(dialogHost_.Calls(), (Calls{"KillTimer 1", "Position 100", "Percent 100%", "Hide"}));

    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    EXPECT_TRUE(dialog.HasRunSetupProgram());
    EXPECT_EQ(testsupport::ReadFile(output.File("record.txt")), "setup /AID 0 /D1 3234\n");
    EXPECT_FALSE(shelltest::Exists(data_.File("VarloManagerSetupFile.exe")));
    // The log tells what the run did.
    const std::string log = Log();
    for (const std::string& line : std::vector<std::string>{
             "[Information]", "Download started: http://" + Host() + kPackagePath,
             "Downloaded http://" + Host() + kPackagePath,
             ": " + std::to_string(script.size()) + " bytes in 3234 ms",
             "Starting setup program " + data_.File("VarloManagerSetupFile.exe"),
             "Setup program ended with status 0"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(TessaryDlgTest, ASetupProgramThatIsNotRunSaysWhyBeforeClosing) {
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    const std::string script = "#!/bin/sh\nexit 0\n";
    server_.AddBytes(kPackagePath, script + "# tampered\n");
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer.Sign(script));
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kStartTimer));
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    dialogHost_.DeliverPosted();  // the download finished: the launcher starts
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    dialogHost_.ClearCalls();
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    EXPECT_FALSE(dialog.HasRunSetupProgram());
    const Calls calls = dialogHost_.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("Failure Setup program not run, ", 0), 0u) << calls.front();
    EXPECT_NE(Log().find(calls.front().substr(8)), std::string::npos) << Log();
}

TEST_F(TessaryDlgTest, NoPublicKeyIsSaidBeforeAnythingIsDownloaded) {
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", "");
    server_.AddBytes(kPackagePath, "#!/bin/sh\n");
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    dialogHost_.ClearCalls();
    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kStartTimer));
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    const Calls calls = dialogHost_.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].rfind("Failure No public key configured (TESSARY_SETUP_PUBLIC_KEY)", 0), 0u)
        << calls[1];
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_NE(Log().find("[Error]"), std::string::npos);
    EXPECT_NE(Log().find(calls[1].substr(8)), std::string::npos) << Log();
}

TEST_F(TessaryDlgTest, AStartFailureIsLoggedAndClosesWithoutRunningAnything) {
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    // No route: the package address answers 404.
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kStartTimer));
    EXPECT_FALSE(dialogHost_.TimerInterval(CTessaryDlg::kProgressTimer));
    // The finish message posts the close message, delivered in the same turn.
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    EXPECT_EQ(dialog.GetLauncher(), nullptr);
    EXPECT_FALSE(dialog.HasRunSetupProgram());
    const auto lines = WarningLines(Log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 6), "Name: ");
    // Named by its address: the task never had a file.
    EXPECT_EQ(lines[0], "Name: http://" + Host() + kPackagePath +
                            "?web_ver=" TESSARY_VERSION_TEXT ": Server Response: 404");
    // The window says the same as the error line of the log.
    const Calls calls = dialogHost_.Calls();
    const std::string shown = "Download of http://" + Host() + kPackagePath +
                              "?web_ver=" TESSARY_VERSION_TEXT
                              " failed: server answered HTTP 404 (error -12404)";
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Failure " + shown), calls.end())
        << ::testing::PrintToString(calls);
    EXPECT_NE(Log().find("[Error]["), std::string::npos);
    EXPECT_NE(Log().find(shown), std::string::npos) << Log();
}

TEST_F(TessaryDlgTest, EachFailureCodeHasItsLogLine) {
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    tessary::ErrorSet errors;
    for (const int32_t code : {-12404, -12500, -12403, -10609, -7}) {
        downloader::CDownloadTask::Parameters parameters;
        parameters.address = L"http://127.0.0.1:1/x";
        parameters.destination = L"/tmp/";
        errors.emplace(code, std::make_shared<downloader::CDownloadTask>(parameters));
    }
    dialog.OnDownloadFinished(errors);
    // The finish message posts the close message, delivered in the same turn.
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    // In code order; the task never started, so it is named by its address.
    EXPECT_EQ(WarningLines(Log()),
              (std::vector<std::string>{"Name: http://127.0.0.1:1/x: Server Response: 500",
                                        "Name: http://127.0.0.1:1/x: Server Response: 404",
                                        "Name: http://127.0.0.1:1/x: Reach retry limit",
                                        "Name: http://127.0.0.1:1/x: Not connect to internet"}));
}

TEST(TessaryDlgFolderTest, AFolderThatCannotBeMadeShowsAnErrorAndGoesOn) {
    testsupport::TempDir temp;
    testsupport::WriteFile(temp.File("file"), "x");
    shelltest::ScopedSetting dataDir("TESSARY_DATA_DIR", temp.File("file/sub/"));
    platform::ScriptedDialogHost host;
    {
        CTessaryDlg dialog(host);
        host.Open(dialog);
        EXPECT_EQ(host.Calls().front(), "Error Installer: Error when creating directory");
    }
    shelltest::ResetRootLogger();
}

}  // namespace

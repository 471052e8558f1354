/*
 * Drives the installer dialog with a scripted window in place of a real one and a local HTTP
 * server in place of the download host. A full run opens the dialog, fires the start timer, waits
 * for the message the download posts and delivers it, then does the same again for the end of the
 * setup program. Timers fire and posted messages arrive when a test asks for them, while the
 * download goes on in the background. The data folder, host and public key are settings that must
 * be in place before the dialog is made. Outcomes are read from the recorded window calls, the log
 * file and the requests the server saw.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "CompiledSettings.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/task/DownloadTask.h"
#include "platform/dialog/ScriptedDialogHost.h"
#include "shell/DataFolder.h"
#include "shell/FailureAdvice.h"
#include "shell/PackageInstaller.h"
#include "shell/TessaryDlg.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace {

using tessary::CTessaryDlg;
using Calls = std::vector<std::string>;

// The signature is served at this path with ".sig" added, and the last part of the path is also
// the name the download gets in the data folder.
constexpr const char* kPackagePath = "/download/vlm/VarloManagerSetupFile.exe";

/// A clock that gives the listed times (microseconds), one per reading.
CTessaryDlg::Clock ListedClock(std::vector<int64_t> times) {
    // The counter is shared so that copies of the clock go on with one sequence, and atomic so
    // that readings from different threads take different entries. Once the list is used up, the
    // last time repeats. The list must not be empty, since size() - 1 would wrap round.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    return [times = std::move(times), next] {
        const size_t index = (*next)++;
        return times[std::min(index, times.size() - 1)];
    };
}

// The text of each warning in the log, in file order, without what stands before it.
std::vector<std::string> WarningLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("[Warning]");
        // "[Warning]" has 9 characters, so the search for ']' starts behind it and finds the end
        // of the next bracketed field: "[Warning][x]Name: a" gives "Name: a". Without such a field
        // find returns npos, npos + 1 is 0, and the whole line is kept.
        if (at != std::string::npos) lines.push_back(line.substr(line.find(']', at + 9) + 1));
    }
    return lines;
}

// Gives each test its own server, data folder and scripted window, with the settings pointing at
// them. A test that needs another host or key puts its own ScopedSetting on top for its scope.
class TessaryDlgTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the logger is reset while the data folder still
    // exists.
    void TearDown() override { shelltest::ResetRootLogger(); }

    // Reads the file anew at each call, so lines written since the last call are seen.
    std::string Log() const { return shelltest::ReadIfThere(data_.File("Tessary.log")); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

    // The order of these members matters: dataDir_ and host_ are initialised from data_ and
    // server_, which must therefore be declared, and so built, before them. Destruction runs the
    // other way, so the settings go before what they name.
    testsupport::TestHttpServer server_;
    testsupport::TempDir data_;
    shelltest::ScopedSetting dataDir_{"TESSARY_DATA_DIR", data_.Path()};
    shelltest::ScopedSetting host_{"TESSARY_DOWNLOAD_HOST", Host()};
    platform::ScriptedDialogHost dialogHost_;
};

// Rounding would give 38 and 1 for the first and last values; cutting off keeps the bar from
// running ahead of the download.
TEST(ProgressPositionTest, PercentageIsTruncated) {
    EXPECT_EQ(CTessaryDlg::ProgressPosition(37.9), 37);
    EXPECT_EQ(CTessaryDlg::ProgressPosition(100.0), 100);
    EXPECT_EQ(CTessaryDlg::ProgressPosition(0.99), 0);
}

// The text grows with what is known: without a rate both rate and time left are dropped, and
// without a total the size and time left are dropped.
TEST(TransferTextTest, SizeRateAndTimeLeft) {
    constexpr int64_t kMiB = 1024 * 1024;
    struct Case {
        int64_t downloaded;
        int64_t total;
        double rate;
        std::string text;
    };
    // In the first case 20 MiB remain at 1.5 MiB/s, which is 13.33 s and shows as 0:13. In the
    // last one more has arrived than the stated total, and the time left stays at 0:00 instead of
    // going negative.
    const Case cases[] = {
        {12 * kMiB, 32 * kMiB, 1.5 * kMiB, "12.0 MiB / 32.0 MiB  1.50 MiB/s  left 0:13"},
        {12 * kMiB, 32 * kMiB, 0, "12.0 MiB / 32.0 MiB"},  // no rate measured yet
        {300, 0, 100, "300 B  100 B/s"},                   // size not known yet
        {40 * kMiB, 32 * kMiB, kMiB, "40.0 MiB / 32.0 MiB  1.00 MiB/s  left 0:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTessaryDlg::TransferText(c.downloaded, c.total, c.rate), c.text) << c.text;
}

TEST_F(TessaryDlgTest, OpensWithItsTextsAndStartsTheDownloadAfterASecond) {
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    // The whole list is compared, so an extra call or another order fails too. Timer 3 is the
    // start timer, set to 1000 ms.
    EXPECT_EQ(dialogHost_.Calls(),
              (Calls{"Range 1 100", "Position 1", "Title Varlo Manager Installer",
                     "Message Please wait while the Install Wizard downloads Varlo Manager. \n"
                     "This may take several minutes.",
                     "SetTimer 3 1000"}));
    // Timers other than the progress timer show 0.
    dialogHost_.ClearCalls();
    // Called on the dialog itself, because it has not set a timer 7 that the host could fire.
    dialog.OnTimer(7);
    EXPECT_EQ(dialogHost_.Calls(), (Calls{"Position 0", "Percent 0%"}));
}

// The complete good run in two message rounds: the first ends the download and starts the setup
// program, the second reports the end of that program and closes the dialog.
TEST_F(TessaryDlgTest, DownloadsRunsTheSetupProgramWithTheDownloadTimeAndCloses) {
    // The run's steps reach the log only when asked for.
    shelltest::ScopedSetting level("TESSARY_LOG_LEVEL", "information");
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    testsupport::TempDir output;
    // The script writes the name and arguments it was started with to record.txt, which is how the
    // test can later prove that it ran and what it was given.
    const std::string script = shelltest::SetupScript("setup", output.File("record.txt"));
    server_.AddBytes(kPackagePath, script);
    // The signature covers exactly the bytes served above; a single differing byte would keep the
    // program from being run.
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer.Sign(script));
    // Opening at 1 s, download start at 5 s, download end at 8.2345 s.
    CTessaryDlg dialog(dialogHost_, ListedClock({1000000, 5000000, 8234500}));
    dialogHost_.Open(dialog);
    // Drops the calls made by opening, so that started[0] below is the first call the start timer
    // causes.
    dialogHost_.ClearCalls();

    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kStartTimer));
    // The download works in the background; the posted message marks its end. Nothing has been
    // delivered to the dialog yet.
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    const Calls started = dialogHost_.Calls();
    // Guards the accesses to the first and last elements, and the step back by two further down.
    ASSERT_GE(started.size(), 2u);
    EXPECT_EQ(started[0], "KillTimer 3");
    // The first and last calls are checked by position; the progress timer is looked for wherever
    // it stands between them.
    EXPECT_TRUE(std::find(started.begin(), started.end(), "SetTimer 1 2000") != started.end());
    EXPECT_EQ(started.back(), "Post 1026");

    // The finish message still waits undelivered, so the progress timer is running and can be
    // fired once with the download complete.
    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kProgressTimer));
    const Calls progress = dialogHost_.Calls();
    EXPECT_EQ(Calls(progress.end() - 2, progress.end()), (Calls{"Position 100", "Percent 100%"}));

    // From here the list holds just what delivering the finish message causes.
    dialogHost_.ClearCalls();
    dialogHost_.DeliverPosted();
    // The launcher comes into being when the finish message of a successful download is handled.
    ASSERT_NE(dialog.GetLauncher(), nullptr);
    // 8234500 - 5000000 = 3234500 microseconds, which is 3234.5 ms; the half is cut off, not
    // rounded up.
    EXPECT_EQ(dialog.GetLauncher()->GetElapsedText(), "3234");
    // 100 % shows before the setup program starts.
    const std::string size = std::to_string(script.size()) + " B";
    EXPECT_EQ(dialogHost_.Calls(),
              (Calls{"KillTimer 1", "Position 100", "Details " + size + " / " + size,
                     "Percent 100%", "Hide"}));

    // The second message is posted when the setup program has ended, and delivering it closes the
    // dialog.
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    EXPECT_TRUE(dialog.HasRunSetupProgram());
    // The download time in milliseconds reaches the setup program as the value after /D1, the same
    // text the launcher returned above.
    EXPECT_EQ(testsupport::ReadFile(output.File("record.txt")), "setup /AID 0 /D1 3234\n");
    // The downloaded program is removed from the data folder after it has run.
    EXPECT_FALSE(shelltest::Exists(data_.File("VarloManagerSetupFile.exe")));
    // The log tells what the run did.
    const std::string log = Log();
    // Each piece is looked for on its own, so the test does not depend on time stamps or on the
    // order of the lines.
    for (const std::string& line : std::vector<std::string>{
             "[Information]", "Download started: http://" + Host() + kPackagePath,
             "Downloaded http://" + Host() + kPackagePath,
             ": " + std::to_string(script.size()) + " bytes in 3234 ms",
             "Starting setup program " + data_.File("VarloManagerSetupFile.exe"),
             "Setup program ended with status 0"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The configured host refuses the connection, the first mirror serves both files, and the run then
// goes on like any good one. The host set here replaces the fixture's for this test.
TEST_F(TessaryDlgTest, AHostThatCannotBeReachedHandsTheDownloadToTheNextMirror) {
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    testsupport::TempDir output;
    const std::string script = shelltest::SetupScript("setup", output.File("record.txt"));
    server_.AddBytes(kPackagePath, script);
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer.Sign(script));
    // Nothing listens on port 1; the mirror after the one that serves is never asked.
    shelltest::ScopedSetting host("TESSARY_DOWNLOAD_HOST", "127.0.0.1:1");
    testsupport::TestHttpServer unused;
    // Mirrors are separated by a blank and tried from left to right, so the serving one stands
    // before the unused one.
    shelltest::ScopedSetting mirrors("TESSARY_DOWNLOAD_MIRRORS",
                                     Host() + " 127.0.0.1:" + std::to_string(unused.Port()));
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kStartTimer));
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    dialogHost_.DeliverPosted();
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    EXPECT_TRUE(dialog.HasRunSetupProgram());
    EXPECT_TRUE(shelltest::Exists(output.File("record.txt")));
    // The signature is fetched once. The package may take more than one request, so for it the
    // test asks merely that there was one.
    EXPECT_EQ(server_.RequestsFor(std::string(kPackagePath) + ".sig").size(), 1u);
    EXPECT_FALSE(server_.RequestsFor(kPackagePath).empty());
    EXPECT_TRUE(unused.Requests().empty());
    EXPECT_NE(Log().find("Cannot reach http://127.0.0.1:1" + std::string(kPackagePath)),
              std::string::npos)
        << Log();
}

TEST_F(TessaryDlgTest, ASetupProgramThatIsNotRunSaysWhyBeforeClosing) {
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    const std::string script = "#!/bin/sh\nexit 0\n";
    // The signature is well-formed and belongs to the script without the added line. The run
    // therefore gets past the checks made before the download and fails at the one made before the
    // program is started.
    server_.AddBytes(kPackagePath, script + "# tampered\n");
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer.Sign(script));
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kStartTimer));
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    dialogHost_.DeliverPosted();  // the download finished: the launcher starts
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    // Leaves only the calls of the last delivery, so that calls.front() shows the reason is given
    // before anything else happens on the way to closing.
    dialogHost_.ClearCalls();
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    EXPECT_FALSE(dialog.HasRunSetupProgram());
    const Calls calls = dialogHost_.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "Failure " + std::string(tessary::advice::kNotGenuine));
    EXPECT_NE(Log().find("[Error]"), std::string::npos) << Log();
    EXPECT_NE(Log().find("Setup program not run, signature does not match: " +
                         data_.File("VarloManagerSetupFile.exe")),
              std::string::npos)
        << Log();
}

// A name taken from the Content-Disposition header would let the answer overwrite a file the
// person already has in the data folder.
TEST_F(TessaryDlgTest, TheDownloadKeepsItsOwnNameWhateverTheServerSuggests) {
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    testsupport::WriteFile(data_.File("keep.txt"), "the person's own file");
    // An unsigned answer that names a file of the data folder.
    testsupport::Route answer = testsupport::Route::Bytes("#!/bin/sh\nexit 0\n");
    answer.contentDisposition = "attachment; filename=\"keep.txt\"";
    server_.AddRoute(kPackagePath, answer);
    // A proper signature, but of other bytes: it lets the download go ahead and then stops the
    // program from being run.
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer.Sign("another program"));
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kStartTimer));
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    dialogHost_.DeliverPosted();
    ASSERT_TRUE(dialogHost_.WaitForPosted(std::chrono::seconds(60)));
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    EXPECT_FALSE(dialog.HasRunSetupProgram());
    EXPECT_EQ(shelltest::ReadIfThere(data_.File("keep.txt")), "the person's own file");
    // The path in this line is the second half of the proof: the download was stored under its own
    // name, not merely kept away from keep.txt.
    EXPECT_NE(Log().find("Setup program not run, signature does not match: " +
                         data_.File("VarloManagerSetupFile.exe")),
              std::string::npos)
        << Log();
}

/// Starts the download and delivers what follows until the dialog closes;
/// the calls made from the start on.
Calls StartUntilClosed(CTessaryDlg& dialog, platform::ScriptedDialogHost& host) {
    host.Open(dialog);
    host.ClearCalls();
    // EXPECT and not ASSERT, since a fatal assertion can stand only in a function that returns
    // void.
    EXPECT_TRUE(host.FireTimer(CTessaryDlg::kStartTimer));
    // A good run needs two turns, and a failed one may need fewer. The limit of three makes a
    // dialog that does not close fail the check below instead of looping for ever. The result of
    // the wait is ignored for the same reason.
    for (int turn = 0; turn < 3 && !host.IsClosed(); ++turn) {
        host.WaitForPosted(std::chrono::seconds(60));
        host.DeliverPosted();
    }
    EXPECT_TRUE(host.IsClosed());
    return host.Calls();
}

// Compares the full text of a call, so a failure with a longer or different message does not
// count.
bool HasCall(const Calls& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST_F(TessaryDlgTest, AKeyThatCannotCheckAnythingIsSaidBeforeAnyRequest) {
    server_.AddBytes(kPackagePath, "#!/bin/sh\n");
    const shelltest::SigningKey signer;
    // The last key is a real one without its first four characters, so it stands for a key that
    // was copied incompletely.
    for (const auto& [key, problem] : std::vector<std::pair<std::string, std::string>>{
             {"", "no public key configured"},
             {"   ", "malformed public key"},
             {"not base64!", "malformed public key"},
             {signer.PublicKey().substr(4), "malformed public key"}}) {
        shelltest::ScopedSetting setting("TESSARY_SETUP_PUBLIC_KEY", key);
        // A new host for each key, so that neither calls nor the closed state carry over from the
        // round before.
        platform::ScriptedDialogHost host;
        {
            CTessaryDlg dialog(host);
            const Calls calls = StartUntilClosed(dialog, host);
            EXPECT_TRUE(HasCall(calls, "Failure " + std::string(tessary::advice::kNoValidKey)))
                << key << ": " << ::testing::PrintToString(calls);
        }
        // Not even the signature was asked for, although the server is up and holds the package.
        EXPECT_TRUE(server_.Requests().empty()) << key;
        EXPECT_NE(Log().find("TESSARY_SETUP_PUBLIC_KEY): " + problem), std::string::npos)
            << key << ": " << Log();
    }
}

TEST_F(TessaryDlgTest, AMissingSignatureIsFoundBeforeTheDownload) {
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    server_.AddBytes(kPackagePath, "#!/bin/sh\n");
    // The order of the two cases matters. The first relies on the server having no signature at
    // all, and a route added for the second stays there.
    for (const auto& [signature, reason] : std::vector<std::pair<std::string, std::string>>{
             {"", "server answered 404"}, {"not a signature", "malformed signature"}}) {
        // The counts below are for one case, so requests of the round before must go.
        server_.ClearRequests();
        if (!signature.empty()) server_.AddBytes(std::string(kPackagePath) + ".sig", signature);
        platform::ScriptedDialogHost host;
        {
            CTessaryDlg dialog(host);
            const Calls calls = StartUntilClosed(dialog, host);
            EXPECT_TRUE(HasCall(calls, "Failure " + std::string(tessary::advice::kNoSignature)))
                << reason << ": " << ::testing::PrintToString(calls);
        }
        // The package itself was not requested: the signature is fetched and checked for form
        // first, which spares a download that could not be used.
        EXPECT_TRUE(server_.RequestsFor(kPackagePath).empty()) << reason;
        EXPECT_EQ(server_.RequestsFor(std::string(kPackagePath) + ".sig").size(), 1u) << reason;
        EXPECT_NE(Log().find("not downloaded, signature not available: " + reason),
                  std::string::npos)
            << Log();
    }
}

TEST(TessaryDlgFolderTest, AFolderOthersCanChangeIsRefusedBeforeAnyRequest) {
    testsupport::TestHttpServer server;
    shelltest::ScopedSetting host("TESSARY_DOWNLOAD_HOST",
                                  "127.0.0.1:" + std::to_string(server.Port()));
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    testsupport::TempDir temp;
    const std::string folder = temp.File("data/");
    // The folder is first made the regular way, so that the permissions changed next are the one
    // thing wrong with it. An explicit chmod is not narrowed by the umask, so 0777 takes effect in
    // full.
    ASSERT_TRUE(tessary::CreateDataFolder(folder));
    ::chmod(folder.c_str(), 0777);
    shelltest::ScopedSetting dataDir("TESSARY_DATA_DIR", folder);
    platform::ScriptedDialogHost dialogHost;
    {
        CTessaryDlg dialog(dialogHost);
        const Calls calls = StartUntilClosed(dialog, dialogHost);
        // The advice names the folder without the trailing slash that the setting has.
        EXPECT_TRUE(HasCall(
            calls, "Failure " + tessary::advice::ForUnsafeFolder(temp.File("data") +
                                                                 " can be written by other users")))
            << ::testing::PrintToString(calls);
    }
    EXPECT_TRUE(server.Requests().empty());
    // Not even the log goes into it.
    EXPECT_FALSE(shelltest::Exists(folder + "Tessary.log"));
    // There is no fixture here to do this; it has to happen while the temporary folder still
    // exists.
    shelltest::ResetRootLogger();
}

// The download fails while the start timer is being handled, so the finish message is already
// posted when FireTimer returns and no waiting is needed.
TEST_F(TessaryDlgTest, AStartFailureIsLoggedAndClosesWithoutRunningAnything) {
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    // Only the signature is there: the package address answers 404.
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer.Sign("#!/bin/sh\n"));
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    ASSERT_TRUE(dialogHost_.FireTimer(CTessaryDlg::kStartTimer));
    // The progress timer belongs to a running download, and none came about.
    EXPECT_FALSE(dialogHost_.TimerInterval(CTessaryDlg::kProgressTimer));
    // The finish message posts the close message, delivered in the same turn.
    dialogHost_.DeliverPosted();
    EXPECT_TRUE(dialogHost_.IsClosed());
    EXPECT_EQ(dialog.GetLauncher(), nullptr);
    EXPECT_FALSE(dialog.HasRunSetupProgram());
    const auto lines = WarningLines(Log());
    // Exactly one warning for the one failed task, which also makes lines[0] below a valid access.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 6), "Name: ");
    // Named by its address: the task never had a file.
    EXPECT_EQ(lines[0], "Name: http://" + Host() + kPackagePath +
                            "?web_ver=" TESSARY_VERSION_TEXT ": Server Response: 404");
    // The window says what happened in plain words; the address and the
    // code are in the log.
    const Calls calls = dialogHost_.Calls();
    EXPECT_TRUE(HasCall(calls, "Failure " + std::string(tessary::advice::kServerRefused)))
        << ::testing::PrintToString(calls);
    EXPECT_NE(Log().find("[Error]["), std::string::npos);
    // The error code is the HTTP status added to 12000 and negated: 404 becomes -12404.
    EXPECT_NE(Log().find("Download of http://" + Host() + kPackagePath +
                         "?web_ver=" TESSARY_VERSION_TEXT
                         " failed: server answered HTTP 404 (error -12404)"),
              std::string::npos)
        << Log();
}

// A download that cannot be written (a full disk; here a limit on the file's
// size) ends when its attempts run out, but the screen names what went
// wrong first: the computer, not the network, also when a connection broke
// before and was made again. The log keeps its lines.
TEST_F(TessaryDlgTest, AFileThatCannotBeWrittenIsNotBlamedOnTheNetwork) {
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    // 1 MiB against a limit of 256 KiB, so writing fails after about a quarter of the file.
    const std::string program = testsupport::PatternBytes(1024 * 1024);
    // Of unknown size, so nothing is set aside before the first write.
    testsupport::Route route = testsupport::Route::Bytes(program);
    route.ranges = false;
    route.omitContentLength = true;
    route.chunked = true;
    testsupport::Route brokenOnce = route;
    testsupport::Response reset;
    reset.resetInstead = true;
    // The probe's request, then the worker's first, which is reset.
    brokenOnce.script = {route, reset};
    // Both rounds must end in the same message; the second adds a network fault before the disk
    // fault.
    for (const auto& [what, served] : {std::pair{"unbroken", route}, {"broken once", brokenOnce}}) {
        SCOPED_TRACE(what);
        server_.AddRoute(kPackagePath, served);
        server_.AddBytes(std::string(kPackagePath) + ".sig", signer.Sign(program));
        platform::ScriptedDialogHost host;
        CTessaryDlg dialog(host);
        host.Open(dialog);
        {
            // The limit holds for every file of the process, so it is kept to the time of the
            // download and lifted when the block ends, also when an ASSERT leaves the test early.
            const testsupport::FileSizeLimit limit(256 * 1024);
            ASSERT_TRUE(host.FireTimer(CTessaryDlg::kStartTimer));
            ASSERT_TRUE(host.WaitForPosted(std::chrono::seconds(60)));
        }
        host.DeliverPosted();
        EXPECT_TRUE(host.IsClosed());
        EXPECT_FALSE(dialog.HasRunSetupProgram());
        const Calls calls = host.Calls();
        EXPECT_TRUE(HasCall(calls, "Failure " + std::string(tessary::advice::kCannotSave)))
            << ::testing::PrintToString(calls);
        const std::string log = Log();
        EXPECT_NE(log.find("Failed to write file: "), std::string::npos) << log;
        // The error line carries the write failure, -10609, while the warning checked below speaks
        // of the retry limit that ended the task.
        EXPECT_NE(log.find("failed: " + common::ToUtf8(common::code::Describe(-10609)) +
                           " (error -10609)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(WarningLines(log).back(),
                  "Name: " + data_.File("VarloManagerSetupFile.exe") + ": Reach retry limit");
        // The probe's request and at least one worker's reached the server.
        EXPECT_GE(server_.RequestsFor(kPackagePath).size(), 2u);
        // The next round counts its requests from zero.
        server_.ClearRequests();
    }
}

// Hands a made-up set of failures straight to the dialog, so neither timer nor server takes part.
TEST_F(TessaryDlgTest, EachFailureCodeHasItsLogLine) {
    CTessaryDlg dialog(dialogHost_);
    dialogHost_.Open(dialog);
    tessary::ErrorSet errors;
    // Listed out of order on purpose of the check below: the set is sorted by code, so -12500
    // comes out before -12404. Five codes give four warning lines; one of the last three leaves
    // none.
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
    // A regular file where a parent folder would have to be makes creating "file/sub/" impossible,
    // whatever rights the test runs with.
    testsupport::WriteFile(temp.File("file"), "x");
    shelltest::ScopedSetting dataDir("TESSARY_DATA_DIR", temp.File("file/sub/"));
    platform::ScriptedDialogHost host;
    {
        CTessaryDlg dialog(host);
        host.Open(dialog);
        // The error is the very first call, ahead of those that set up the window.
        EXPECT_EQ(host.Calls().front(), "Error Installer: Error when creating directory");
    }
    shelltest::ResetRootLogger();
}

}  // namespace

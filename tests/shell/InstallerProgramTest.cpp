// The installer as a whole: the program is started as its own process with
// its settings pointing at a local server, and shows its dialog as text.
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "CompiledSettings.h"
#include "shell/FailureAdvice.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"

namespace {

// The signature is served at this path plus ".sig", and the last part of the path is also the name
// under which the tests look for the program in the data folder.
constexpr const char* kPackagePath = "/download/vlm/VarloManagerSetupFile.exe";

// Each test gets its own server, key pair and folders. The installer runs as a separate process,
// so a test can steer it only through its environment and signals, and judges it by its exit
// status, its output, its log and the record the setup script writes.
class InstallerProgramTest : public ::testing::Test {
protected:
    /// Starts the installer with the settings for the local server.
    Poco::ProcessHandle Launch(Poco::Pipe& output, Poco::Pipe* errors = nullptr,
                               const std::string& publicKey = "-", std::string host = "",
                               const Poco::Process::Env& settings = {}) {
        // A publicKey of "-" stands for the fixture's own key. That leaves the empty string free
        // to mean a run with no key, which one of the failure cases needs. An empty host stands
        // for the fixture's server.
        Poco::Process::Env env = {
            {"TESSARY_UI", "terminal"},
            {"DISPLAY", ""},
            {"TESSARY_DOWNLOAD_HOST", host.empty() ? Host() : host},
            {"TESSARY_DATA_DIR", data_.Path()},
            {"TESSARY_SETUP_PUBLIC_KEY", publicKey == "-" ? signer_.PublicKey() : publicKey},
        };
        // insert keeps entries that are already there, so settings can add variables but cannot
        // replace the five above. A test that needs another host or key has to pass it as its own
        // argument.
        env.insert(settings.begin(), settings.end());
        // Without an errors pipe both streams end up in output. Such a test can only search the
        // text, while one that compares standard error as a whole must pass a second pipe.
        return Poco::Process::launch(TESSARY_INSTALLER_PATH, {}, data_.Path(), nullptr, &output,
                                     errors ? errors : &output, env);
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
    // A reader sees the end of the stream only when no process holds the write end, so this
    // process gives up its own before it reads. The call then blocks until the other holders have
    // closed theirs, which for a running installer means until it exits.
    static std::string ReadAll(Poco::Pipe& output) {
        output.close(Poco::Pipe::CLOSE_WRITE);
        Poco::PipeInputStream in(output);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string Log() const { return shelltest::ReadIfThere(data_.File("Tessary.log")); }

    const shelltest::SigningKey signer_;
    testsupport::TestHttpServer server_;
    testsupport::TempDir data_;
    // The record has a folder of its own, apart from the data folder that the installer works in.
    testsupport::TempDir output_;
    // Its initializer reads output_, so it must stay declared after it.
    const std::string record_ = output_.File("record.txt");
};

TEST_F(InstallerProgramTest, DownloadsChecksAndRunsTheSetupProgramThenExitsZero) {
    const std::string script = shelltest::SetupScript("setup", record_);
    server_.AddBytes(kPackagePath, script);
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign(script));
    Poco::Pipe output;
    Poco::ProcessHandle installer = Launch(output);
    // Waiting first and reading afterwards works while the whole output fits in the pipe's buffer.
    // Tests with two pipes read them while the installer runs.
    const int status = installer.wait();
    const std::string shown = ReadAll(output);

    EXPECT_EQ(status, 0) << shown << Log();
    EXPECT_NE(shown.find("Varlo Manager Installer\nPlease wait while the Install Wizard downloads "
                         "Varlo Manager. \nThis may take several minutes.\n"),
              std::string::npos)
        << shown;
    const std::string record = shelltest::ReadIfThere(record_);
    // "setup" is the label given to SetupScript and the rest is what the installer passed on. Only
    // the start is compared, so whatever follows /D1 is left open.
    EXPECT_TRUE(record.starts_with("setup /AID 0 /D1 ")) << record;
    EXPECT_NE(shown.find("Progress: 100%"), std::string::npos) << shown;
    // The program must be gone from the data folder once it has run.
    EXPECT_FALSE(shelltest::Exists(data_.File("VarloManagerSetupFile.exe")));
    EXPECT_EQ(server_.RequestsFor(std::string(kPackagePath) + ".sig").size(), 1u);
}

TEST_F(InstallerProgramTest, TheSchemeSettingFetchesProgramAndSignatureOverHttps) {
    const testsupport::TestCertificates certificates;
    // A second server speaks HTTPS. The fixture's plain one stays up without routes, so that a
    // request sent to it by mistake would be noted.
    testsupport::TestHttpServer secure(0, certificates.Good());
    const std::string script = shelltest::SetupScript("setup", record_);
    secure.AddBytes(kPackagePath, script);
    secure.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign(script));
    Poco::Pipe output;
    // The host goes in as an argument because Launch would ignore it among the extra settings. The
    // CA file lets the installer accept the test certificate.
    Poco::ProcessHandle installer =
        Launch(output, nullptr, "-", "127.0.0.1:" + std::to_string(secure.Port()),
               {{"TESSARY_DOWNLOAD_SCHEME", "https"}, {"TESSARY_CA_FILE", certificates.CaFile()}});
    const int status = installer.wait();
    const std::string shown = ReadAll(output);

    EXPECT_EQ(status, 0) << shown << Log();
    EXPECT_TRUE(shelltest::ReadIfThere(record_).starts_with("setup /AID 0 /D1 "));
    EXPECT_EQ(secure.RequestsFor(std::string(kPackagePath) + ".sig").size(), 1u);
    EXPECT_TRUE(server_.Requests().empty());  // nothing went over plain HTTP
}

TEST_F(InstallerProgramTest, ARefusedCertificateHasItsOwnMessage) {
    const testsupport::TestCertificates certificates;
    testsupport::TestHttpServer untrusted(0, certificates.Untrusted());
    // Program and signature are both in order, so the certificate is the one thing that can stop
    // this run. Were it accepted, the script would run and leave its record.
    const std::string script = shelltest::SetupScript("setup", record_);
    untrusted.AddBytes(kPackagePath, script);
    untrusted.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign(script));
    Poco::Pipe output, errors;
    Poco::ProcessHandle installer =
        Launch(output, &errors, "-", "127.0.0.1:" + std::to_string(untrusted.Port()),
               {{"TESSARY_DOWNLOAD_SCHEME", "https"}, {"TESSARY_CA_FILE", certificates.CaFile()}});
    // Both pipes have to be emptied at the same time. If standard output filled up while this
    // thread was still reading standard error, the installer would block on its write and neither
    // side would get any further.
    std::thread drain([&] { ReadAll(output); });
    const std::string shown = ReadAll(errors);
    const int status = installer.wait();
    drain.join();

    EXPECT_EQ(status, 1);
    // Comparing the whole stream also shows that nothing else was written to standard error.
    EXPECT_EQ(shown, std::string(tessary::advice::kServerNotTrusted) + "\n") << Log();
    // The TLS handshake fails before any HTTP request is sent, so the server has none to list.
    EXPECT_TRUE(untrusted.Requests().empty());
    EXPECT_FALSE(shelltest::Exists(record_));
}

// The disk fills up in the middle of the download (here: a limit on the size
// of every file, which the installer inherits): the screen says what the
// installer says for a file it cannot save, the log keeps its lines.
TEST_F(InstallerProgramTest, AFullDiskIsNotCalledANetworkProblem) {
    // The program is 1 MiB and the limit below 256 KiB, so writing fails about a quarter of the
    // way through.
    const std::string program = testsupport::PatternBytes(1024 * 1024);
    // Of unknown size, so nothing is set aside before the first write.
    testsupport::Route route = testsupport::Route::Bytes(program);
    route.ranges = false;
    route.omitContentLength = true;
    route.chunked = true;
    server_.AddRoute(kPackagePath, route);
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign(program));
    Poco::Pipe output, errors;
    std::optional<Poco::ProcessHandle> installer;
    {
        // The limit holds only while the installer is launched, which is enough for the child to
        // inherit it. The test process gets its own limit back before it goes on. The handle is an
        // optional so that it can be filled in here and still be used after the block.
        const testsupport::FileSizeLimit limit(256 * 1024);
        installer.emplace(Launch(output, &errors));
    }
    std::thread drain([&] { ReadAll(output); });
    const std::string shown = ReadAll(errors);
    const int status = installer->wait();
    drain.join();

    EXPECT_EQ(status, 1);
    EXPECT_EQ(shown, std::string(tessary::advice::kCannotSave) + "\n") << Log();
    // The limit applies to each file separately, so the short log can still be written after the
    // download has hit it.
    EXPECT_NE(Log().find("Failed to write file: "), std::string::npos) << Log();
    EXPECT_NE(Log().find(": Reach retry limit"), std::string::npos) << Log();
}

TEST_F(InstallerProgramTest, ATamperedSetupProgramIsNotRunAndTheExitStatusIsOne) {
    const std::string script = shelltest::SetupScript("setup", record_);
    // The signature covers the script without the added line. The altered script would still write
    // its record if it were started, so a missing record shows that it never ran.
    server_.AddBytes(kPackagePath, script + "echo extra\n");
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign(script));
    Poco::Pipe output;
    Poco::ProcessHandle installer = Launch(output);
    const int status = installer.wait();
    ReadAll(output);

    EXPECT_EQ(status, 1);
    EXPECT_FALSE(shelltest::Exists(record_));
    EXPECT_FALSE(shelltest::Exists(data_.File("VarloManagerSetupFile.exe")));
    EXPECT_NE(Log().find("signature does not match"), std::string::npos) << Log();
}

// The server has no routes, so program and signature are both answered with 404. The log is
// checked for the signature's failure.
TEST_F(InstallerProgramTest, NothingToDownloadExitsOne) {
    Poco::Pipe output;
    Poco::ProcessHandle installer = Launch(output);
    const int status = installer.wait();
    ReadAll(output);
    EXPECT_EQ(status, 1);
    EXPECT_NE(Log().find("signature not available: server answered 404"), std::string::npos)
        << Log();
}

TEST_F(InstallerProgramTest, EachFailureIsOnePlainLineOnStandardErrorWithTheDetailsInTheLog) {
    const std::string script = shelltest::SetupScript("setup", record_);
    const std::string signature = std::string(kPackagePath) + ".sig";
    // The log names the full address with its version query, so the expected text is built from
    // the port this server happened to get.
    const std::string address = "http://" + Host() + kPackagePath;
    const shelltest::SigningKey stranger;
    struct Case {
        std::string what;
        std::string key;              // "-": the signer's
        std::function<void()> serve;  // sets the server up
        std::string shown;            // the line on standard error
        std::string logged;           // part of the log's error line
        std::string host;             // empty: the test server
    };
    // Only "-" is replaced by Launch, so "not base64!" and the empty key reach the installer
    // unchanged. Each case breaks one thing and expects its own line on the screen, with the finer
    // reason in the log: the last two share a message and differ only there.
    const std::vector<Case> cases = {
        {"404", "-", [&] { server_.AddBytes(signature, signer_.Sign(script)); },
         tessary::advice::kServerRefused,
         "Download of " + address +
             "?web_ver=" TESSARY_VERSION_TEXT " failed: server answered HTTP 404 (error -12404)",
         ""},
        {"server down", "-", [] {}, tessary::advice::kCannotReachServer,
         "Setup program of http://127.0.0.1:1" + std::string(kPackagePath) +
             "?web_ver=" TESSARY_VERSION_TEXT " not downloaded, signature not available: ",
         "127.0.0.1:1"},
        {"missing signature", "-", [&] { server_.AddBytes(kPackagePath, script); },
         tessary::advice::kNoSignature, "signature not available: server answered 404", ""},
        {"wrong key", stranger.PublicKey(),
         [&] {
             // Program and signature match each other here. The check fails because the installer
             // was given the stranger's key.
             server_.AddBytes(kPackagePath, script);
             server_.AddBytes(signature, signer_.Sign(script));
         },
         tessary::advice::kNotGenuine, "Setup program not run, signature does not match: ", ""},
        {"malformed key", "not base64!", [&] { server_.AddBytes(kPackagePath, script); },
         tessary::advice::kNoValidKey, "TESSARY_SETUP_PUBLIC_KEY): malformed public key", ""},
        {"no key", "", [&] { server_.AddBytes(kPackagePath, script); },
         tessary::advice::kNoValidKey, "TESSARY_SETUP_PUBLIC_KEY): no public key configured", ""},
    };
    for (const auto& c : cases) {
        // All cases share one fixture, so the traces of the previous one have to go first. An old
        // log would satisfy the search for "[Error]", and old requests would spoil the check that
        // none were made.
        server_.ClearRoutes();
        server_.ClearRequests();
        std::filesystem::remove(data_.File("Tessary.log"));
        c.serve();
        Poco::Pipe output, errors;
        Poco::ProcessHandle installer = Launch(output, &errors, c.key, c.host);
        std::thread drain([&] { ReadAll(output); });
        const std::string shown = ReadAll(errors);
        const int status = installer.wait();
        drain.join();
        EXPECT_EQ(status, 1) << c.what;
        EXPECT_EQ(shown, c.shown + "\n") << c.what;
        EXPECT_NE(Log().find("[Error]"), std::string::npos) << c.what << ": " << Log();
        EXPECT_NE(Log().find(c.logged), std::string::npos) << c.what << ": " << Log();
        // No case may run the script, so the record never exists and needs no clearing between
        // cases.
        EXPECT_FALSE(shelltest::Exists(record_)) << c.what;
        // A missing or malformed key has to stop the installer before it sends its first request.
        if (c.shown == tessary::advice::kNoValidKey) {
            EXPECT_TRUE(server_.Requests().empty()) << c.what;
        }
    }
}

TEST_F(InstallerProgramTest, SigtermMidDownloadExitsCleanlyAndKeepsTheResumeFiles) {
    testsupport::Route slow = testsupport::Route::Bytes(testsupport::PatternBytes(2000000));
    // The rate limit keeps the transfer going long enough for the signal to arrive in the middle
    // of it.
    slow.rateLimit = 20000;
    server_.AddRoute(kPackagePath, slow);
    // The signature only has to be available for the download to start. The run is cut off before
    // the program could be checked against it.
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign("another program"));
    Poco::Pipe output;
    Poco::ProcessHandle installer = Launch(output);
    // Waits for the workers' requests (the probe's comes first).
    for (int i = 0; i < 600 && server_.RequestsFor(kPackagePath).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop above gives up after 30 seconds (600 times 50 ms), so the count is checked again
    // before the signal is sent.
    ASSERT_GE(server_.RequestsFor(kPackagePath).size(), 2u);
    ::kill(installer.id(), SIGTERM);
    const int status = installer.wait();
    const std::string shown = ReadAll(output);

    // 143 is 128 plus 15, the number of SIGTERM, the usual shell convention for a process ended by
    // a signal.
    EXPECT_EQ(status, 143);
    // Both streams share one pipe here, so the message is searched for among the dialog's text.
    EXPECT_NE(shown.find(std::string(tessary::advice::kInterrupted) + "\n"), std::string::npos)
        << shown;
    EXPECT_NE(Log().find("Interrupted by signal 15"), std::string::npos) << Log();
    EXPECT_FALSE(shelltest::Exists(record_));
    // Only the start of the segment file's name is compared. One such file in the folder is
    // enough.
    bool segmentFile = false;
    for (const auto& entry : std::filesystem::directory_iterator(data_.Path())) {
        segmentFile |=
            entry.path().filename().string().starts_with("VarloManagerSetupFile.exe.vlsegment_0");
    }
    EXPECT_TRUE(segmentFile);
}

/// Waits up to a minute for `done`.
bool WaitFor(const std::function<bool()>& done) {
    // At most 1200 pauses of 50 ms, which makes the minute.
    for (int i = 0; i < 1200 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The condition is asked once more, so one that comes true during the last pause still counts.
    // It is therefore called again after a success too, and must be something that can be repeated
    // and stays true.
    return done();
}

TEST_F(InstallerProgramTest, ASignalWhileTheStartWaitsOnTheNetworkEndsTheRunAtOnce) {
    const std::string signature = std::string(kPackagePath) + ".sig";
    testsupport::Route silent = testsupport::Route::Bytes("never sent");
    // Two minutes is longer than WaitFor's limit, so the server's answer cannot be what ends the
    // wait.
    silent.headerDelay = std::chrono::seconds(120);
    struct Case {
        const char* what;
        std::string silentPath;  // the request the server leaves unanswered
        int signal;
    };
    // The two requests the start waits for are held up in turn, each with a different signal:
    // SIGINT should give status 130 and SIGTERM 143.
    for (const Case& c :
         {Case{"signature", signature, SIGINT}, Case{"probe", kPackagePath, SIGTERM}}) {
        server_.ClearRoutes();
        server_.ClearRequests();
        std::filesystem::remove(data_.File("Tessary.log"));
        server_.AddBytes(signature, signer_.Sign("#!/bin/sh\n"));
        // In the signature case both calls name the same path, and the silent route is the one
        // that has to hold, so it is added last.
        server_.AddRoute(c.silentPath, silent);
        Poco::Pipe output, errors;
        Poco::ProcessHandle installer = Launch(output, &errors);
        // Once the server has the request, the installer is waiting for its answer, and the signal
        // lands in that wait.
        ASSERT_TRUE(WaitFor([&] { return !server_.RequestsFor(c.silentPath).empty(); })) << c.what;
        ::kill(installer.id(), c.signal);
        std::thread drain([&] { ReadAll(output); });
        const std::string shown = ReadAll(errors);
        const int status = installer.wait();
        drain.join();

        EXPECT_EQ(status, 128 + c.signal) << c.what;
        // Only the interruption: the wait on the server never ended.
        EXPECT_EQ(shown, std::string(tessary::advice::kInterrupted) + "\n") << c.what;
        EXPECT_NE(Log().find("Interrupted by signal " + std::to_string(c.signal)),
                  std::string::npos)
            << c.what << ": " << Log();
        // An interruption is logged, but not as an error.
        EXPECT_EQ(Log().find("[Error]"), std::string::npos) << c.what << ": " << Log();
    }
}

TEST_F(InstallerProgramTest, SigtermWhileTheSetupProgramRunsEndsItToo) {
    // The setup program notes its start, then waits far longer than the test.
    const std::string script = shelltest::SetupScript("setup", record_, "exec sleep 60");
    server_.AddBytes(kPackagePath, script);
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign(script));
    Poco::Pipe output;
    // The line about the setup program's end is looked for in the log below, so the level is set
    // to let information through.
    Poco::ProcessHandle installer =
        Launch(output, nullptr, "-", "", {{"TESSARY_LOG_LEVEL", "information"}});
    // The script writes its record when it starts, so the signal is sent while the setup program
    // runs and not during the download.
    ASSERT_TRUE(WaitFor([&] { return shelltest::Exists(record_); }));
    ::kill(installer.id(), SIGTERM);
    const int status = installer.wait();
    ReadAll(output);

    EXPECT_EQ(status, 143);
    // The setup program got the signal too, and its file went after it ended.
    EXPECT_NE(Log().find("Setup program ended with status 143"), std::string::npos) << Log();
    EXPECT_FALSE(shelltest::Exists(data_.File("VarloManagerSetupFile.exe")));
}

}  // namespace

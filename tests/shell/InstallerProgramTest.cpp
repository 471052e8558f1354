// The installer as a whole: the program is started as its own process with
// its settings pointing at a local server, and shows its dialog as text.
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"

namespace {

constexpr const char* kPackagePath = "/download/vlm/VarloManagerSetupFile.exe";

class InstallerProgramTest : public ::testing::Test {
protected:
    /// Starts the installer with the settings for the local server.
    Poco::ProcessHandle Launch(Poco::Pipe& output, Poco::Pipe* errors = nullptr,
                               const std::string& publicKey = "-", std::string host = "",
                               const Poco::Process::Env& settings = {}) {
        Poco::Process::Env env = {
            {"TESSARY_UI", "terminal"},
            {"DISPLAY", ""},
            {"TESSARY_DOWNLOAD_HOST", host.empty() ? Host() : host},
            {"TESSARY_DATA_DIR", data_.Path()},
            {"TESSARY_SETUP_PUBLIC_KEY", publicKey == "-" ? signer_.PublicKey() : publicKey},
        };
        env.insert(settings.begin(), settings.end());
        return Poco::Process::launch(TESSARY_INSTALLER_PATH, {}, data_.Path(), nullptr, &output,
                                     errors ? errors : &output, env);
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
    static std::string ReadAll(Poco::Pipe& output) {
        output.close(Poco::Pipe::CLOSE_WRITE);
        Poco::PipeInputStream in(output);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string Log() const { return shelltest::ReadIfThere(data_.File("Tessary.log")); }

    const shelltest::SigningKey signer_;
    testsupport::TestHttpServer server_;
    testsupport::TempDir data_;
    testsupport::TempDir output_;
    const std::string record_ = output_.File("record.txt");
};

TEST_F(InstallerProgramTest, DownloadsChecksAndRunsTheSetupProgramThenExitsZero) {
    const std::string script = shelltest::SetupScript("setup", record_);
    server_.AddBytes(kPackagePath, script);
    server_.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign(script));
    Poco::Pipe output;
    Poco::ProcessHandle installer = Launch(output);
    const int status = installer.wait();
    const std::string shown = ReadAll(output);

    EXPECT_EQ(status, 0) << shown << Log();
    EXPECT_NE(shown.find("Varlo Manager Installer\nPlease wait while the Install Wizard downloads "
                         "Varlo Manager. \nThis may take several minutes.\n"),
              std::string::npos)
        << shown;
    const std::string record = shelltest::ReadIfThere(record_);
    EXPECT_TRUE(record.starts_with("setup /AID 0 /D1 ")) << record;
    EXPECT_NE(shown.find("Progress: 100%"), std::string::npos) << shown;
    EXPECT_FALSE(shelltest::Exists(data_.File("VarloManagerSetupFile.exe")));
    EXPECT_EQ(server_.RequestsFor(std::string(kPackagePath) + ".sig").size(), 1u);
}

TEST_F(InstallerProgramTest, TheSchemeSettingFetchesProgramAndSignatureOverHttps) {
    const testsupport::TestCertificates certificates;
    testsupport::TestHttpServer secure(0, certificates.Good());
    const std::string script = shelltest::SetupScript("setup", record_);
    secure.AddBytes(kPackagePath, script);
    secure.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign(script));
    Poco::Pipe output;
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

TEST_F(InstallerProgramTest, ATamperedSetupProgramIsNotRunAndTheExitStatusIsOne) {
    const std::string script = shelltest::SetupScript("setup", record_);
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

TEST_F(InstallerProgramTest, NothingToDownloadExitsOne) {
    Poco::Pipe output;
    Poco::ProcessHandle installer = Launch(output);
    const int status = installer.wait();
    ReadAll(output);
    EXPECT_EQ(status, 1);
    EXPECT_NE(Log().find("Server Response: 404"), std::string::npos) << Log();
}

TEST_F(InstallerProgramTest, EachFailureIsOneLineOnStandardErrorAndInTheLog) {
    const std::string script = shelltest::SetupScript("setup", record_);
    const std::string address = "http://" + Host() + kPackagePath;
    const shelltest::SigningKey stranger;
    struct Case {
        std::string what;
        std::string key;              // "-": the signer's
        std::function<void()> serve;  // sets the server up
        std::string line;             // the start of the line on standard error
        std::string host;             // empty: the test server
    };
    const std::vector<Case> cases = {
        {"404", "-", [] {}, "Download of " + address + "?web_ver=", ""},
        {"server down", "-", [] {},
         "Download of http://127.0.0.1:1" + std::string(kPackagePath) + "?web_ver=", "127.0.0.1:1"},
        {"missing signature", "-", [&] { server_.AddBytes(kPackagePath, script); },
         "Setup program not run, ", ""},
        {"wrong key", stranger.PublicKey(),
         [&] {
             server_.AddBytes(kPackagePath, script);
             server_.AddBytes(std::string(kPackagePath) + ".sig", signer_.Sign(script));
         },
         "Setup program not run, ", ""},
        {"malformed key", "not base64!", [&] { server_.AddBytes(kPackagePath, script); },
         "Setup program not run, ", ""},
        {"no key", "", [&] { server_.AddBytes(kPackagePath, script); },
         "No public key configured (TESSARY_SETUP_PUBLIC_KEY)", ""},
    };
    for (const auto& c : cases) {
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
        ASSERT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << c.what << ": " << shown;
        EXPECT_EQ(shown.rfind(c.line, 0), 0u) << c.what << ": " << shown;
        // The log says the same.
        EXPECT_NE(Log().find(shown.substr(0, shown.size() - 1)), std::string::npos)
            << c.what << ": " << Log();
        EXPECT_FALSE(shelltest::Exists(record_)) << c.what;
        if (c.key.empty()) {
            EXPECT_TRUE(server_.Requests().empty());
        }
    }
}

TEST_F(InstallerProgramTest, SigtermMidDownloadExitsCleanlyAndKeepsTheResumeFiles) {
    testsupport::Route slow = testsupport::Route::Bytes(testsupport::PatternBytes(2000000));
    slow.rateLimit = 20000;
    server_.AddRoute(kPackagePath, slow);
    Poco::Pipe output;
    Poco::ProcessHandle installer = Launch(output);
    // Waits for the workers' requests (the probe's comes first).
    for (int i = 0; i < 600 && server_.RequestsFor(kPackagePath).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(server_.RequestsFor(kPackagePath).size(), 2u);
    ::kill(installer.id(), SIGTERM);
    const int status = installer.wait();
    ReadAll(output);

    EXPECT_EQ(status, 143);
    EXPECT_FALSE(shelltest::Exists(record_));
    bool segmentFile = false;
    for (const auto& entry : std::filesystem::directory_iterator(data_.Path())) {
        segmentFile |=
            entry.path().filename().string().starts_with("VarloManagerSetupFile.exe.vlsegment_0");
    }
    EXPECT_TRUE(segmentFile);
}

}  // namespace

// The installer's window on a virtual display: it appears under its title,
// and a screenshot is kept as a test artefact.
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/dialog/GtkDialogHost.h"
#include "shell/TessaryDlg.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace {

/// Runs a command with its output discarded; true when it succeeded.
bool RunQuietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool OnPath(const std::string& program) { return RunQuietly("command -v " + program); }

/// An Xvfb server on a free display number, stopped at the end.
class VirtualDisplay {
public:
    VirtualDisplay() {
        Poco::Pipe displayNumber;
        server_ = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
            "Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, nullptr,
            &displayNumber, nullptr));
        Poco::PipeInputStream in(displayNumber);
        std::string number;
        std::getline(in, number);
        name_ = ":" + number;
    }
    ~VirtualDisplay() {
        Poco::Process::kill(*server_);
        server_->wait();
    }
    const std::string& Name() const { return name_; }

private:
    std::unique_ptr<Poco::ProcessHandle> server_;
    std::string name_;
};

/// One display for every window test: GTK connects once per process and
/// ends the process when that display goes away.
VirtualDisplay& SharedDisplay() {
    static VirtualDisplay display;
    return display;
}

TEST(GtkWindowTest, TheWindowAppearsWithItsTitle) {
    if (!OnPath("Xvfb") || !OnPath("xwininfo") || !OnPath("import")) {
        GTEST_SKIP() << "Xvfb, x11-utils or imagemagick missing";
    }
    VirtualDisplay& display = SharedDisplay();
    ASSERT_NE(display.Name(), ":");
    shelltest::ScopedSetting displaySetting("DISPLAY", display.Name());
    testsupport::TempDir data;
    shelltest::ScopedSetting dataDir("TESSARY_DATA_DIR", data.Path());
    // Without a key the installer would refuse to download at all.
    const shelltest::SigningKey signer;
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", signer.PublicKey());
    // A slow download keeps the window up with its percentage climbing.
    testsupport::TestHttpServer server;
    testsupport::Route slow = testsupport::Route::Bytes(testsupport::PatternBytes(1000000));
    slow.rateLimit = 20000;
    server.AddRoute("/download/vlm/VarloManagerSetupFile.exe", slow);
    server.AddBytes("/download/vlm/VarloManagerSetupFile.exe.sig", signer.Sign("the program"));
    shelltest::ScopedSetting host("TESSARY_DOWNLOAD_HOST",
                                  "127.0.0.1:" + std::to_string(server.Port()));

    auto windowHost = platform::GtkDialogHost::Create();
    ASSERT_TRUE(windowHost);
    const std::string folder = TESSARY_ARTEFACT_DIR;
    std::filesystem::create_directories(folder);
    const std::string window = folder + "/installer-window.png";
    const std::string screen = folder + "/installer-screen.png";
    // Shots of an earlier run must not count for this one.
    std::filesystem::remove(window);
    std::filesystem::remove(screen);

    bool found = false;
    std::thread camera([&] {
        // "import -window NAME" waits for a mouse click when no window has
        // that title yet, so xwininfo, which only looks, waits for the window.
        const std::string title = "'Varlo Manager Installer'";
        for (int i = 0; i < 120 && !found; ++i) {
            found = RunQuietly("xwininfo -display " + display.Name() + " -name " + title);
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        const auto shoot = [&](const std::string& target, const std::string& file) {
            RunQuietly("timeout 30 import -display " + display.Name() + " -window " + target +
                       " '" + file + "'");
        };
        // The first percentage shows one and a half seconds after the window
        // opens; by now it has climbed a few times.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        if (found) {
            shoot(title, window);
            shoot("root", screen);
        }
        windowHost->Quit(0);
    });
    {
        tessary::CTessaryDlg dialog(*windowHost);
        EXPECT_EQ(windowHost->RunModal(dialog), 0);
    }
    camera.join();
    EXPECT_TRUE(found);
    EXPECT_TRUE(shelltest::Exists(window));
    EXPECT_TRUE(shelltest::Exists(screen));
    shelltest::ResetRootLogger();
}

TEST(GtkWindowTest, AFailureStaysInTheWindowBeforeItCloses) {
    if (!OnPath("Xvfb") || !OnPath("xwininfo") || !OnPath("import")) {
        GTEST_SKIP() << "Xvfb, x11-utils or imagemagick missing";
    }
    VirtualDisplay& display = SharedDisplay();
    ASSERT_NE(display.Name(), ":");
    shelltest::ScopedSetting displaySetting("DISPLAY", display.Name());
    testsupport::TempDir data;
    shelltest::ScopedSetting dataDir("TESSARY_DATA_DIR", data.Path());
    // No key: the installer says so a second after opening, then closes.
    shelltest::ScopedSetting key("TESSARY_SETUP_PUBLIC_KEY", "");
    auto windowHost = platform::GtkDialogHost::Create();
    ASSERT_TRUE(windowHost);
    const std::string folder = TESSARY_ARTEFACT_DIR;
    std::filesystem::create_directories(folder);
    const std::string shot = folder + "/installer-failure.png";
    std::filesystem::remove(shot);

    const std::string title = "'Varlo Manager Installer'";
    bool found = false;
    bool stillShown = false;
    std::atomic<bool> closed{false};
    std::thread camera([&] {
        for (int i = 0; i < 120 && !found; ++i) {
            found = RunQuietly("xwininfo -display " + display.Name() + " -name " + title);
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        // Past the start (one second), well before the failure's close.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        stillShown =
            !closed && RunQuietly("xwininfo -display " + display.Name() + " -name " + title);
        if (stillShown)
            RunQuietly("timeout 30 import -display " + display.Name() + " -window " + title + " '" +
                       shot + "'");
    });
    {
        tessary::CTessaryDlg dialog(*windowHost);
        EXPECT_EQ(windowHost->RunModal(dialog), 0);
        closed = true;
        EXPECT_FALSE(dialog.HasRunSetupProgram());
    }
    camera.join();
    EXPECT_TRUE(found);
    EXPECT_TRUE(stillShown);
    EXPECT_TRUE(shelltest::Exists(shot));
    EXPECT_NE(shelltest::ReadIfThere(data.File("Tessary.log")).find("no public key configured"),
              std::string::npos);
    shelltest::ResetRootLogger();
}

/// Shows a failure and asks to close as it opens, then ends its loop at
/// once, before the failure's time on screen is over.
class FailAndQuit : public platform::DialogClient {
public:
    explicit FailAndQuit(platform::DialogHost& host) : host_(host) {}
    void OnInitDialog() override {
        host_.ShowFailure("failed");
        host_.PostMessage(platform::kCloseMessage);
        host_.Quit(0);
    }
    void OnTimer(int) override {}
    void OnMessage(unsigned) override {}

private:
    platform::DialogHost& host_;
};

/// Quits when its timer fires.
class QuitOnTimer : public platform::DialogClient {
public:
    explicit QuitOnTimer(platform::DialogHost& host) : host_(host) {}
    void OnInitDialog() override { host_.SetTimer(1, kWaitMs); }
    void OnTimer(int) override {
        fired_ = true;
        host_.Quit(0);
    }
    void OnMessage(unsigned) override {}
    bool Fired() const { return fired_; }
    static constexpr int kWaitMs = platform::GtkDialogHost::kFailureShownMs + 1000;

private:
    platform::DialogHost& host_;
    bool fired_ = false;
};

TEST(GtkWindowTest, AWindowGoneBeforeItsFailureClosedLeavesNothingToALaterOne) {
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb missing";
    VirtualDisplay& display = SharedDisplay();
    ASSERT_NE(display.Name(), ":");
    shelltest::ScopedSetting displaySetting("DISPLAY", display.Name());
    {
        auto first = platform::GtkDialogHost::Create();
        ASSERT_TRUE(first);
        FailAndQuit client(*first);
        EXPECT_EQ(first->RunModal(client), 0);
    }
    // The first window's delayed close falls due while this one runs: it
    // must not end this loop (or touch the gone host).
    auto second = platform::GtkDialogHost::Create();
    ASSERT_TRUE(second);
    QuitOnTimer client(*second);
    EXPECT_EQ(second->RunModal(client), 0);
    EXPECT_TRUE(client.Fired());
}

}  // namespace

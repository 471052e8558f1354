/*
 * Checks the package downloader inside the test process, against local HTTP servers. The address
 * and percentage tests call static functions and need no server. The others point the host setting
 * at the fixture's server, attach a recorder as listener, start a download and then judge it by
 * the reported error codes, the completed tasks and the requests each server saw. The listener is
 * attached before the start, because a failure may be reported while StartDownload is still
 * running.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "downloader/task/DownloadTask.h"
#include "shell/PackageDownloader.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace {

using tessary::CPackageDownloader;

// Where the servers offer the package. Requests are looked up by this path alone, while their
// target also carries the version query.
constexpr const char* kPackagePath = "/download/vlm/VarloManagerSetupFile.exe";

/// Records what the controller tells the dialog.
class FinishRecorder : public tessary::IPackageDownloadListener, public shelltest::CallCounter {
public:
    void OnDownloadFinished(tessary::ErrorSet errors) override {
        {
            // The lock covers only the assignment and is released before Count, so a thread woken
            // by the count does not find it still held.
            std::lock_guard<std::mutex> lock(mutex_);
            errors_ = std::move(errors);
        }
        // Counting comes last: a test that returns from WaitForCall must find the errors already
        // stored.
        Count();
    }
    // Gives just the codes, in the set's own order. An empty list means success only after a call
    // has come in, since it is empty before the first report as well.
    std::vector<int32_t> Codes() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int32_t> codes;
        for (const auto& entry : errors_) codes.push_back(entry.first);
        return codes;
    }

private:
    std::mutex mutex_;  // guards errors_
    tessary::ErrorSet errors_;
};

// The controller is a local of each test, so it is destroyed before the recorder it reports to and
// before the server and folder it uses.
class PackageDownloaderTest : public ::testing::Test {
protected:
    std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
    /// Waits for `controller` to finish: no failure, one file, holding `bytes`.
    void ExpectOneExactFile(CPackageDownloader& controller, const std::string& bytes) {
        // A failed ASSERT leaves only this helper, and the calling test carries on with its next
        // line.
        ASSERT_TRUE(recorder_.WaitForCall());
        EXPECT_TRUE(recorder_.Codes().empty());
        const auto completed = controller.GetCompletedTasks();
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(testsupport::ReadFile(common::ToUtf8(completed[0]->GetTargetPath())), bytes);
    }

    testsupport::TestHttpServer server_;
    testsupport::TempDir folder_;
    // Host() reads the server's port while the members are being built, so server_ has to be
    // declared first. Tests that need another host set the variable again in their own scope.
    shelltest::ScopedSetting host_{"TESSARY_DOWNLOAD_HOST", Host()};
    FinishRecorder recorder_;
};

TEST(PackageAddressTest, VersionGoesIntoTheQuery) {
    struct Case {
        std::wstring address;
        std::string version;
        std::wstring expected;
    };
    // The version is joined with "?" when the address has no query and with "&" when it has one.
    // An empty version still leaves "web_ver=" behind, while an empty address stays empty instead
    // of turning into a bare query.
    const Case cases[] = {
        {L"http://h/x.exe", "1.0.0.68", L"http://h/x.exe?web_ver=1.0.0.68"},
        {L"http://h/x.exe?a=1", "1.0.0.68", L"http://h/x.exe?a=1&web_ver=1.0.0.68"},
        {L"http://h/x.exe", "", L"http://h/x.exe?web_ver="},
        {L"", "1.0.0.68", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CPackageDownloader::AddressWithVersion(c.address, c.version), c.expected);
    }
}

TEST(PackageAddressTest, TheOneAddressUsesTheDownloadHostSetting) {
    shelltest::ScopedSetting host("TESSARY_DOWNLOAD_HOST", "example.test:8080");
    EXPECT_EQ(CPackageDownloader::PackageAddresses(),
              std::vector<std::wstring>{
                  L"http://example.test:8080/download/vlm/VarloManagerSetupFile.exe"});
}

TEST(PackageAddressTest, MirrorsFollowTheDownloadHostInTheirOrder) {
    shelltest::ScopedSetting host("TESSARY_DOWNLOAD_HOST", "example.test");
    // Commas, blanks and tabs all separate mirrors, and empty pieces are dropped. The last text
    // therefore gives a.test:81, b.test and c.test after the download host, with nothing for the
    // trailing comma.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {"example.test"}},
        {"a.test", {"example.test", "a.test"}},
        {" a.test:81, b.test\tc.test ,", {"example.test", "a.test:81", "b.test", "c.test"}},
    };
    for (const auto& [mirrors, hosts] : cases) {
        shelltest::ScopedSetting setting("TESSARY_DOWNLOAD_MIRRORS", mirrors);
        EXPECT_EQ(CPackageDownloader::DownloadHosts(), hosts) << mirrors;
    }
}

TEST(PackageAddressTest, TheSchemeSettingChoosesHttps) {
    shelltest::ScopedSetting host("TESSARY_DOWNLOAD_HOST", "example.test");
    // An unknown scheme such as gopher falls back to http and is not copied into the address.
    for (const auto& [scheme, address] : std::vector<std::pair<std::string, std::wstring>>{
             {"https", L"https://example.test/download/vlm/VarloManagerSetupFile.exe"},
             {"http", L"http://example.test/download/vlm/VarloManagerSetupFile.exe"},
             {"gopher", L"http://example.test/download/vlm/VarloManagerSetupFile.exe"}}) {
        shelltest::ScopedSetting chosen("TESSARY_DOWNLOAD_SCHEME", scheme);
        EXPECT_EQ(CPackageDownloader::PackageAddresses(), std::vector<std::wstring>{address})
            << scheme;
    }
}

TEST(PackageProgressTest, PercentOfOneTask) {
    // A task with nothing to fetch counts as done, which also avoids dividing by zero. The other
    // results are held between 0 and 100: 1500 of 1000 gives 100, and -5 gives 0.
    EXPECT_DOUBLE_EQ(CPackageDownloader::TaskPercent(0, 0), 100.0);
    EXPECT_DOUBLE_EQ(CPackageDownloader::TaskPercent(250, 1000), 25.0);
    EXPECT_DOUBLE_EQ(CPackageDownloader::TaskPercent(1500, 1000), 100.0);
    EXPECT_DOUBLE_EQ(CPackageDownloader::TaskPercent(-5, 1000), 0.0);
}

TEST_F(PackageDownloaderTest, DownloadsThePackageWithTheVersionInTheAddress) {
    const std::string bytes = testsupport::PatternBytes(300000);
    server_.AddBytes(kPackagePath, bytes);
    CPackageDownloader controller(common::FromUtf8(folder_.Path()));
    controller.SetListener(&recorder_);
    EXPECT_EQ(controller.GetProgress(), 0.0);

    ASSERT_TRUE(controller.StartDownload());
    ExpectOneExactFile(controller, bytes);
    EXPECT_DOUBLE_EQ(controller.GetProgress(), 100.0);

    const auto requests = server_.RequestsFor(kPackagePath);
    ASSERT_FALSE(requests.empty());
    // The version must be in every request for the package, the probe's included.
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, std::string(kPackagePath) + "?web_ver=1.0.0.68");
    }
}

TEST_F(PackageDownloaderTest, AStartFailureIsReportedOnceBeforeStartDownloadReturns) {
    // No route: the server answers 404.
    CPackageDownloader controller(common::FromUtf8(folder_.Path()));
    controller.SetListener(&recorder_);
    EXPECT_FALSE(controller.StartDownload());
    // There is no wait before this check: the report has to arrive within the call itself, and
    // only once.
    EXPECT_EQ(recorder_.Calls(), 1);
    // -12404 is the code for an answer of 404.
    EXPECT_EQ(recorder_.Codes(), std::vector<int32_t>{-12404});
    EXPECT_TRUE(controller.GetCompletedTasks().empty());
    EXPECT_EQ(controller.GetProgress(), 0.0);
}

TEST_F(PackageDownloaderTest, AnUnreachableHostHandsThePackageToTheNextMirror) {
    const std::string bytes = testsupport::PatternBytes(200000);
    server_.AddBytes(kPackagePath, bytes);
    // Nothing listens on port 1; the second mirror is
    // never asked.
    shelltest::ScopedSetting host("TESSARY_DOWNLOAD_HOST", "127.0.0.1:1");
    // The order to try is the dead host, the fixture's server, then this one. The second delivers
    // the file, so this server exists only to show that the search stopped there.
    testsupport::TestHttpServer unused;
    shelltest::ScopedSetting mirrors("TESSARY_DOWNLOAD_MIRRORS",
                                     Host() + ",127.0.0.1:" + std::to_string(unused.Port()));
    CPackageDownloader controller(common::FromUtf8(folder_.Path()));
    controller.SetListener(&recorder_);

    ASSERT_TRUE(controller.StartDownload());
    ExpectOneExactFile(controller, bytes);
    EXPECT_FALSE(server_.RequestsFor(kPackagePath).empty());
    EXPECT_TRUE(unused.Requests().empty());
}

TEST_F(PackageDownloaderTest, AdaptiveDownloadsTakeTheMirrorsAsSourcesOfOneFile) {
    // With this setting the mirrors share the work on one file, instead of standing by until the
    // host cannot be reached.
    shelltest::ScopedSetting adaptive("TESSARY_ADAPTIVE", "1");
    const std::string bytes = testsupport::PatternBytes(3000000);
    testsupport::TestHttpServer mirror;
    // Both servers must offer the same bytes, as the finished file is put together from ranges of
    // either and then compared with them.
    for (auto* server : {&server_, &mirror}) {
        testsupport::Route route = testsupport::Route::Bytes(bytes);
        route.rateLimit = 400000;  // both still serve when every connection starts
        server->AddRoute(kPackagePath, route);
    }
    shelltest::ScopedSetting mirrors("TESSARY_DOWNLOAD_MIRRORS",
                                     "127.0.0.1:" + std::to_string(mirror.Port()));
    CPackageDownloader controller(common::FromUtf8(folder_.Path()));
    controller.SetListener(&recorder_);

    ASSERT_TRUE(controller.StartDownload());
    ExpectOneExactFile(controller, bytes);
    // Each host served a range of the one file, not only a probe's two bytes.
    for (auto* server : {&server_, &mirror}) {
        bool served = false;
        for (const auto& request : server->RequestsFor(kPackagePath)) {
            const auto range = request.Header("Range");
            // A probe asks for "bytes=0-1". Only a request with some other range counts as work on
            // the file, and one with no Range header does not count.
            served = served || (range && *range != "bytes=0-1");
        }
        EXPECT_TRUE(served) << server->Port();
    }
}

TEST_F(PackageDownloaderTest, AMirrorIsNotAskedWhenTheHostAnswersWithAFailure) {
    // The host answers 404: it was reached, so its answer stands.
    testsupport::TestHttpServer mirror;
    // The mirror does have the package, so a downloader that went on to it would succeed and the
    // checks below would fail.
    mirror.AddBytes(kPackagePath, testsupport::PatternBytes(1000));
    shelltest::ScopedSetting mirrors("TESSARY_DOWNLOAD_MIRRORS",
                                     "127.0.0.1:" + std::to_string(mirror.Port()));
    CPackageDownloader controller(common::FromUtf8(folder_.Path()));
    controller.SetListener(&recorder_);
    EXPECT_FALSE(controller.StartDownload());
    EXPECT_EQ(recorder_.Codes(), std::vector<int32_t>{-12404});
    EXPECT_TRUE(mirror.Requests().empty());
}

TEST_F(PackageDownloaderTest, ADownloadThatFailsAfterItStartedEndsTheDownload) {
    testsupport::Route slow = testsupport::Route::Bytes(testsupport::PatternBytes(400000));
    // The transfer has to be still running when the server stops, so it is slowed down.
    slow.rateLimit = 20000;
    server_.AddRoute(kPackagePath, slow);
    CPackageDownloader controller(common::FromUtf8(folder_.Path()));
    controller.SetListener(&recorder_);
    ASSERT_TRUE(controller.StartDownload());
    // The server goes away mid-transfer; every retry is refused.
    server_.Stop();

    ASSERT_TRUE(recorder_.WaitForCall());
    // The start had succeeded, so this failure arrives later through the listener. Its code
    // differs from the -12404 of a server that answered.
    EXPECT_EQ(recorder_.Codes(), std::vector<int32_t>{-10609});
    EXPECT_TRUE(controller.GetCompletedTasks().empty());
    EXPECT_EQ(recorder_.Calls(), 1);
}

TEST_F(PackageDownloaderTest, ShutdownMidDownloadKeepsTheResumeFilesAndReportsNothing) {
    testsupport::Route slow = testsupport::Route::Bytes(testsupport::PatternBytes(400000));
    slow.rateLimit = 4000;
    server_.AddRoute(kPackagePath, slow);
    {
        // Leaving this block destroys the controller in the middle of its download, and that is
        // the shutdown being tested. The recorder lives outside the block and can be read
        // afterwards.
        CPackageDownloader controller(common::FromUtf8(folder_.Path()));
        controller.SetListener(&recorder_);
        ASSERT_TRUE(controller.StartDownload());
        // Wait until the workers' requests reached the server (the probe's
        // came first).
        ASSERT_TRUE(server_.WaitForRequests(kPackagePath, 2));
    }
    // Giving up on purpose is neither a success nor a failure, so the listener must not hear of
    // it.
    EXPECT_EQ(recorder_.Calls(), 0);
    // The names are collected first so that a failed check can print what the folder really held.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
        names.push_back(entry.path().filename().string());
    }
    const auto hasSegmentFile = [&names] {
        for (const auto& name : names) {
            // A result of 0 means the name starts with this text. Whatever follows it is left
            // open.
            if (name.find("VarloManagerSetupFile.exe.vlsegment_0") == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(hasSegmentFile()) << ::testing::PrintToString(names);
}

}  // namespace

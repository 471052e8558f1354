// A sha-256 that the probe's answer announces ("Digest", "Repr-Digest") is
// checked before naming only where the configuration asks for it: the
// engine's defaults (the installer's) leave such a header unread.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TaskHarness.h"
#include "downloader/model/Config.h"
#include "downloader/task/DownloadTask.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace {

using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

TEST(AnnouncedDigestTest, CheckedOnlyWhenTheConfigurationAsks) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(300000, 21);
    // The sha-256 of "hello": not the body's.
    testsupport::Route route = testsupport::Route::Bytes(body);
    route.headers = {{"Repr-Digest", "sha-256=:LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=:"}};
    server.AddRoute("/a.bin", route);
    for (const bool check : {false, true}) {
        testsupport::TempDir folder;
        auto config = tasktest::LocalConfig(2);
        if (check) config->SetCheckAnnouncedDigest(true);
        tasktest::RecordingListener listener;
        auto [task, code] =
            tasktest::StartTask(server.Url("/a.bin"), folder.Path(), config, listener);
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(listener.WaitForEnd());
        EXPECT_EQ(listener.Saw("task complete"), !check);
        task.reset();  // lets the target lock go
        const std::string kept = check ? "a.bin.checksum-mismatch" : "a.bin";
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{kept}) << check;
        EXPECT_EQ(Sha256File(folder.File(kept)), Sha256Hex(body));
    }
}

}  // namespace

// A download task over HTTPS: the connections after the first resume its TLS
// session instead of a full handshake each.
#include <gtest/gtest.h>

#include <string>

#include "TaskHarness.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"
#include "tests/transfer/WorkerRecorder.h"

namespace {

TEST(HttpsTaskTest, LaterConnectionsResumeTheTlsSession) {
    const testsupport::TestCertificates certificates;
    testsupport::TestHttpServer server(0, certificates.Good());
    const std::string body = testsupport::PatternBytes(600000, 71);
    server.AddBytes("/f.bin", body);
    testsupport::TempDir folder;
    auto config = tasktest::LocalConfig(3);
    config->SetCaFile(common::FromUtf8(certificates.CaFile()));
    downloader::testing::LogCapture log;
    tasktest::RecordingListener listener;

    auto [task, code] = tasktest::StartTask(server.Url("/f.bin"), folder.Path(), config, listener);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(listener.WaitForEnd());
    task.reset();

    EXPECT_TRUE(listener.Saw("task complete"));
    EXPECT_EQ(testsupport::Sha256File(folder.File("f.bin")), testsupport::Sha256Hex(body));
    // The probe's connection makes the session and the workers resume it. A
    // server may refuse to resume a ticket twice, so not every worker must.
    EXPECT_GE(log.LinesWith("TLS session resumed with 127.0.0.1:").size(), 1u);
}

}  // namespace

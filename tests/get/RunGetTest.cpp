// The run loop in-process: quick three-connection downloads in a row each
// end with exit code 0, the final path on the output and the exact file.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sstream>

#include "apps/get/GetCommand.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

TEST(RunGetTest, QuickDownloadsInARowEachComplete) {
    testsupport::TestHttpServer server;
    const std::string body = testsupport::PatternBytes(100 * 1024, 41);
    server.AddBytes("/small.bin", body);
    const int neverInterrupted = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(neverInterrupted, 0);
    for (int run = 0; run < 20; ++run) {
        testsupport::TempDir folder;
        tessaryget::GetOptions options;
        options.urls = {server.Url("/small.bin")};
        options.directory = folder.Path();
        options.retryWaitMs = 10;
        std::ostringstream out, err;
        const int code = tessaryget::RunGet(options, {out, err, neverInterrupted, false});
        ASSERT_EQ(code, tessaryget::kExitSuccess) << "run " << run << ": " << err.str();
        EXPECT_EQ(out.str(), folder.File("small.bin") + "\n");
        ASSERT_EQ(testsupport::Sha256File(folder.File("small.bin")), testsupport::Sha256Hex(body));
    }
    close(neverInterrupted);
}

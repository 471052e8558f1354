// The run loop in-process: many quick downloads in a row, the case where
// segments complete before their neighbours have reported anything.
#include "apps/get/GetCommand.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

TEST(RunGetTest, SmallFilesCompleteEveryTime) {
    testsupport::TestHttpServer server;
    const std::string body = testsupport::PatternBytes(100 * 1024, 41);
    server.AddBytes("/small.bin", body);
    const int neverInterrupted = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(neverInterrupted, 0);
    for (int run = 0; run < 40; ++run) {
        testsupport::TempDir folder;
        tessaryget::GetOptions options;
        options.url = server.Url("/small.bin");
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

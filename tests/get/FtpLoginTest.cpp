// An FTP login given with -u goes to the server as given: "@", ":" and
// "/" in the user name or password need no escaping.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "GetRun.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFtpServer.h"

namespace {

const std::string kBody = testsupport::PatternBytes(300000, 71);

TEST(FtpLoginTest, TheLoginGoesToTheServerAsGiven) {
    testsupport::TestFtpServer ftp;
    ftp.AllowAnonymous(false);
    ftp.AddUser("b@b", "p@:/w");
    ftp.AddFile("/f.bin", kBody);
    testsupport::TempDir folder;
    const auto run =
        gettest::RunGetMain({"-q", "-d", folder.Path(), "-u", "b@b:p@:/w", ftp.Url("/f.bin")});
    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(testsupport::Sha256File(folder.File("f.bin")), testsupport::Sha256Hex(kBody));
    const auto commands = ftp.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "USER b@b"), commands.end());
}

}  // namespace

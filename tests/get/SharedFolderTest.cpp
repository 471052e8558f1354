// A download folder others may write in: they could swap the download's files
// there, so a run says so once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace {

const std::string kProgram = TESSARY_GET_PATH;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Moves on by one character after each hit, so overlapping matches would count too; text
    // without the part gives 0.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(SharedFolderTest, AFolderOthersCanWriteWithoutTheStickyBitIsNamedOnce) {
    testsupport::TestHttpServer server;
    server.AddBytes("/a.bin", testsupport::PatternBytes(3000, 5));
    server.AddBytes("/b.bin", testsupport::PatternBytes(3000, 6));
    testsupport::TempDir outer;
    testsupport::TempDir logs;
    // Write permission for group or others earns the warning unless the sticky bit keeps them from
    // renaming or deleting files they do not own: 0777 and 0770 give one, 01777 and 0755 none.
    const struct {
        std::string folder;
        mode_t mode;
        std::size_t warnings;
    } cases[] = {{"open", 0777, 1}, {"group", 0770, 1}, {"sticky", 01777, 0}, {"own", 0755, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = outer.File(c.folder);
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        // Set by chmod because the umask could trim a mode given at creation.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // Two downloads share one run, so a warning printed per file would be counted twice.
        const auto run = gettest::RunToEnd(
            kProgram, {"-d", folder, server.Url("/a.bin"), server.Url("/b.bin")}, logs.Path());
        EXPECT_EQ(run.end.code, 0) << run.errors;
        EXPECT_EQ(Count(run.errors, "others can write in " + folder), c.warnings) << run.errors;
    }
}

}  // namespace

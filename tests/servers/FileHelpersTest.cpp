/*
 * Checks the helpers the server tests rely on: repeatable byte patterns, SHA-256 over strings and
 * files, and temporary folders. The file cases write through a TempDir and read back, so a failure
 * there can come from either side.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

TEST(FileHelpers, PatternBytesAreDeterministicAndSeedDependent) {
    const std::string a = PatternBytes(4099, 1);
    EXPECT_EQ(a, PatternBytes(4099, 1));
    EXPECT_NE(a, PatternBytes(4099, 2));
    EXPECT_EQ(PatternBytes(10, 1), a.substr(0, 10));
    // No 8-byte stretch repeats at a nearby offset, so a shifted copy shows.
    EXPECT_NE(a.substr(0, 4000), a.substr(8, 4000));
    EXPECT_NE(a.substr(0, 4000), a.substr(1, 4000));
}

TEST(FileHelpers, Sha256OfBytesAndFilesAgree) {
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir dir;
    // 3145733 bytes, an odd size, so reading in power-of-two blocks must also handle a partial
    // last block.
    const std::string bytes = PatternBytes(3 * 1024 * 1024 + 5);
    WriteFile(dir.File("f"), bytes);
    EXPECT_EQ(ReadFile(dir.File("f")), bytes);
    EXPECT_EQ(Sha256File(dir.File("f")), Sha256Hex(bytes));
    EXPECT_THROW(Sha256File(dir.File("missing")), std::runtime_error);
}

TEST(FileHelpers, TempDirIsFreshAndRemovedWithItsContents) {
    std::string path;
    {
        TempDir dir;
        path = dir.Path();
        EXPECT_EQ(path.back(), '/');
        EXPECT_TRUE(std::filesystem::is_empty(path));
        std::filesystem::create_directory(dir.File("sub"));
        WriteFile(dir.File("sub/x"), "x");
        // Created while the first folder still exists, so the two paths must differ.
        TempDir other;
        EXPECT_NE(other.Path(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace testsupport

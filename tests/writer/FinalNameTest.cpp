// The naming step on file systems with and without RENAME_NOREPLACE and hard
// links: a file already under the name is replaced only when asked, and then
// in one step; never lost.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Text.h"
#include "downloader/writer/FinalName.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"

using downloader::GiveFinalName;
using downloader::NamingCalls;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::Sha256File;
using testsupport::Sha256Hex;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// What a file system without some of the calls answers.
struct FileSystem {
    const char* name;
    bool noReplaceFlag;
    bool hardLinks;
};

const FileSystem kFileSystems[] = {
    {"local", true, true},
    {"without RENAME_NOREPLACE", false, true},
    {"without RENAME_NOREPLACE or hard links", false, false},
};

// Every call the naming step made, with whether the target was there then.
struct Call {
    std::string what;
    unsigned int flags;
    bool targetThere;
};

class FinalNameTest : public ::testing::TestWithParam<FileSystem> {
protected:
    FinalNameTest() {
        WriteFile(data_, body_);
        calls_.rename = [this](const std::string& from, const std::string& to, unsigned int flags) {
            seen_.push_back({"rename", flags, fs::exists(fs::symlink_status(to))});
            if ((flags & RENAME_NOREPLACE) && !GetParam().noReplaceFlag) {
                errno = EINVAL;
                return -1;
            }
            return downloader::SystemRename(from, to, flags);
        };
        calls_.link = [this](const std::string& from, const std::string& to) {
            seen_.push_back({"link", 0, fs::exists(fs::symlink_status(to))});
            if (!GetParam().hardLinks) {
                errno = EPERM;
                return -1;
            }
            return downloader::SystemLink(from, to);
        };
    }

    bool Name(const std::string& target, bool replace) {
        target_ = common::FromUtf8(target);
        return GiveFinalName(calls_, data_, target_, replace);
    }

    testsupport::TempDir folder_;
    const std::string data_ = folder_.File("f.bin.vlsegment_0");
    const std::string body_ = PatternBytes(70000, 3);
    const std::string old_ = "the user's own file";
    NamingCalls calls_;
    std::vector<Call> seen_;
    std::wstring target_;
};

TEST_P(FinalNameTest, FreeNameIsTaken) {
    ASSERT_TRUE(Name(folder_.File("f.bin"), false));
    EXPECT_EQ(target_, common::FromUtf8(folder_.File("f.bin")));
    EXPECT_EQ(Sha256File(folder_.File("f.bin")), Sha256Hex(body_));
    EXPECT_FALSE(fs::exists(data_));
}

TEST_P(FinalNameTest, ExistingFileIsNeverReplacedUnlessAsked) {
    WriteFile(folder_.File("f.bin"), old_);
    ASSERT_TRUE(Name(folder_.File("f.bin"), false));
    EXPECT_EQ(target_, common::FromUtf8(folder_.File("f (1).bin")));
    EXPECT_EQ(ReadFile(folder_.File("f.bin")), old_);
    EXPECT_EQ(Sha256File(folder_.File("f (1).bin")), Sha256Hex(body_));
    EXPECT_FALSE(fs::exists(data_));
}

// Replaced by one rename over it: the old file was there until that call.
TEST_P(FinalNameTest, OverwriteReplacesInOneStep) {
    WriteFile(folder_.File("f.bin"), old_);
    ASSERT_TRUE(Name(folder_.File("f.bin"), true));
    EXPECT_EQ(target_, common::FromUtf8(folder_.File("f.bin")));
    EXPECT_EQ(Sha256File(folder_.File("f.bin")), Sha256Hex(body_));
    EXPECT_FALSE(fs::exists(data_));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].what, "rename");
    EXPECT_EQ(seen_[0].flags, 0u);
    EXPECT_TRUE(seen_[0].targetThere);
}

// A folder under the name is no file to replace: it stays, with the file beside it.
TEST_P(FinalNameTest, FolderUnderTheNameIsKept) {
    fs::create_directory(folder_.File("f.bin"));
    WriteFile(folder_.File("f.bin/inside"), old_);
    ASSERT_TRUE(Name(folder_.File("f.bin"), true));
    EXPECT_EQ(target_, common::FromUtf8(folder_.File("f (1).bin")));
    EXPECT_EQ(ReadFile(folder_.File("f.bin/inside")), old_);
    EXPECT_EQ(Sha256File(folder_.File("f (1).bin")), Sha256Hex(body_));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FinalNameTest, ::testing::ValuesIn(kFileSystems),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace

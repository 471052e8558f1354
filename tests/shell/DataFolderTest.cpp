/*
 * Checks which folders DataFolderProblem accepts, using real folders with real owners and modes.
 * An empty result means accepted; otherwise the text names the offending path, which may be the
 * folder itself, its parent or a link. The first test changes owners and so runs only as root; the
 * second changes the working directory of the whole process and puts it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "shell/DataFolder.h"
#include "tests/support/TempDir.h"

namespace {

using tessary::DataFolderProblem;

// Real folders in the situations another user could use to slip a program
// of theirs into the installer's folder.
TEST(DataFolderTest, AFolderAnotherUserCanChangeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        std::function<std::string(const testsupport::TempDir&)> make;  // the folder to check
        std::string problem;  // after the folder's own path; empty: accepted
    };
    // Builds parent/data inside the temporary folder. The modes are set with chmod because the
    // mode of a newly created folder depends on the umask. The data folder itself is private, so a
    // case that wants it otherwise changes it afterwards.
    const auto folderIn = [](const testsupport::TempDir& temp, mode_t parentMode,
                             uid_t parentOwner) {
        std::filesystem::create_directory(temp.File("parent"));
        ::chmod(temp.File("parent").c_str(), parentMode);
        ::chown(temp.File("parent").c_str(), parentOwner, 0);
        std::filesystem::create_directory(temp.File("parent/data"));
        ::chmod(temp.File("parent/data").c_str(), 0700);
        return temp.File("parent/data/");
    };
    // Mode 01777 passes where 0777 does not: in a sticky folder, users cannot rename or delete
    // entries that belong to others.
    const std::vector<Case> cases = {
        {"private", [&](const auto& t) { return folderIn(t, 0755, 0); }, ""},
        {"under a sticky shared folder", [&](const auto& t) { return folderIn(t, 01777, 0); }, ""},
        {"writable by the group",
         [&](const auto& t) {
             const std::string folder = folderIn(t, 0755, 0);
             ::chmod(folder.c_str(), 0770);
             return folder;
         },
         "parent/data can be written by other users"},
        {"another user's",
         [&](const auto& t) {
             const std::string folder = folderIn(t, 0755, 0);
             ::chown(folder.c_str(), kNobody, kNobody);
             return folder;
         },
         "parent/data is owned by another user"},
        {"a link to a private folder",
         [&](const auto& t) {
             const std::string folder = folderIn(t, 0755, 0);
             std::filesystem::create_directory_symlink(t.File("parent/data"), t.File("link"));
             // The trailing slash would make the system follow the link, yet the link itself must
             // be reported.
             return t.File("link/");
         },
         "link is a symbolic link"},
        {"under a folder everyone can write", [&](const auto& t) { return folderIn(t, 0777, 0); },
         "parent can be written by other users"},
        {"under another user's folder", [&](const auto& t) { return folderIn(t, 0755, kNobody); },
         "parent is owned by another user"},
        {"missing", [](const auto& t) { return t.File("missing/"); },
         "missing: No such file or directory"},
    };
    for (const auto& c : cases) {
        // A new folder per case, so the modes and owners of one case cannot affect the next.
        const testsupport::TempDir temp;
        const std::string folder = c.make(temp);
        const std::string expected = c.problem.empty() ? "" : temp.Path() + c.problem;
        EXPECT_EQ(DataFolderProblem(folder), expected) << c.what;
    }
}

TEST(DataFolderTest, ARelativeFolderIsCheckedWhereItLies) {
    const testsupport::TempDir temp;
    ASSERT_TRUE(tessary::CreateDataFolder(temp.File("data/")));
    const std::string here = std::filesystem::current_path();
    std::filesystem::current_path(temp.Path());
    EXPECT_EQ(DataFolderProblem("data/"), "");
    ::chmod("data", 0707);
    // 0707 gives write access to others but not to the group. The message holds the absolute path
    // even though a relative one was passed.
    EXPECT_EQ(DataFolderProblem("data"), temp.File("data") + " can be written by other users");
    std::filesystem::current_path(here);
}

}  // namespace

/*
 * Picks the installer's working folder, creates it, and tells whether another user could tamper
 * with what lies there. The location comes from a setting, or else from the effective user and the
 * environment. The check starts at the folder itself and climbs to the root; the first problem
 * found is returned as text, and an empty string means none. The folder has to exist before it is
 * checked, since a failed lstat counts as a problem too.
 */
#include "shell/DataFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Settings.h"

namespace tessary {
namespace {

std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

std::string CommonDataFolder() {
    if (::geteuid() == 0) return "/var/lib/";
    // A relative XDG_DATA_HOME is ignored, and HOME decides instead.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return WithSlash(xdg);
    const char* home = std::getenv("HOME");
    return WithSlash(home && *home ? home : ".") + ".local/share/";
}

/// The path made absolute, without its trailing "/".
std::string Absolute(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        absolute = WithSlash(cwd ? cwd : "") + absolute;
        std::free(cwd);
    }
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    return absolute;
}

bool OwnedByRootOrMe(const struct stat& info) {
    return info.st_uid == 0 || info.st_uid == ::geteuid();
}

bool WritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

/// Why a folder above the data folder lets another user replace what lies
/// below it, or empty.
std::string AncestorProblem(const std::string& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return folder + ": " + std::strerror(errno);
    // A link the system made (/home to /var/home) is root's; one another
    // user made can be pointed elsewhere at any time.
    if (S_ISLNK(info.st_mode)) {
        if (info.st_uid != 0) return folder + " is a symbolic link owned by another user";
        // stat replaces the link's details with its target's, so the owner and mode tests below
        // judge the real folder.
        if (::stat(folder.c_str(), &info) != 0) return folder + ": " + std::strerror(errno);
    }
    if (!OwnedByRootOrMe(info)) return folder + " is owned by another user";
    // The sticky bit makes a shared folder acceptable here: a root-owned /tmp passes with mode
    // 1777 but not with 0777.
    if (WritableByOthers(info) && (info.st_mode & S_ISVTX) == 0)
        return folder + " can be written by other users";
    return {};
}

}  // namespace

std::string DataFolderPath() {
    const std::string setting = common::GetSetting("TESSARY_DATA_DIR");
    if (!setting.empty()) return WithSlash(setting);
    return CommonDataFolder() + "Tessary/Varlo Manager/";
}

bool CreateDataFolder(const std::string& path) {
    const mode_t mode = ::geteuid() == 0 ? 0755 : 0700;
    // Each prefix ending in "/" is a folder of the path, the last one included.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat info {};
    // mkdir also reports EEXIST for a plain file, so only this test proves that a folder is there.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string DataFolderProblem(const std::string& path) {
    // With a trailing slash lstat would follow a link instead of describing it, so the slash has
    // to go first.
    const std::string folder = Absolute(path);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return folder + ": " + std::strerror(errno);
    if (S_ISLNK(info.st_mode)) return folder + " is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
    if (info.st_uid != ::geteuid()) return folder + " is owned by another user";
    if (WritableByOthers(info)) return folder + " can be written by other users";
    // For /var/lib/a this checks /var/lib, then /var. It stops at the leading slash, whose prefix
    // would be empty, so the root gets its own check afterwards.
    for (size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0;
         slash = folder.rfind('/', slash - 1)) {
        if (std::string problem = AncestorProblem(folder.substr(0, slash)); !problem.empty())
            return problem;
    }
    return AncestorProblem("/");
}

}  // namespace tessary

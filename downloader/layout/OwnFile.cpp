/*
 * Keeps each opened file behind a descriptor that closes itself, and has the opening functions
 * judge that descriptor with fstat, so the file checked is the file used. OpenSideFile adds a test
 * of owner and write permissions to OpenOwnFile, while CreateOwnFile clears the name and makes a
 * new file. A refusal comes back as a COwnFile that is not open, so callers test IsOpen before
 * they use Get.
 */
#include "downloader/layout/OwnFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/Log.h"

namespace downloader {

COwnFile::~COwnFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
COwnFile::COwnFile(COwnFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

COwnFile& COwnFile::operator=(COwnFile&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its dead
    // number.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

std::string COwnFile::ProcPath() const { return "/proc/self/fd/" + std::to_string(descriptor_); }

COwnFile CreateOwnFile(const std::string& path, int flags) {
    // A missing entry is fine. A folder at the path makes unlink fail, and nothing is created.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return COwnFile();
    // O_EXCL: should anything appear at the name meanwhile, even a link,
    // the create fails instead of using it.
    return COwnFile(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

COwnFile OpenOwnFile(const std::string& path, int flags) {
    // O_NONBLOCK: a pipe planted under the name must not hold the open;
    // regular files ignore it.
    COwnFile file(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status;
    if (file.IsOpen() && (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        errno = EINVAL;
        return COwnFile();
    }
    return file;
}

bool IsOwnRegularFile(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string NotOursAlone(const struct stat& status) {
    if (status.st_uid != ::geteuid()) {
        return "it belongs to user " + std::to_string(status.st_uid);
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others can write it";
    return {};
}

std::string SideFileNotOurs(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return {};
    const std::string reason = NotOursAlone(status);
    return reason.empty() ? reason : path + ": " + reason;
}

COwnFile OpenSideFile(const std::string& path, int flags) {
    COwnFile file = OpenOwnFile(path, flags);
    struct stat status;
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0) return file;
    if (const std::string reason = NotOursAlone(status); !reason.empty()) {
        common::Log(common::kLogError, "Not using " + path + ": " + reason);
        // Set after the logging, whose own calls may change errno.
        errno = EPERM;
        return COwnFile();
    }
    return file;
}

bool FolderOpenToOthers(const std::string& path) {
    struct stat status;
    // Mode 0777 gives true and 0755 false; 1777 is also false, because the sticky bit is set.
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
}

}  // namespace downloader

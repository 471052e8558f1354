#include "downloader/writer/FinalName.h"

#include <Poco/Exception.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/writer/UniqueFileName.h"

namespace downloader {
namespace {

constexpr int kRenameAttempts = 3;

enum class RenameOutcome { kDone, kTargetTaken };

[[noreturn]] void ThrowRenameFailure(const std::string& from, const std::string& to) {
    throw Poco::FileException("Cannot rename " + from + " to " + to + ": " + std::strerror(errno),
                              common::code::kWriteFailed);
}

// Errors of link(2) that say the file system has no hard links.
bool LinksUnsupported(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// The no-replace rename of a file system without RENAME_NOREPLACE.
RenameOutcome LinkThenUnlink(const NamingCalls& calls, const std::string& from,
                             const std::string& to) {
    if (calls.link(from, to) == 0) {
        // The file has its name; a data file left beside it is only a stray.
        if (::unlink(from.c_str()) != 0) {
            common::Log(common::kLogError,
                        "Cannot remove " + from + " after naming it: " + std::strerror(errno));
        }
        return RenameOutcome::kDone;
    }
    if (errno == EEXIST) return RenameOutcome::kTargetTaken;
    if (!LinksUnsupported(errno)) ThrowRenameFailure(from, to);
    struct stat info;
    if (::lstat(to.c_str(), &info) == 0) return RenameOutcome::kTargetTaken;
    if (calls.rename(from, to, 0) != 0) ThrowRenameFailure(from, to);
    return RenameOutcome::kDone;
}

/// Renames without ever replacing a file that appeared at `to` meanwhile.
RenameOutcome RenameNoReplace(const NamingCalls& calls, const std::string& from,
                              const std::string& to) {
    if (calls.rename(from, to, RENAME_NOREPLACE) == 0) return RenameOutcome::kDone;
    if (errno == EEXIST) return RenameOutcome::kTargetTaken;
    // NFS, FUSE and some others refuse the flag itself.
    if (errno == EINVAL || errno == ENOSYS) return LinkThenUnlink(calls, from, to);
    ThrowRenameFailure(from, to);
}

// Errors of a rename over an existing entry that it cannot replace (a folder).
bool NotReplaceable(int error) { return error == EISDIR || error == ENOTEMPTY || error == EEXIST; }

}  // namespace

int SystemRename(const std::string& from, const std::string& to, unsigned int flags) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

int SystemLink(const std::string& from, const std::string& to) {
    return ::link(from.c_str(), to.c_str());
}

bool GiveFinalName(const NamingCalls& calls, const std::string& from, std::wstring& targetPath,
                   bool replace) {
    for (int failures = 0;;) {
        if (replace && PathExists(targetPath)) {
            const std::string to = common::ToUtf8(targetPath);
            if (calls.rename(from, to, 0) == 0) return true;
            if (!NotReplaceable(errno)) ThrowRenameFailure(from, to);
            // Not replaceable: a free name instead.
        }
        targetPath = MakeUniqueFileName(targetPath);
        if (RenameNoReplace(calls, from, common::ToUtf8(targetPath)) == RenameOutcome::kDone) {
            return true;
        }
        if (++failures == kRenameAttempts) return false;
    }
}

}  // namespace downloader

#include "downloader/layout/TargetLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "common/Log.h"
#include "downloader/layout/OwnFile.h"

namespace downloader {
namespace {

// The paths this process holds locks on.
std::mutex heldLock;
std::set<std::string>& Held() {
    static std::set<std::string> held;
    return held;
}

}  // namespace

bool CTargetLock::IsHeldInThisProcess(const std::string& path) {
    std::lock_guard<std::mutex> guard(heldLock);
    return Held().count(path) != 0;
}

std::unique_ptr<CTargetLock> CTargetLock::TryAcquire(const std::string& path) {
    for (;;) {
        const int descriptor =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        // A link planted under the lock's name (dangling or not) is removed,
        // never followed: following it would create or lock the file it names.
        if (descriptor < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) continue;
        if (descriptor < 0) {
            common::Log(common::kLogError,
                        "Cannot open lock file " + path + ": " + std::strerror(errno));
            return nullptr;
        }
        // A lock file another user owns or may write is not ours to wait on:
        // whoever holds it would hold our download. It goes, as a link does.
        struct stat opened;
        if (::fstat(descriptor, &opened) == 0 && !NotOursAlone(opened).empty()) {
            ::close(descriptor);
            if (::unlink(path.c_str()) == 0) continue;
            common::Log(common::kLogError, "Cannot use lock file " + path + ": " +
                                               NotOursAlone(opened) + " (" + std::strerror(errno) +
                                               ")");
            return nullptr;
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            ::close(descriptor);
            return nullptr;
        }
        // A holder that was releasing may have removed the file between our
        // open and our flock: then the lock guards a name nobody else sees.
        struct stat held;
        struct stat named;
        if (::fstat(descriptor, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            std::lock_guard<std::mutex> guard(heldLock);
            Held().insert(path);
            return std::unique_ptr<CTargetLock>(new CTargetLock(path, descriptor));
        }
        ::close(descriptor);
    }
}

CTargetLock::CTargetLock(std::string path, int descriptor)
    : path_(std::move(path)), descriptor_(descriptor) {}

CTargetLock::~CTargetLock() {
    {
        std::lock_guard<std::mutex> guard(heldLock);
        Held().erase(path_);
    }
    ::unlink(path_.c_str());
    ::close(descriptor_);
}

}  // namespace downloader

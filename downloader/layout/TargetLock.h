// Keeps a target to one download at a time, across processes: an exclusive
// flock on a lock file beside the target's plan files, held from planning to
// the end of the combine step.
#pragma once

#include <memory>
#include <string>

namespace downloader {

class CTargetLock {
public:
    /// Takes the lock on `path`, creating the file; a lock file that is not
    /// ours alone (NotOursAlone) is removed first. Empty when another holder
    /// has it or the file cannot be made or removed.
    static std::unique_ptr<CTargetLock> TryAcquire(const std::string& path);
    /// Whether a lock of this process holds `path` (another download of the
    /// same run plans that target).
    static bool IsHeldInThisProcess(const std::string& path);
    /// Removes the lock file, then lets the lock go.
    ~CTargetLock();
    CTargetLock(const CTargetLock&) = delete;
    CTargetLock& operator=(const CTargetLock&) = delete;

private:
    CTargetLock(std::string path, int descriptor);

    const std::string path_;
    const int descriptor_;
};

}  // namespace downloader

// A small tmpfs mounted on a fresh folder, for tests of full disks and
// mount options.
#pragma once

#include <sys/mount.h>

#include <cstddef>
#include <string>

#include "tests/support/TempDir.h"

namespace testsupport {

/// Mounts a tmpfs of `bytes` with mount `flags` (MS_NOEXEC, ...) on a fresh
/// folder for the life of the object; not mounted where the machine does
/// not allow it (Mounted() tells).
class TmpfsFolder {
public:
    explicit TmpfsFolder(std::size_t bytes, unsigned long flags = 0) {
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", folder_.Path().c_str(), "tmpfs", flags, options.c_str()) == 0;
    }
    ~TmpfsFolder() {
        if (mounted_) ::umount2(folder_.Path().c_str(), MNT_DETACH);
    }
    TmpfsFolder(const TmpfsFolder&) = delete;
    TmpfsFolder& operator=(const TmpfsFolder&) = delete;

    bool Mounted() const { return mounted_; }
    const TempDir& Folder() const { return folder_; }

private:
    TempDir folder_;
    bool mounted_ = false;
};

}  // namespace testsupport

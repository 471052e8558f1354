/*
 * Opens a file or folder by path, runs one flush call on it and leaves the cause of a failure in
 * errno; SyncFolderOf alone goes through the shared batch instead.
 */
#include "downloader/layout/DiskSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "downloader/layout/FolderSyncBatch.h"

namespace downloader {
namespace {

/// fdatasync or fsync of the file or folder at `path`.
bool Sync(const std::string& path, int flags, int (*sync)(int)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return false;
    int result;
    do {
        result = sync(fd);
    } while (result != 0 && errno == EINTR);
    // close may overwrite errno, which callers read after a failure.
    const int error = errno;
    ::close(fd);
    errno = error;
    return result == 0;
}

}  // namespace

// O_NOFOLLOW makes a symbolic link at path fail instead of flushing its target.
bool SyncFileData(const std::string& path) { return Sync(path, O_NOFOLLOW, ::fdatasync); }

bool StartWritingOut(const std::string& path) {
    // Offset 0 with length 0 covers the whole file.
    return Sync(path, 0, [](int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
}

bool SyncFolderOf(const std::string& path) {
    return CFolderSyncBatch::ForProcess().SyncFolderOf(path);
}

bool SyncFolder(const std::string& folder) { return Sync(folder, O_DIRECTORY, ::fsync); }

}  // namespace downloader

// The naming step of a finished download: the data file takes its final name
// without a moment in which a file there is gone, and without ever replacing
// one unless told to, on file systems with or without RENAME_NOREPLACE.
#pragma once

#include <functional>
#include <string>

#include "downloader/layout/DiskSync.h"

namespace downloader {

/// The system's renameat2 in the working folder; -1 with errno set on failure.
int SystemRename(const std::string& from, const std::string& to, unsigned int flags);
/// The system's link(2); -1 with errno set on failure.
int SystemLink(const std::string& from, const std::string& to);

/// The naming step's seam: its system calls, so a test can answer as a file
/// system without RENAME_NOREPLACE (EINVAL) or without hard links, or watch
/// the order of the flushes, and what the owner adds to the finished data
/// file just before it is named (its time, an attribute): a kill right after
/// the naming then finds the named file with them, never without.
struct NamingCalls {
    /// Makes the finished data durable before any name stands for it.
    std::function<bool(const std::string& dataFile)> syncData = SyncFileData;
    /// Makes the new name durable, in a folder flush shared with the names
    /// given there meanwhile.
    std::function<bool(const std::string& named)> syncFolder = SyncFolderOf;
    std::function<int(const std::string& from, const std::string& to, unsigned int flags)> rename =
        SystemRename;
    std::function<int(const std::string& from, const std::string& to)> link = SystemLink;
    std::function<void(const std::string& dataFile)> beforeNaming;
};

/// Moves the file at `from` to `targetPath`. With `replace`, an existing file
/// there is replaced in one step (a plain rename over it, never removed
/// first); a folder there is kept. Otherwise, and when the target cannot be
/// replaced, nothing there is ever replaced: the file takes the first free
/// numbered name, which `targetPath` holds on return. Where the file system
/// refuses the no-replace flag, a hard link made at the target and the old
/// name then removed keep that promise; where it has no hard links either,
/// the target is looked for first (the plan's lock keeps other downloads of
/// the name away). False when every free name was taken meanwhile; throws
/// Poco::FileException on any other failure.
bool GiveFinalName(const NamingCalls& calls, const std::string& from, std::wstring& targetPath,
                   bool replace);

}  // namespace downloader

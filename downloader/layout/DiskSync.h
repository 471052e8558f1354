// Making finished data durable before a file name promises it: after a power
// cut a name must never stand for bytes that stayed in the page cache.
#pragma once

#include <string>

namespace downloader {

/// Waits until the data of the file at `path` is on disk (fdatasync). False,
/// with errno set, when the file cannot be opened or flushed.
bool SyncFileData(const std::string& path);

/// Starts the system writing the file's dirty pages out to disk and returns
/// without waiting for them (sync_file_range). Makes nothing durable: it
/// only leaves less for a later SyncFileData to wait for. False, with errno
/// set, on failure.
bool StartWritingOut(const std::string& path);

/// Waits until the entries of the folder holding `path` are on disk (fsync of
/// the folder), so that a name just given there survives a power cut. Shares
/// the flush with the names given there meanwhile (CFolderSyncBatch). False,
/// with errno set, on failure.
bool SyncFolderOf(const std::string& path);

/// One fsync of `folder` itself. False, with errno set, on failure.
bool SyncFolder(const std::string& folder);

}  // namespace downloader

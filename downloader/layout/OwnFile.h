// The engine's own files beside a download (segment data, segment header,
// lock, part files, validators) are made and opened without following a
// symbolic link: in a folder others can write, a link planted under one of
// those names would otherwise make the download write wherever it points.
#pragma once

#include <sys/stat.h>

#include <string>

namespace downloader {

/// An open file descriptor, closed when the object goes.
class COwnFile {
public:
    COwnFile() = default;
    explicit COwnFile(int descriptor) : descriptor_(descriptor) {}
    ~COwnFile();
    COwnFile(COwnFile&& other) noexcept;
    COwnFile& operator=(COwnFile&& other) noexcept;
    COwnFile(const COwnFile&) = delete;
    COwnFile& operator=(const COwnFile&) = delete;

    bool IsOpen() const { return descriptor_ >= 0; }
    int Get() const { return descriptor_; }
    /// A path that names exactly this open file ("/proc/self/fd/N"), for
    /// libraries that open by path: no link in the folder can stand between.
    std::string ProcPath() const;

private:
    int descriptor_ = -1;
};

/// Removes whatever non-folder entry is at `path` (a stale file of ours, or
/// a link, which is removed itself and never followed), then creates a new
/// empty file there with `flags` (O_RDWR or O_WRONLY) and mode 0644. Not open,
/// with errno set, when the file cannot be made.
COwnFile CreateOwnFile(const std::string& path, int flags);

/// Opens the existing regular file at `path` with `flags`; not open, with
/// errno set (ELOOP for a link), when it is a link or cannot be opened.
COwnFile OpenOwnFile(const std::string& path, int flags);

/// True when `path` names a regular file itself (a link to one is not).
bool IsOwnRegularFile(const std::string& path);

/// Why a file with `status` is not ours alone: "it belongs to user N" or
/// "others can write it" (its group or everyone); empty when it is ours and
/// only we may write it. A side file that is not ours alone may hold a
/// neighbour's bytes or change under us, so it is never resumed from.
std::string NotOursAlone(const struct stat& status);

/// NotOursAlone of the entry at `path` itself (never through a link), as
/// "PATH: REASON"; empty when there is none or it is ours alone.
std::string SideFileNotOurs(const std::string& path);

/// OpenOwnFile for a side file the engine resumes from: also not open (errno
/// EPERM, the reason logged) when the file is not ours alone.
COwnFile OpenSideFile(const std::string& path, int flags);

/// True when others than the owner may create and remove entries in folder
/// `path` (writable by group or others) and the sticky bit does not stop them
/// from removing or renaming ours.
bool FolderOpenToOthers(const std::string& path);

}  // namespace downloader

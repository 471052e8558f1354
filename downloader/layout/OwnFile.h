// The engine's own files beside a download (segment data, segment header,
// lock, part files, validators) are made and opened without following a
// symbolic link: in a folder others can write, a link planted under one of
// those names would otherwise make the download write wherever it points.
#pragma once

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

}  // namespace downloader

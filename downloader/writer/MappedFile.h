// Memory-mapped file access for the merge: an owned view and the two helpers that size a new output
// file and map a range of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "downloader/layout/OwnFile.h"

namespace downloader {

/// One mapped range of a file, unmapped when the view goes.
class CMappedView {
public:
    CMappedView() = default;
    /// Takes a mapping made with mmap: its base and length, and the first
    /// byte the caller asked for inside it.
    CMappedView(void* base, size_t length, std::byte* data);
    ~CMappedView();
    CMappedView(CMappedView&& other) noexcept;
    CMappedView& operator=(CMappedView&& other) noexcept;
    CMappedView(const CMappedView&) = delete;
    CMappedView& operator=(const CMappedView&) = delete;

    /// The first byte of the requested range, or null when mapping failed.
    std::byte* Data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void Release();

    void* base_ = nullptr;
    size_t length_ = 0;
    std::byte* data_ = nullptr;
};

/// Which file a name or descriptor refers to: device and inode.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;

    bool operator==(const FileIdentity&) const = default;
};

/// The file at path (links not followed); unknown when nothing is there.
FileIdentity IdentityOf(const std::string& path);
/// The file open at fd.
FileIdentity IdentityOf(const COwnFile& file);

/// Deletes the file at path if it is still one of the given files, so that a
/// name meanwhile taken by another file is left alone.
void RemoveIfStill(const std::string& path, const FileIdentity& a, const FileIdentity& b);

/// How a range is mapped: parts are only read, the output is written.
enum class MapAccess { kRead, kReadWrite };

/// Creates or truncates the file at path and gives it size bytes, with the
/// disk space reserved so that writing through a mapping cannot run out of
/// space midway. Logs and returns false on failure.
bool FastCreateFile(const std::wstring& path, int64_t size);

/// Maps length bytes of the open file at offset; the view starts at the
/// offset rounded down to the page size. Returns an empty view on failure.
CMappedView MapData(int fd, int64_t offset, uint32_t length, MapAccess access);

}  // namespace downloader

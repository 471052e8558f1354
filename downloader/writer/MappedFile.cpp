/*
 * Maps file ranges into memory and ties file names to the files behind them. FastCreateFile
 * reserves an output's space first, so that MapData can then map pieces of it for writing. Each
 * mapping belongs to one view, and moving a view hands over the duty to unmap. Device and inode
 * numbers let RemoveIfStill recognise a file again.
 */
#include "downloader/writer/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/Log.h"
#include "common/Text.h"

namespace downloader {

CMappedView::CMappedView(void* base, size_t length, std::byte* data)
    : base_(base), length_(length), data_(data) {}

CMappedView::~CMappedView() { Release(); }

CMappedView::CMappedView(CMappedView&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

CMappedView& CMappedView::operator=(CMappedView&& other) noexcept {
    if (this != &other) {
        // The old mapping must go before its fields are overwritten, or nothing could unmap it
        // later.
        Release();
        base_ = std::exchange(other.base_, nullptr);
        length_ = std::exchange(other.length_, 0);
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

void CMappedView::Release() {
    if (base_ != nullptr) ::munmap(base_, length_);
    base_ = nullptr;
    data_ = nullptr;
}

namespace {

FileIdentity IdentityOf(int result, const struct stat& info) {
    if (result != 0) return {};
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), true};
}

}  // namespace

FileIdentity IdentityOf(const std::string& path) {
    struct stat info;
    return IdentityOf(::lstat(path.c_str(), &info), info);
}

FileIdentity IdentityOf(const COwnFile& file) {
    struct stat info;
    return IdentityOf(::fstat(file.Get(), &info), info);
}

void RemoveIfStill(const std::string& path, const FileIdentity& a, const FileIdentity& b) {
    const FileIdentity now = IdentityOf(path);
    // Two unknown identities compare equal, so without the known test a failed lookup would match
    // an unknown a or b.
    if (now.known && (now == a || now == b)) ::unlink(path.c_str());
}

bool FastCreateFile(const std::wstring& path, int64_t size) {
    const std::string name = common::ToUtf8(path);
    COwnFile file(::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Holds errno from open or the number posix_fallocate returns, since that call does not set
    // errno. It also rejects a zero length, so an empty file skips it.
    int error = file.IsOpen() ? 0 : errno;
    // Plain ftruncate would leave a sparse file, and a full disk would then
    // surface as SIGBUS inside the copy instead of as an error here.
    if (error == 0 && size > 0) error = ::posix_fallocate(file.Get(), 0, size);
    if (error != 0) {
        common::Log(common::kLogError, "FastCreateFile Create File return code: " +
                                           std::to_string(error) + " File Name: " + name);
        return false;
    }
    ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

CMappedView MapData(int fd, int64_t offset, uint32_t length, MapAccess access) {
    static const int64_t granularity = ::sysconf(_SC_PAGESIZE);
    // mmap needs a page-aligned file offset. With 4096-byte pages, offset 10000 and length 100
    // give start 8192 and lead 1808, so 1908 bytes are mapped and the view's data begins 1808
    // bytes in.
    const int64_t start = offset - offset % granularity;
    const size_t lead = static_cast<size_t>(offset - start);
    const int protection = access == MapAccess::kRead ? PROT_READ : PROT_READ | PROT_WRITE;
    void* base = ::mmap(nullptr, lead + length, protection, MAP_SHARED, fd, start);
    if (base == MAP_FAILED) return {};
    ::madvise(base, lead + length, MADV_SEQUENTIAL);
    return CMappedView(base, lead + length, static_cast<std::byte*>(base) + lead);
}

}  // namespace downloader

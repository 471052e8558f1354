/*
 * Load keeps the stored bytes that a resumed attempt will fetch again, and Matches compares each
 * arriving piece with them.
 */
#include "downloader/transfer/ResumeOverlap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Text.h"
#include "downloader/layout/OwnFile.h"

namespace downloader {

bool CResumeOverlap::Load(const std::wstring& path, int64_t offset, int64_t length) {
    // Cleared first, so a failed load leaves no bytes to compare.
    length_ = 0;
    if (length < 0 || length > kMaxLength) return false;
    const COwnFile file = OpenSideFile(common::ToUtf8(path), O_RDONLY);
    if (!file.IsOpen()) return false;
    int64_t done = 0;
    while (done < length) {
        const ssize_t count = ::pread(file.Get(), stored_.data() + done,
                                      static_cast<size_t>(length - done), offset + done);
        if (count < 0 && errno == EINTR) continue;
        // Zero means the file ends before the wanted range does.
        if (count <= 0) return false;
        done += count;
    }
    length_ = length;
    return true;
}

bool CResumeOverlap::Matches(int64_t position, const char* bytes, int64_t count) const {
    if (position >= length_) return true;
    // With 1000 bytes held, 600 arriving at position 900 have only their first 100 compared.
    const int64_t compared = std::min(count, length_ - position);
    return std::memcmp(stored_.data() + position, bytes, static_cast<size_t>(compared)) == 0;
}

}  // namespace downloader

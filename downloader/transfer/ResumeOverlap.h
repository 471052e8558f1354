// The bytes of a segment that a resumed attempt fetches again, as they are on
// disk. The stream must bring the same bytes again: different ones mean the
// server now has another version of the file, whose bytes must never join
// those already stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace downloader {

class CResumeOverlap {
public:
    /// The most bytes an attempt fetches again.
    static constexpr int64_t kMaxLength = 1000;

    /// Reads the `length` bytes (at most kMaxLength) at `offset` of the file
    /// at `path`; false, holding none, when they cannot all be read.
    bool Load(const std::wstring& path, int64_t offset, int64_t length);
    /// Holds no bytes: everything matches.
    void Clear() { length_ = 0; }
    /// The stored bytes the attempt fetches again.
    int64_t GetLength() const { return length_; }

    /// Whether the `count` bytes that arrived `position` bytes into the
    /// attempt agree with the stored bytes they overlap (true past them).
    bool Matches(int64_t position, const char* bytes, int64_t count) const;

private:
    std::array<char, kMaxLength> stored_{};
    int64_t length_ = 0;
};

}  // namespace downloader

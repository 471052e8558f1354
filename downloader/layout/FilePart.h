// One part file of a part-mode download: the 77-byte text header at its front
// ("ffsst…os…clt…tid…ffe") and the part's place within the target file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace downloader {

/// Describes one part file and reads and writes its text header. Built and
/// changed by the planning thread only, read by the others afterwards.
class CFilePart {
public:
    /// Bytes of the text header in front of the part's data.
    static constexpr int64_t kHeaderLength = 77;

    /// Expects a header written for `taskId` (-1: any task) at `path`; reads
    /// it at once when `readNow` is true.
    CFilePart(int64_t taskId, const std::wstring& path, bool readNow);

    /// Size of the whole target file (header field "st").
    void SetTotalSize(const int64_t& value) { totalSize_ = value; }
    int64_t GetTotalSize() const { return totalSize_; }

    /// Id of the task that owns the part (header field "tid").
    void SetTaskId(const int64_t& value) { taskId_ = value; }
    int64_t GetTaskId() const { return taskId_; }

    /// Position of the part's first byte within the target (header field "os").
    void SetOffset(const int64_t& value) { offset_ = value; }
    int64_t GetOffset() const { return offset_; }

    /// Planned length of the part (header field "clt").
    void SetLength(const int64_t& value) { length_ = value; }
    int64_t GetLength() const { return length_; }

    /// Full path of the part file.
    void SetPath(const std::wstring& value) { path_ = value; }
    std::wstring GetPath() const { return path_; }

    /// Whether the plan owning the part has range support; not stored in the file.
    void SetRangeFlag(const bool& value) { rangeFlag_ = value; }
    bool GetRangeFlag() const { return rangeFlag_; }

    /// Byte offset of the data within the part file (always 77).
    int64_t GetHeaderLength() const { return headerLength_; }

    /// True after a successful ReadHeader.
    bool IsHeaderValid() const { return headerValid_; }

    /// True when this part starts before `other` within the target.
    bool IsBefore(const CFilePart& other) const { return offset_ < other.offset_; }

    /// Reads the header of the part file for the expected task id. Returns 0
    /// and takes the four numbers, or -1002 (logged "Failed to read file")
    /// and keeps them. Never throws.
    int32_t ReadHeader();

    /// Puts the header built from the current fields in front of the part
    /// file's present content, creating the file when it is missing. Throws
    /// std::filesystem::filesystem_error when the file cannot be created.
    void WriteHeader();

    /// The header text of the current fields (77 characters while every
    /// number fits its field).
    std::string FormatHeader() const;

private:
    int64_t headerLength_ = kHeaderLength;
    int64_t totalSize_ = 0;
    int64_t taskId_;
    int64_t offset_ = 0;
    int64_t length_ = 0;
    std::wstring path_;
    bool headerValid_ = false;
    bool rangeFlag_ = false;
};

/// Total size, offset, length and task id from the header of the part file at
/// `path`, or an empty list when it cannot be read or is not a header of the
/// expected task (-1: any task). Never throws.
std::vector<int64_t> ParsePartHeader(const std::wstring& path, int64_t expectedTaskId);

}  // namespace downloader

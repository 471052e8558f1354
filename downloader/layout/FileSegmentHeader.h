// The record of one download's segments: in segment mode the mapped segment
// header file next to the segment data file, in part mode the list of parts.
#pragma once

#include <atomic>
#include <boost/iostreams/device/mapped_file.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Result.h"
#include "downloader/layout/FilePart.h"
#include "downloader/layout/FileSegmentInfo.h"

namespace downloader {

/// Owns the segment header file of a segment-mode plan: version 1, the task
/// id, the data file path (UTF-16LE, 1024 code units), the segment count and
/// one 24-byte record (start, end, progress) per segment, little-endian. The
/// file stays mapped read-write for the whole download and the segment infos
/// work on their records in place. In part mode it has no file and makes one
/// info per part. Always held by a shared pointer (MakeSegmentHeader).
class CFileSegmentHeader {
public:
    /// Offset of the first segment record in the header file.
    static constexpr size_t kRecordsOffset = 2064;
    /// Bytes of one segment record.
    static constexpr size_t kRecordSize = 24;
    /// Longest data file path the file can hold, in UTF-16 code units.
    static constexpr size_t kMaxPathLength = 1023;

    /// A header for `dataFilePath` (segment data file, or the target in part
    /// mode). Use MakeSegmentHeader, which also sets the self pointer.
    CFileSegmentHeader(const std::wstring& dataFilePath, int64_t taskId);
    /// Closes the mapping.
    ~CFileSegmentHeader();

    CFileSegmentHeader(const CFileSegmentHeader&) = delete;
    CFileSegmentHeader& operator=(const CFileSegmentHeader&) = delete;

    /// Path of the segment header file, UTF-8.
    void SetHeaderFilePath(const std::string& value) { headerFilePath_ = value; }
    std::string GetHeaderFilePath() const { return headerFilePath_; }

    void SetSegmentCount(const int32_t& value) { segmentCount_ = value; }
    int32_t GetSegmentCount() const { return segmentCount_; }

    void SetTaskId(const int64_t& value) { taskId_ = value; }
    int64_t GetTaskId() const { return taskId_; }

    /// Must be 1 for CreateHeaderFile and LoadHeaderFile.
    void SetVersion(const int32_t& value) { version_ = value; }
    int32_t GetVersion() const { return version_; }

    void SetNote(const std::wstring& value) { note_ = value; }
    std::wstring GetNote() const { return note_; }

    /// Size of the target in bytes; -1 when unknown.
    void SetTotalSize(const int64_t& value) { totalSize_ = value; }
    int64_t GetTotalSize() const { return totalSize_; }

    /// Whether the plan has range support.
    void SetRangeFlag(const bool& value) { rangeFlag_ = value; }
    bool GetRangeFlag() const { return rangeFlag_; }

    /// True for a part-mode plan.
    void SetPartMode(const bool& value) { partMode_ = value; }
    bool IsPartMode() const { return partMode_; }

    /// Maps the existing header file and makes one info per record. The
    /// file's version, task id, data file path and count replace the fields;
    /// total size and range flag keep the arguments. Returns 0, -10613 (bad
    /// version in the header or the file) or -1007 (file missing, unmappable,
    /// shorter than its fixed part, or a count whose records it does not
    /// hold; nothing is then mapped). Never throws.
    int32_t LoadHeaderFile(bool rangeFlag, int64_t taskId, int32_t segmentCount, int64_t totalSize);

    /// Creates the header file (2065 + 24 x n bytes), maps it and writes the
    /// plan of `totalSize` cut into `segmentCount` records with progress -1.
    /// Returns 0, -10613 (bad version) or -10614 (file not created or mapped,
    /// or a data file path longer than 1023 UTF-16 code units). Never throws.
    int32_t CreateHeaderFile(bool rangeFlag, int64_t taskId, int32_t segmentCount,
                             int64_t totalSize);

    /// Ends the header file's part in the download: the infos keep the last
    /// recorded positions in their own storage. The mapping is released when
    /// the header is destroyed or maps again. Call once the writer no longer
    /// moves progress.
    void Close();

    /// Writes the mapped header file to disk and waits for it (msync). False,
    /// with errno set, when it is not mapped or the flush failed.
    bool FlushRecords();

    /// True while the header file is mapped.
    bool IsMapped() const { return mapped_.load(std::memory_order_acquire); }

    /// Sets the header file path from the data file path and tells whether
    /// that file exists.
    bool HeaderFileExists();

    /// 0 "File Completed" when every segment reached its end, 10608 "Download
    /// not complete" when one did not, -1005 "Output File Current Size too
    /// large" when more bytes are counted than the segments hold.
    common::CResult CheckCompletion() const;

    /// Part mode: keeps the parts and makes one part-backed info per part.
    void AttachParts(const std::vector<std::shared_ptr<CFilePart>>& parts);

    /// The data file path.
    std::wstring GetDataFilePath() const { return dataFilePath_; }
    /// The segment infos in segment order.
    std::vector<std::shared_ptr<CFileSegmentInfo>> GetSegments() const { return segments_; }
    /// Part mode: the parts.
    std::vector<std::shared_ptr<CFilePart>> GetParts() const { return parts_; }

    /// Stores the weak pointer the infos get as their owner.
    void SetSelf(const std::weak_ptr<CFileSegmentHeader>& self) { self_ = self; }

private:
    /// Close, then also releases the mapping itself; only while no worker
    /// can be reading a record.
    void Unmap();
    /// Stores the plan's fields and the header file path.
    void TakePlan(bool rangeFlag, int64_t taskId, int32_t segmentCount, int64_t totalSize);
    int32_t MapAndReadHeader();
    void MakeSegmentInfos(int32_t count);
    std::string MakeHeaderFilePath() const;

    std::wstring dataFilePath_;
    std::string headerFilePath_;
    int32_t segmentCount_ = -1;
    int32_t version_ = 1;
    int64_t taskId_;
    bool rangeFlag_ = false;
    std::wstring note_;
    int64_t totalSize_ = -1;
    bool partMode_ = false;
    std::vector<std::shared_ptr<CFileSegmentInfo>> segments_;
    std::vector<std::shared_ptr<CFilePart>> parts_;
    boost::iostreams::mapped_file mapping_;
    std::atomic<bool> mapped_{false};
    std::weak_ptr<CFileSegmentHeader> self_;
};

/// The segment header file beside data file `dataFilePath` ("<data>_header").
std::string HeaderFilePathOf(const std::wstring& dataFilePath);

/// A new header with its self pointer set.
std::shared_ptr<CFileSegmentHeader> MakeSegmentHeader(const std::wstring& dataFilePath,
                                                      int64_t taskId);

/// Closes the mapping and deletes the data file, the header file and the
/// validators file where they exist. True when at least one was deleted; false when none existed or
/// a file-system error interrupted it. Never throws.
bool DeleteSegmentFiles(CFileSegmentHeader& header);

/// The segment count that the segment header file of the data file at
/// `dataFilePath` records; 0 when there is none or it is not a header of
/// this format. Never follows a link. Never throws.
int32_t ReadRecordedSegmentCount(const std::wstring& dataFilePath);

/// Makes the data file anew (whatever was under its name, a link included,
/// goes first) and, for a known total size, exactly that long. False when writing failed. Never
/// throws.
bool PreallocateDataFile(const CFileSegmentHeader& header);

}  // namespace downloader

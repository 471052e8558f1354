/*
 * Keeps the side file that records how far each segment of a download has come, and answers from
 * it whether the download is complete. CreateHeaderFile writes a new plan and LoadHeaderFile takes
 * up an old one; both store the plan's fields, drop any earlier mapping, map the file and build
 * segment infos that work on the mapped records directly. mapped_ is set once the mapping is open
 * and cleared by Close, which first has to let the infos copy their positions out before Unmap may
 * release the memory. Part mode goes through AttachParts and needs no mapping.
 */
#include "downloader/layout/FileSegmentHeader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/NamingRecord.h"
#include "downloader/layout/OwnFile.h"
#include "downloader/layout/PartitionPlan.h"
#include "downloader/layout/RemoteVersion.h"

namespace downloader {
namespace {

// The records are worked on in place as native 64-bit integers.
static_assert(std::endian::native == std::endian::little,
              "the segment header file is little-endian and used in place");

constexpr int32_t kFileVersion = 1;
constexpr size_t kVersionOffset = 0;
// The 8-byte task id starts at offset 4 and so is not aligned, which is why the fixed fields go
// through ReadAt and WriteAt instead of typed pointers.
constexpr size_t kTaskIdOffset = 4;
constexpr size_t kPathOffset = 12;
constexpr size_t kPathUnits = 1024;
constexpr size_t kCountOffset = 2060;
// 12 + 2 * 1024 gives 2060, and the 4-byte count then ends at 2064, where the records begin;
// moving one offset without the others stops the build.
static_assert(kPathOffset + 2 * kPathUnits == kCountOffset);
static_assert(kCountOffset + 4 == CFileSegmentHeader::kRecordsOffset);
// Every record field must be fit for std::atomic_ref on a page-aligned mapping.
static_assert(CFileSegmentHeader::kRecordsOffset % std::atomic_ref<int64_t>::required_alignment ==
                  0 &&
              CFileSegmentHeader::kRecordSize % std::atomic_ref<int64_t>::required_alignment == 0);

// Three segments need 2064 + 3 * 24 = 2136 bytes. The count must not be negative, as the cast
// would wrap it to a huge size; both callers test that first.
size_t MappedLength(int32_t count) {
    return CFileSegmentHeader::kRecordsOffset +
           CFileSegmentHeader::kRecordSize * static_cast<size_t>(count);
}

// A code point above 0xFFFF becomes two units, so the result can be longer than the input: U+1F600
// leaves 0xF600 after the subtraction and yields 0xD83D, 0xDE00.
std::u16string ToUtf16(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto c = static_cast<char32_t>(wc);
        if (c > 0xFFFF && c <= 0x10FFFF) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            // Values beyond 0x10FFFF have no UTF-16 form and turn into '?', while a lone surrogate
            // passes unchanged and comes back the same from FromUtf16.
            out += static_cast<char16_t>(c > 0x10FFFF ? u'?' : c);
        }
    }
    return out;
}

std::wstring FromUtf16(const std::u16string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t high = text[i];
        // Only a high surrogate directly followed by a low one is joined; an unpaired unit is kept
        // as it is. The length test comes before the look at the next unit.
        if (high >= 0xD800 && high <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            const char32_t low = text[++i];
            out += static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
        } else {
            out += static_cast<wchar_t>(high);
        }
    }
    return out;
}

template <typename T>
T ReadAt(const char* data, size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

// True when the records tile the file from byte 0 without gap or overlap and
// every progress lies inside its segment (-1: nothing yet; an end of -1 is
// an unknown size, possible only for the last record). A resume from any
// other records would count bytes that were never fetched, or place them
// outside their segment.
bool RecordsAreConsistent(const char* data, int32_t count) {
    int64_t expectedStart = 0;
    for (int32_t i = 0; i < count; ++i) {
        const size_t record = CFileSegmentHeader::kRecordsOffset +
                              CFileSegmentHeader::kRecordSize * static_cast<size_t>(i);
        const auto start = ReadAt<int64_t>(data, record);
        const auto end = ReadAt<int64_t>(data, record + 8);
        const auto progress = ReadAt<int64_t>(data, record + 16);
        const bool openEnded = end == -1;
        // The end is exclusive: 0-100 followed by 100-200 passes, while a second start of 90 or
        // 110 fails. An empty segment, with end equal to start, is accepted.
        if (start != expectedStart || (!openEnded && end < start)) return false;
        // Progress is a position in the file, not a count, so in segment 100-200 a value of 100
        // means no bytes and 200 means all of them.
        if (progress != -1 && (progress < start || (!openEnded && progress > end))) return false;
        expectedStart = end;
    }
    return true;
}

template <typename T>
void WriteAt(char* data, size_t offset, T value) {
    std::memcpy(data + offset, &value, sizeof value);
}

}  // namespace

CFileSegmentHeader::CFileSegmentHeader(const std::wstring& dataFilePath, int64_t taskId)
    : dataFilePath_(dataFilePath), taskId_(taskId) {}

// Infos are shared and may outlive the header, so they must be moved off the mapped records before
// the memory goes.
CFileSegmentHeader::~CFileSegmentHeader() { Unmap(); }

std::string CFileSegmentHeader::MakeHeaderFilePath() const {
    return HeaderFilePathOf(dataFilePath_);
}

// Runs before any check, so the fields change even when the calling method then fails. The header
// path is derived here from the present data file path and is not derived again when
// LoadHeaderFile replaces that path.
void CFileSegmentHeader::TakePlan(bool rangeFlag, int64_t taskId, int32_t segmentCount,
                                  int64_t totalSize) {
    rangeFlag_ = rangeFlag;
    taskId_ = taskId;
    segmentCount_ = segmentCount;
    totalSize_ = totalSize;
    headerFilePath_ = MakeHeaderFilePath();
}

// A bad version, an overlong path or a negative count is refused before Unmap, so an earlier
// mapping and its infos survive; later failures leave neither.
int32_t CFileSegmentHeader::CreateHeaderFile(bool rangeFlag, int64_t taskId, int32_t segmentCount,
                                             int64_t totalSize) {
    TakePlan(rangeFlag, taskId, segmentCount, totalSize);
    if (version_ != kFileVersion) return common::code::kBadHeaderVersion;

    // A longer path would not fit the file's 1024 code units with their
    // terminating zero; cutting it would name another file.
    const std::u16string path = ToUtf16(dataFilePath_);
    // The length is tested after conversion, because a single character may take two units.
    if (path.size() > kMaxPathLength || segmentCount < 0) return common::code::kCreateFilesFailed;

    // Unmap must come before the clear: it walks segments_ to have each info copy its positions,
    // and infos held elsewhere would otherwise point into released memory.
    Unmap();
    segments_.clear();
    const size_t length = MappedLength(segmentCount);
    // Made anew, never through a link; mapped through the descriptor made.
    // Its blocks are allocated here: on a full disk a mapping of unallocated
    // pages ends the process with SIGBUS at its first store.
    const COwnFile file = CreateOwnFile(headerFilePath_, O_RDWR);
    // The file is one byte longer than the mapping, 2137 against 2136 bytes for three segments.
    // posix_fallocate returns its error number, so anything but 0 is a failure.
    if (!file.IsOpen() || ::posix_fallocate(file.Get(), 0, static_cast<off_t>(length + 1)) != 0) {
        return common::code::kCreateFilesFailed;
    }
    try {
        boost::iostreams::mapped_file_params params(file.ProcPath());
        params.flags = boost::iostreams::mapped_file::readwrite;
        params.length = length;
        mapping_.open(params);
    } catch (const std::exception&) {
        return common::code::kCreateFilesFailed;
    }
    // Pairs with the acquire in IsMapped. Without the flag, Close would return at once and the
    // infos would never leave the mapping.
    mapped_.store(true, std::memory_order_release);

    char* data = mapping_.data();
    WriteAt(data, kVersionOffset, version_);
    WriteAt(data, kTaskIdOffset, taskId_);
    std::memset(data + kPathOffset, 0, 2 * kPathUnits);
    std::memcpy(data + kPathOffset, path.data(), 2 * path.size());
    WriteAt(data, kCountOffset, segmentCount);

    // The mapping has room for segmentCount records, so the plan must not hold more pieces than
    // that.
    const std::vector<CPlanPiece> pieces = PartitionPlan(totalSize, segmentCount);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const size_t record = kRecordsOffset + kRecordSize * i;
        WriteAt<int64_t>(data, record, pieces[i].start);
        // Start 100 with length 50 stores an end of 150, which is the start RecordsAreConsistent
        // expects of the next record.
        WriteAt<int64_t>(data, record + 8, pieces[i].start + pieces[i].length);
        // The explicit type matters: a plain -1 is an int, so only 4 of the 8 bytes would be
        // written and the zeroed rest would make it read back as 4294967295.
        WriteAt<int64_t>(data, record + 16, -1);
    }
    MakeSegmentInfos(segmentCount);
    return common::code::kSuccess;
}

// The arguments stand until the file has passed its checks; only then do the recorded task id,
// path and count replace them.
int32_t CFileSegmentHeader::LoadHeaderFile(bool rangeFlag, int64_t taskId, int32_t segmentCount,
                                           int64_t totalSize) {
    TakePlan(rangeFlag, taskId, segmentCount, totalSize);
    if (version_ != kFileVersion) return common::code::kBadHeaderVersion;

    Unmap();
    segments_.clear();
    // A link under the header's name is no header of ours: mapping its
    // target read-write would change whatever file it names.
    const COwnFile file = OpenSideFile(headerFilePath_, O_RDWR);
    struct stat status;
    // The size is asked of the open descriptor, not of the path, and the minimum of 2064 bytes
    // keeps the reads of the fixed fields inside the mapping.
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0 ||
        static_cast<size_t>(status.st_size) < kRecordsOffset) {
        return common::code::kFileLocked;
    }
    try {
        mapping_.open(file.ProcPath(), boost::iostreams::mapped_file::readwrite);
    } catch (const std::exception&) {
        return common::code::kFileLocked;
    }
    mapped_.store(true, std::memory_order_release);

    const char* data = mapping_.data();
    const auto fileVersion = ReadAt<int32_t>(data, kVersionOffset);
    const auto count = ReadAt<int32_t>(data, kCountOffset);
    if (fileVersion != kFileVersion) {
        // Clears mapped_ as well, so IsMapped does not answer true for a file that was refused.
        Unmap();
        return common::code::kBadHeaderVersion;
    }
    // Records the file does not hold must never be read.
    if (count < 0 || MappedLength(count) > mapping_.size() || !RecordsAreConsistent(data, count)) {
        Unmap();
        return common::code::kFileLocked;
    }

    std::u16string path(kPathUnits, u'\0');
    std::memcpy(path.data(), data + kPathOffset, 2 * kPathUnits);
    // Cuts at the first zero unit; the string's own terminator bounds the search even if all 1024
    // units are in use.
    path.resize(std::char_traits<char16_t>::length(path.c_str()));

    version_ = fileVersion;
    taskId_ = ReadAt<int64_t>(data, kTaskIdOffset);
    dataFilePath_ = FromUtf16(path);
    segmentCount_ = count;
    MakeSegmentInfos(count);
    return common::code::kSuccess;
}

// Appends, so callers clear segments_ first. Each info gets a raw pointer into the mapping, for
// index 2 at 2064 + 48 = 2112, which is valid only until Unmap.
void CFileSegmentHeader::MakeSegmentInfos(int32_t count) {
    char* data = mapping_.data();
    for (int32_t i = 0; i < count; ++i) {
        auto* record = reinterpret_cast<int64_t*>(data + kRecordsOffset + kRecordSize * i);
        segments_.push_back(std::make_shared<CFileSegmentInfo>(self_, i, record));
    }
}

void CFileSegmentHeader::Close() {
    // The exchange lets just one call do the work, so Unmap may follow an earlier Close. As the
    // flag falls before the copying, CFileSegmentInfo::IsComplete answers false from here on.
    if (!mapped_.exchange(false, std::memory_order_acq_rel)) return;
    for (const auto& segment : segments_) {
        if (!segment->IsPartBacked()) segment->KeepPositions();
    }
    // The mapping itself stays until the header goes or maps again: a worker
    // that took a record's address just before may still be reading it.
}

bool CFileSegmentHeader::FlushRecords() {
    // After Close this fails even though the mapping may still be open; errno is set by hand
    // because no system call has been made.
    if (!IsMapped()) {
        errno = EBADF;
        return false;
    }
    // The mapping starts the file, so its address is page-aligned as msync needs.
    return ::msync(mapping_.data(), mapping_.size(), MS_SYNC) == 0;
}

void CFileSegmentHeader::Unmap() {
    Close();
    // Tests the mapping itself, not mapped_, because an earlier Close clears the flag and leaves
    // the memory mapped.
    if (mapping_.is_open()) mapping_.close();
}

// A file-system error counts as not existing. True says nothing about the content, which
// LoadHeaderFile may still refuse.
bool CFileSegmentHeader::HeaderFileExists() {
    headerFilePath_ = MakeHeaderFilePath();
    std::error_code error;
    return std::filesystem::exists(headerFilePath_, error);
}

// Each segment must stand exactly at its end. For a part of length 100 that means a file of 177
// bytes, 77 of them header; a longer file is not complete either. A segment of unknown end never
// passes, and an empty list counts as complete.
common::CResult CFileSegmentHeader::CheckCompletion() const {
    common::CResult result;
    int64_t received = 0;
    int64_t length = 0;
    for (const auto& segment : segments_) {
        const int64_t progress = segment->GetProgress();
        if (progress == -1 || progress != segment->GetEnd()) {
            result.AddItem(common::code::kNotComplete, L"Download not complete");
            return result;
        }
        received += progress - segment->GetStart();
        length += segment->GetEnd() - segment->GetStart();
    }
    if (received <= length) {
        result.AddItem(common::code::kSuccess, L"File Completed");
    } else {
        result.AddItem(common::code::kOutputTooLarge, L"Output File Current Size too large");
    }
    return result;
}

// Infos are added without clearing segments_, so the indices start at 0 only when none exist yet.
void CFileSegmentHeader::AttachParts(const std::vector<std::shared_ptr<CFilePart>>& parts) {
    parts_ = parts;
    for (const auto& part : parts_) {
        auto segment =
            std::make_shared<CFileSegmentInfo>(self_, static_cast<int32_t>(segments_.size()));
        segment->AttachPart(part);
        segments_.push_back(std::move(segment));
    }
}

std::string HeaderFilePathOf(const std::wstring& dataFilePath) {
    return common::ToUtf8(dataFilePath) + "_header";
}

// SetSelf has to run before any info is made, since infos copy self_. The pointer is weak because
// the header owns the infos, and a shared one would keep both alive forever.
std::shared_ptr<CFileSegmentHeader> MakeSegmentHeader(const std::wstring& dataFilePath,
                                                      int64_t taskId) {
    auto header = std::make_shared<CFileSegmentHeader>(dataFilePath, taskId);
    header->SetSelf(header);
    return header;
}

bool DeleteSegmentFiles(CFileSegmentHeader& header) {
    header.Close();
    bool deleted = false;
    std::error_code error;
    for (const std::string& path :
         {common::ToUtf8(header.GetDataFilePath()), HeaderFilePathOf(header.GetDataFilePath()),
          ValidatorsFilePath(header.GetDataFilePath()), SourcesFilePath(header.GetDataFilePath()),
          NamingRecordPath(header.GetDataFilePath())}) {
        // remove stands left of the || so that it runs for each path even after a success. A
        // missing file is no error; a real error ends the loop, leaving the remaining files in
        // place.
        deleted = std::filesystem::remove(path, error) || deleted;
        if (error) return false;
    }
    return deleted;
}

// Looks only at the version and the count, so a non-zero answer does not mean that LoadHeaderFile
// will accept the records. A file shorter than the fixed part gives 0.
int32_t ReadRecordedSegmentCount(const std::wstring& dataFilePath) {
    const COwnFile file = OpenSideFile(HeaderFilePathOf(dataFilePath), O_RDONLY);
    char fixed[CFileSegmentHeader::kRecordsOffset];
    if (!file.IsOpen() || ::pread(file.Get(), fixed, sizeof fixed, 0) != sizeof fixed) return 0;
    if (ReadAt<int32_t>(fixed, kVersionOffset) != kFileVersion) return 0;
    return std::max(ReadAt<int32_t>(fixed, kCountOffset), 0);
}

bool PreallocateDataFile(const CFileSegmentHeader& header) {
    const COwnFile file = CreateOwnFile(common::ToUtf8(header.GetDataFilePath()), O_WRONLY);
    // An unknown size of -1 becomes 0 and gives an empty file. ftruncate sets the length without
    // reserving disk blocks, so later writes can still run out of space.
    const int64_t size = std::max<int64_t>(header.GetTotalSize(), 0);
    return file.IsOpen() && ::ftruncate(file.Get(), static_cast<off_t>(size)) == 0;
}

}  // namespace downloader

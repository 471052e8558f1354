#include "downloader/layout/FileManager.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <tuple>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/NamingRecord.h"
#include "downloader/layout/OwnFile.h"
#include "downloader/layout/PartitionPlan.h"
#include "downloader/protocol/RetryWait.h"
#include "downloader/protocol/ServerChosenName.h"
#include "downloader/protocol/ServerFileFactory.h"

namespace downloader {
namespace {

namespace code = common::code;
namespace fs = std::filesystem;

std::wstring TaskIdText(int64_t taskId) { return std::to_wstring(taskId); }

// The size the segments of a loaded plan cover: the end of the last record.
int64_t RecordedSize(const CFileSegmentHeader& header) {
    const auto segments = header.GetSegments();
    return segments.empty() ? 0 : segments.back()->GetEnd();
}

// Why a loaded segment header must not be resumed; an empty reason when it
// may. `remoteChanged` tells that the server's file is another one now.
struct Refusal {
    std::string reason;
    bool remoteChanged = false;
};

Refusal ResumeRefusal(const CFileSegmentHeader& header, int32_t loaded,
                      const std::wstring& dataPath, int64_t remoteSize, bool rangeSupported,
                      const CRemoteVersion& now) {
    if (loaded != code::kSuccess) {
        return {"its segment header file cannot be read (" + std::to_string(loaded) + ")"};
    }
    // A header that names another data file was not written for this one
    // (its folder was moved, or it was copied): resuming would count and
    // rename that other file's bytes.
    std::error_code error;
    if (!fs::equivalent(common::ToUtf8(header.GetDataFilePath()), common::ToUtf8(dataPath),
                        error)) {
        return {"its segment header file names another data file"};
    }
    // Going on would join bytes of two different remote files, or several
    // ranges the server no longer serves. A recorded size that the server no
    // longer names is not confirmed either: the file may have grown.
    const int64_t recorded = RecordedSize(header);
    if (recorded != remoteSize && (recorded >= 0 || remoteSize >= 0)) {
        return {"the remote size changed from " + std::to_string(recorded) + " to " +
                    std::to_string(remoteSize),
                true};
    }
    // Without its validators a plan cannot tell another version of the same
    // size from its own: taking the server's present ones on trust would join
    // the two wherever the bytes fetched again happen to agree.
    const auto version = LoadRemoteVersion(ValidatorsFilePath(dataPath));
    if (!version) return {"its validators file is missing or cannot be read"};
    if (std::string difference = version->DifferenceFrom(now); !difference.empty()) {
        return {std::move(difference), true};
    }
    if (!rangeSupported && header.GetSegments().size() > 1) {
        return {"the server no longer serves ranges"};
    }
    return {};
}

// Cuts a part file that holds more than its planned piece: the merge joins
// whole part files, so extra bytes would shift everything after them.
// Throws std::filesystem::filesystem_error.
void TrimToPlannedLength(const CFilePart& part) {
    const std::string path = common::ToUtf8(part.GetPath());
    const auto planned = static_cast<std::uintmax_t>(part.GetHeaderLength() + part.GetLength());
    if (fs::file_size(path) <= planned) return;
    common::Log(common::kLogError, "Part file longer than its piece, cut to " +
                                       std::to_string(planned) + " bytes: " + path);
    fs::resize_file(path, planned);
}

void RemovePartFiles(const PartList& parts) {
    for (const auto& part : parts) {
        std::error_code error;
        fs::remove(common::ToUtf8(part->GetPath()), error);
        if (error) {
            common::Log(common::kLogError, "Cannot delete " + common::ToUtf8(part->GetPath()) +
                                               ": " + error.message());
        }
    }
}

// Where a cut at `length` bytes leaves whole UTF-8 characters: never inside a
// multi-byte sequence.
std::size_t CharacterBoundary(const std::string& text, std::size_t length) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return length;
}

// Cuts an over-long name to kMaxFileNameBytes. The extension says what the
// file is, so the cut takes the bytes before it.
std::string FitNameLength(const std::string& name) {
    if (name.size() <= kMaxFileNameBytes) return name;
    constexpr std::size_t kLongestKeptExtension = 32;
    const std::size_t dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension) {
        extension = name.substr(dot);
    }
    const std::string stem = name.substr(0, name.size() - extension.size());
    return stem.substr(0, CharacterBoundary(stem, kMaxFileNameBytes - extension.size())) +
           extension;
}

// Takes the leading digits off `text`; false when there were fewer than `least`.
bool TakeDigits(std::string_view& text, std::size_t least) {
    std::size_t count = 0;
    while (count < text.size() && text[count] >= '0' && text[count] <= '9') ++count;
    text.remove_prefix(count);
    return count >= least;
}

// Whether `rest`, what follows ".vl" up to the name's end, is one of the
// engine's own suffixes: "segment_<n>" with "_header", "_lock",
// "_validators", "_sources" (each maybe with ".new") or nothing after it, or
// "part[<n>]_<n>[-<n>]".
bool IsOwnSuffix(std::string_view rest) {
    if (rest.starts_with("segment_")) {
        rest.remove_prefix(std::string_view("segment_").size());
        return TakeDigits(rest, 1) &&
               (rest.empty() || rest == "_header" || rest == "_lock" || rest == "_validators" ||
                rest == "_validators.new" || rest == "_sources" || rest == "_sources.new" ||
                rest == "_naming");
    }
    if (!rest.starts_with("part")) return false;
    rest.remove_prefix(std::string_view("part").size());
    TakeDigits(rest, 0);
    if (!rest.starts_with('_')) return false;
    rest.remove_prefix(1);
    if (!TakeDigits(rest, 1)) return false;
    if (rest.empty()) return true;
    if (!rest.starts_with('-')) return false;
    rest.remove_prefix(1);
    return TakeDigits(rest, 1) && rest.empty();
}

// A name the server chose must not pass for one of the engine's own files
// beside a download (segment data, header, lock, validators, part files):
// the next download of that name would take it for its earlier run.
std::string NotAnEngineFileName(std::string name) {
    for (std::size_t at = name.find(".vl"); at != std::string::npos;
         at = name.find(".vl", at + 1)) {
        if (IsOwnSuffix(std::string_view(name).substr(at + 3))) {
            name[at] = '_';
            break;
        }
    }
    return name;
}

// Failures of the first contact that another attempt may not meet: the
// server was not reachable or not answering yet, or at its limit. A refused
// certificate, a login or an answer such as 404 stays what it is.
}  // namespace

std::string SanitiseFileName(const std::string& name, bool literal) {
    // A name from a server or an address comes decoded by its one rule; it is
    // met again here so that no caller can skip it, and never decoded again.
    const std::string text =
        literal
            ? name
            : common::ToUtf8(SafeServerChosenName(common::FromUtf8(name), NameEncoding::kDecoded));
    std::string safe;
    for (char c : text) {
        static constexpr std::string_view kReplaced = "\\/:*?\"<>|";
        // Control characters too: a line break in a name would forge lines
        // in the log, and a NUL would cut the path short.
        const auto code = static_cast<unsigned char>(c);
        if (code >= 0x20 && code != 0x7F && kReplaced.find(c) == std::string_view::npos) {
            safe += c;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            safe += '%';
            safe += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            safe += kHex[static_cast<unsigned char>(c) & 0xF];
        }
    }
    // These would name the destination folder itself or its parent.
    if (safe.empty() || safe == "." || safe == "..") return "index.html";
    return literal ? FitNameLength(safe) : NotAnEngineFileName(FitNameLength(safe));
}

std::wstring SegmentDataFilePath(const std::wstring& targetPath, int64_t taskId) {
    return targetPath + L".vlsegment_" + TaskIdText(taskId);
}

CFileManager::CFileManager() : config_(std::make_shared<CConfig>()) {}

CFileManager::~CFileManager() {
    if (segmentHeader_) segmentHeader_->Close();
}

int32_t CFileManager::ProbeWithRetries(const std::wstring& url, const HeaderMap& headers) {
    const int32_t attempts = std::max(config_->GetProbeRetries(), 1);
    for (int32_t attempt = 1;; ++attempt) {
        serverFile_ = CServerFileFactory::Instance()->CreateServerFile(url, headers, config_);
        if (!serverFile_) return code::kNoKindForScheme;
        if (resumeExpected_) serverFile_->ExpectResume();
        const int32_t result = serverFile_->Probe();
        const std::optional<CExchangeFailure>& failure = serverFile_->GetFailure();
        if (attempt >= attempts || result >= 0 || !failure || !failure->IsRetried()) return result;
        const int32_t wait = RetryWaitMs(config_->GetRetryInterval(), failure->WaitsForSlot(),
                                         serverFile_->GetRetryAfterMs());
        common::Log(common::kLogError, "Probe failed (" + std::to_string(result) + "); attempt " +
                                           std::to_string(attempt + 1) + " of " +
                                           std::to_string(attempts) + " in " +
                                           std::to_string(wait) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
}

std::pair<int32_t, int64_t> CFileManager::QueryServerFile(std::wstring& url, HeaderMap& headers,
                                                          bool& rangeSupported) {
    rangeSupported = false;
    for (;;) {
        const int32_t result = ProbeWithRetries(url, headers);
        if (result == code::kNoKindForScheme) return {result, -2};
        if (result == code::kSchemeNotFound) {
            const std::wstring next = serverFile_->GetUrl();
            // Probing the same address again would give the same answer forever.
            if (next == url) return {result, -2};
            url = next;
            continue;
        }
        if (result != code::kSuccess && result != code::kSizeUnknown) return {result, -2};
        url = serverFile_->GetUrl();
        headers = serverFile_->GetHeaders();
        if (result == code::kSizeUnknown) return {result, -1};
        rangeSupported = serverFile_->IsRangeSupported();
        return {result, serverFile_->GetFileSize()};
    }
}

CFileManager::RemoteFile CFileManager::NameAndSize(std::wstring& url, HeaderMap& headers) {
    RemoteFile remote;
    const std::wstring name = config_->GetFileName();
    const int64_t size = config_->GetFileSize();
    if (!name.empty() && (size == -2 || size > 0)) {
        remote.size = size == -2 ? -1 : size;
        return remote;
    }
    std::tie(remote.code, remote.size) = QueryServerFile(url, headers, remote.rangeSupported);
    return remote;
}

bool CFileManager::RecordLikelyResumed(const std::wstring& url,
                                       const std::wstring& destination) const {
    const bool configured = !config_->GetFileName().empty();
    const std::wstring name = configured ? config_->GetFileName() : AddressFileName(url);
    const std::string safe =
        SanitiseFileName(common::ToUtf8(name), configured && config_->GetUseFileName());
    const std::wstring target = common::FromUtf8(common::ToUtf8(destination) + safe);
    return MakeSegmentHeader(SegmentDataFilePath(target, taskId_), taskId_)->HeaderFileExists();
}

int32_t CFileManager::MakeTargetPath(std::wstring& targetPath, const std::wstring& destination) {
    // Only a name the configuration gives may be literal: a server's never is.
    const bool configured = !config_->GetFileName().empty();
    std::wstring name = config_->GetFileName();
    if (!configured && serverFile_) name = serverFile_->GetFileName();
    const std::string safe =
        SanitiseFileName(common::ToUtf8(name), configured && config_->GetUseFileName());

    std::error_code error;
    if (!fs::is_directory(common::ToUtf8(destination), error)) {
        common::Log(common::kLogError, "Destination directory does not exist");
        return code::kNoDirectory;
    }
    targetPath = common::FromUtf8(common::ToUtf8(destination) + safe);
    return code::kSuccess;
}

std::pair<int32_t, std::shared_ptr<CFileSegmentHeader>> CFileManager::SplitFile(
    std::wstring& targetPath, std::wstring& url, int64_t taskId, const std::wstring& destination,
    HeaderMap& headers, const std::shared_ptr<CConfig>& config) {
    auto plan = MakePlan(targetPath, url, taskId, destination, headers, config);
    PassOnProbeConnection(plan.first);
    return plan;
}

void CFileManager::PassOnProbeConnection(int32_t planCode) {
    if (!serverFile_) return;
    // Only a fresh plan starts its first segment at the file's first byte
    // with nothing stored: a resumed one asks for other bytes.
    const bool fresh =
        planCode == code::kSuccess && segmentHeader_ && !segmentHeader_->IsPartMode();
    handedAnswer_ = serverFile_->PassOnConnection(fresh);
}

std::pair<int32_t, std::shared_ptr<CFileSegmentHeader>> CFileManager::MakePlan(
    std::wstring& targetPath, std::wstring& url, int64_t taskId, const std::wstring& destination,
    HeaderMap& headers, const std::shared_ptr<CConfig>& config) {
    try {
        taskId_ = taskId;
        config_ = config;
        remoteChange_.clear();
        planRefusal_.clear();
        const std::wstring requested = url;
        resumeExpected_ = RecordLikelyResumed(url, destination);
        const RemoteFile remote = NameAndSize(url, headers);
        if (remote.code < 0) {
            common::Log(common::kLogError, "Unable to retrieve correct fileSize");
            return {remote.code, nullptr};
        }
        if (const int32_t result = MakeTargetPath(targetPath, destination); result < 0) {
            return {result, nullptr};
        }
        const std::string lockPath =
            common::ToUtf8(SegmentDataFilePath(targetPath, taskId_) + L"_lock");
        targetLock_.reset();
        targetLock_ = CTargetLock::TryAcquire(lockPath);
        if (!targetLock_) {
            if (const std::string foreign = SideFileNotOurs(lockPath); !foreign.empty()) {
                planRefusal_ = "cannot use or replace " + foreign;
            }
            common::Log(common::kLogError, "File is locked: " + lockPath);
            return {code::kFileLocked, nullptr};
        }
        const int32_t segmentCount =
            (!remote.rangeSupported || remote.size == -1)
                ? 1
                : SegmentCountFor(remote.size, config_->GetConnectionCount(),
                                  config_->GetSmallestSegment());
        remoteVersion_ = {requested, serverFile_ ? serverFile_->GetETag() : std::wstring(),
                          serverFile_ ? serverFile_->GetLastModified() : std::wstring()};
        // Part files found in a folder others can write may be anybody's.
        auto plan = !config_->GetAdoptPartFiles() || FindParts(targetPath).empty()
                        ? PlanSegments(targetPath, remote, segmentCount)
                        : PlanParts(targetPath, url, destination, headers, remote, segmentCount);
        if (plan.first < 0) targetLock_.reset();  // a failed plan holds nothing
        return plan;
    } catch (const std::exception& error) {
        common::Log(common::kLogError, std::string("Failed to plan the download: ") + error.what());
        targetLock_.reset();
        return {code::kCreateFilesFailed, segmentHeader_};
    }
}

void CFileManager::DiscardPlan() {
    if (!segmentHeader_) return;
    if (segmentHeader_->IsPartMode()) {
        RemovePartFiles(segmentHeader_->GetParts());
    } else {
        DeleteSegmentFiles(*segmentHeader_);
    }
}

std::pair<int32_t, std::shared_ptr<CFileSegmentHeader>> CFileManager::PlanSegments(
    const std::wstring& targetPath, const RemoteFile& remote, int32_t segmentCount) {
    const std::wstring dataPath = SegmentDataFilePath(targetPath, taskId_);
    segmentHeader_ = MakeSegmentHeader(dataPath, taskId_);
    auto& header = *segmentHeader_;

    if (!SetAsideFilesNotOurs(dataPath)) return {code::kCreateFilesFailed, segmentHeader_};
    bool resume = header.HeaderFileExists();
    // A data file that is a link (or gone) is no data file of ours.
    if (resume && !IsOwnRegularFile(common::ToUtf8(dataPath)) &&
        !TakeBackNamedFile(dataPath, remote.size)) {
        DeleteSegmentFiles(header);
        resume = false;
    }
    const std::string validatorsPath = ValidatorsFilePath(dataPath);
    if (resume) {
        const int32_t loaded =
            header.LoadHeaderFile(remote.rangeSupported, taskId_, segmentCount, remote.size);
        const Refusal refusal = ResumeRefusal(header, loaded, dataPath, remote.size,
                                              remote.rangeSupported, remoteVersion_);
        if (refusal.reason.empty()) {
            if (!remote.rangeSupported) {
                for (const auto& segment : header.GetSegments()) segment->SetProgress(-1);
            }
            return {code::kResumed, segmentHeader_};
        }
        // The target lock is ours, so no other download owns these files.
        common::Log(common::kLogError,
                    "Planning " + common::ToUtf8(dataPath) + " afresh: " + refusal.reason);
        if (refusal.remoteChanged) remoteChange_ = refusal.reason;
        header.Close();
        segmentHeader_ = MakeSegmentHeader(dataPath, taskId_);
        DeleteSegmentFiles(*segmentHeader_);
    }

    if (segmentCount <= 0) {
        common::Log(common::kLogError, "Failed to split file");
        return {code::kSplitFailed, segmentHeader_};
    }
    // Before the header: a header on disk always has the validators of its
    // plan on disk too (a plan without them is made afresh).
    if (!SaveRemoteVersion(validatorsPath, remoteVersion_)) {
        common::Log(common::kLogError, "Cannot write " + validatorsPath);
    }
    const int32_t created =
        segmentHeader_->CreateHeaderFile(remote.rangeSupported, taskId_, segmentCount, remote.size);
    if (created != code::kSuccess) return {created, segmentHeader_};
    if (!PreallocateDataFile(*segmentHeader_)) {
        DeleteSegmentFiles(*segmentHeader_);
        return {code::kCreateFilesFailed, segmentHeader_};
    }
    return {code::kSuccess, segmentHeader_};
}

bool CFileManager::SetAsideFilesNotOurs(const std::wstring& dataPath) {
    const std::string files[] = {common::ToUtf8(dataPath), HeaderFilePathOf(dataPath),
                                 ValidatorsFilePath(dataPath), SourcesFilePath(dataPath)};
    std::string foreign;
    for (const std::string& path : files) {
        if (foreign.empty()) foreign = SideFileNotOurs(path);
    }
    if (foreign.empty()) return true;
    // One file of the set that others could change makes the whole set
    // untrustworthy: the plan starts afresh without any of them.
    common::Log(common::kLogError, "Planning afresh: a side file is not ours alone: " + foreign);
    for (const std::string& path : files) {
        std::error_code error;
        fs::remove(path, error);
        if (error) {
            const std::string why = SideFileNotOurs(path);
            planRefusal_ = "cannot use or replace " + (why.empty() ? path : why) + " (" +
                           error.message() + ")";
            common::Log(common::kLogError, "Not planning: " + planRefusal_);
            return false;
        }
    }
    return true;
}

bool CFileManager::TakeBackNamedFile(const std::wstring& dataPath, int64_t remoteSize) const {
    if (remoteSize < 0) return false;
    // Only a file of the version the server still has: another version's
    // plan is made afresh, and the named file stays as it is.
    const auto version = LoadRemoteVersion(ValidatorsFilePath(dataPath));
    if (!version || !version->DifferenceFrom(remoteVersion_).empty()) return false;
    const std::optional<std::string> named = FindNamedFile(dataPath, remoteSize);
    if (!named) return false;
    common::Log(common::kLogWarning, "A run stopped while naming " + *named +
                                         "; it is this download's own and is named again");
    return ::rename(named->c_str(), common::ToUtf8(dataPath).c_str()) == 0;
}

std::pair<int32_t, std::shared_ptr<CFileSegmentHeader>> CFileManager::PlanParts(
    std::wstring& targetPath, std::wstring& url, const std::wstring& destination,
    HeaderMap& headers, const RemoteFile& remote, int32_t segmentCount) {
    segmentHeader_ = MakeSegmentHeader(targetPath, taskId_);
    segmentHeader_->SetTotalSize(remote.size);
    segmentHeader_->SetSegmentCount(segmentCount);
    segmentHeader_->SetTaskId(taskId_);
    segmentHeader_->SetRangeFlag(remote.rangeSupported);
    segmentHeader_->SetPartMode(true);

    const auto [result, parts] =
        SplitParts(targetPath, url, taskId_, destination, headers, config_);
    if (result != code::kSuccess) return {result, segmentHeader_};
    segmentHeader_->AttachParts(parts);
    return {code::kSuccess, segmentHeader_};
}

std::pair<int32_t, PartList> CFileManager::SplitParts(std::wstring& targetPath, std::wstring& url,
                                                      int64_t taskId,
                                                      const std::wstring& destination,
                                                      HeaderMap& headers,
                                                      const std::shared_ptr<CConfig>& config) {
    taskId_ = taskId;
    config_ = config;
    const RemoteFile remote = NameAndSize(url, headers);
    if (remote.code < 0) return {remote.code, {}};
    if (const int32_t result = MakeTargetPath(targetPath, destination); result < 0) {
        return {result, {}};
    }

    PartList parts = FindParts(targetPath);
    if (!parts.empty() && remote.rangeSupported && parts.front()->GetTotalSize() == remote.size) {
        partCount_ = static_cast<int32_t>(parts.size());
        for (const auto& part : parts) {
            part->SetRangeFlag(remote.rangeSupported);
            TrimToPlannedLength(*part);
        }
        return {code::kSuccess, parts};
    }
    RemovePartFiles(parts);
    parts.clear();

    const int32_t count = config_->GetConnectionCount();
    if (count <= 0) {
        common::Log(common::kLogError, "Failed to split file");
        return {code::kSplitFailed, {}};
    }
    const std::vector<CPlanPiece> pieces = (remote.size < count || !remote.rangeSupported)
                                               ? std::vector<CPlanPiece>{{0, remote.size}}
                                               : PartitionPlan(remote.size, count);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::wstring path = MakePartFileName(targetPath, static_cast<int64_t>(i), taskId_);
        // A new part starts empty: bytes of an unreadable leftover under its
        // name would otherwise count as received and end up in the target.
        fs::remove(common::ToUtf8(path));
        auto part = std::make_shared<CFilePart>(-1, path, false);
        part->SetTotalSize(remote.size);
        part->SetTaskId(taskId_);
        part->SetOffset(pieces[i].start);
        part->SetLength(pieces[i].length);
        part->SetRangeFlag(remote.rangeSupported);
        part->WriteHeader();
        parts.push_back(std::move(part));
    }
    partCount_ = static_cast<int32_t>(parts.size());
    return {code::kSuccess, parts};
}

PartList CFileManager::FindParts(const std::wstring& targetPath) {
    PartList parts = FindPartFiles(targetPath, taskId_);
    if (parts.empty() || PartsAreContiguous(parts)) return parts;
    return RelayoutParts(parts, targetPath, taskId_, config_ ? config_->GetConnectionCount() : 0);
}

}  // namespace downloader

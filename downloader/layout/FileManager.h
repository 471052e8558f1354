// The planner of one download task: it settles the remote file's name and
// size, the target path, the number of segments and the files on disk that
// receive the data, and resumes an earlier run of the same target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/PartFinder.h"
#include "downloader/layout/RemoteVersion.h"
#include "downloader/layout/TargetLock.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/ServerFile.h"

namespace downloader {

/// Plans a download in segment mode (one pre-allocated segment data file
/// beside the mapped segment header file) or, when part files of an earlier
/// run exist, in part mode. One per download task; used from the thread that
/// starts the task, before any worker exists.
class CFileManager {
public:
    /// Starts with a default configuration.
    CFileManager();
    /// Closes the segment header's mapping first.
    virtual ~CFileManager();

    CFileManager(const CFileManager&) = delete;
    CFileManager& operator=(const CFileManager&) = delete;

    /// Makes the plan. `destination` must end with "/"; on success
    /// `targetPath` holds the target file's path, `url` the address that
    /// answered the probe and `headers` the probe's copy of the headers.
    /// Returns 0 (new plan), 10615 (resumed segment-mode plan) or a negative
    /// code, with the plan's header; -1007 when another task, in this or
    /// another process, holds the target. The probe's connection is passed
    /// on before it returns. Never throws.
    std::pair<int32_t, std::shared_ptr<CFileSegmentHeader>> SplitFile(
        std::wstring& targetPath, std::wstring& url, int64_t taskId,
        const std::wstring& destination, HeaderMap& headers,
        const std::shared_ptr<CConfig>& config);

    /// The part-mode planner: resumes the target's part files when they fit
    /// the probed size, otherwise writes fresh ones. Returns 0 or a negative
    /// code with the parts. Throws std::filesystem::filesystem_error when a
    /// part file cannot be listed, moved or created.
    std::pair<int32_t, PartList> SplitParts(std::wstring& targetPath, std::wstring& url,
                                            int64_t taskId, const std::wstring& destination,
                                            HeaderMap& headers,
                                            const std::shared_ptr<CConfig>& config);

    /// Probes `url` (again after a failure that may pass, as the
    /// configuration's ProbeRetries allows), restarting with the new address when the probe reports
    /// a redirect to another scheme (-10502). Returns the code and the size:
    /// on 0 the probe's size, on 10603 -1, otherwise -2 (`rangeSupported`
    /// false unless 0). -10600 when no probe fits the address.
    std::pair<int32_t, int64_t> QueryServerFile(std::wstring& url, HeaderMap& headers,
                                                bool& rangeSupported);

    /// What the last probe's networking library reported ("Connection
    /// refused"); empty when it reported nothing.
    /// Why the last plan refused the files beside the target (one another
    /// user owns or may write, which cannot be removed); empty otherwise.
    const std::string& GetPlanRefusal() const { return planRefusal_; }
    std::wstring GetProbeErrorMessage() const {
        return serverFile_ ? serverFile_->GetErrorMessage() : std::wstring();
    }
    /// Why the last probe failed, beside its code (CServerFile::GetFailureCause).
    int32_t GetProbeFailureCause() const {
        return serverFile_ ? serverFile_->GetFailureCause() : 0;
    }

    /// The target's part files of this task, laid out again when they do not
    /// tile the file. Throws std::filesystem::filesystem_error.
    PartList FindParts(const std::wstring& targetPath);

    /// The task id of the last plan.
    int64_t GetTaskId() const { return taskId_; }
    /// Number of part files of a part-mode plan.
    int32_t GetPartCount() const { return partCount_; }
    /// The header of the last plan.
    std::shared_ptr<CFileSegmentHeader> GetSegmentHeader() const { return segmentHeader_; }
    /// The last probe made.
    std::shared_ptr<CServerFile> GetServerFile() const { return serverFile_; }
    /// The probe's open answer for the worker that starts the file from its
    /// first byte, once: the last SplitFile made a fresh segment plan and the
    /// answer carries the whole file. Empty otherwise.
    std::shared_ptr<CHttpOpenAnswer> TakeHandedAnswer() { return std::move(handedAnswer_); }
    /// Deletes the files of the last plan (segment data, header and
    /// validators, or the part files), keeping the target lock: they hold a
    /// version of the file the server no longer has. Never throws.
    void DiscardPlan();
    /// Lets another task or process plan the target again; called once the
    /// download has its final name.
    void ReleaseTargetLock() { targetLock_.reset(); }
    /// The address and validators of the last plan's remote file.
    const CRemoteVersion& GetRemoteVersion() const { return remoteVersion_; }
    /// Why the last SplitFile planned afresh because the server's file is
    /// another one than an earlier run's; empty when it did not.
    const std::string& GetRemoteChange() const { return remoteChange_; }
    /// The configuration the probe reads; SplitFile replaces it with its own.
    std::shared_ptr<CConfig> GetConfig() const { return config_; }

private:
    struct RemoteFile {
        int32_t code = 0;
        int64_t size = -1;
        bool rangeSupported = false;
    };

    /// SplitFile without passing the probe's connection on.
    std::pair<int32_t, std::shared_ptr<CFileSegmentHeader>> MakePlan(
        std::wstring& targetPath, std::wstring& url, int64_t taskId,
        const std::wstring& destination, HeaderMap& headers,
        const std::shared_ptr<CConfig>& config);
    /// Hands the probe's open answer to the first worker of a fresh segment
    /// plan (see CServerFile::PassOnConnection); otherwise lets its connection go.
    void PassOnProbeConnection(int32_t planCode);
    /// One probe of `url`, tried again while it fails in a way that may
    /// pass, up to the configured probe attempts; returns its code.
    int32_t ProbeWithRetries(const std::wstring& url, const HeaderMap& headers);
    RemoteFile NameAndSize(std::wstring& url, HeaderMap& headers);
    /// Whether a record of an earlier run waits under the name that the
    /// configuration or the address `url` gives, in `destination`: then the
    /// plan will most likely resume it (the server may still name the file
    /// otherwise).
    bool RecordLikelyResumed(const std::wstring& url, const std::wstring& destination) const;
    int32_t MakeTargetPath(std::wstring& targetPath, const std::wstring& destination);
    /// When one of the segment files of `dataPath` is not ours alone
    /// (another user's, or writable by others), removes them all, so the plan
    /// starts afresh under files of our own; false, with planRefusal_ naming
    /// the file, when one cannot be removed (a sticky folder).
    bool SetAsideFilesNotOurs(const std::wstring& dataPath);
    std::pair<int32_t, std::shared_ptr<CFileSegmentHeader>> PlanSegments(
        const std::wstring& targetPath, const RemoteFile& remote, int32_t segmentCount);
    /// A run stopped right after the finished file took its name leaves the
    /// plan without its data file: when the naming record finds that file,
    /// of the remote size and of the version the server still has, it goes
    /// back into the plan, which completes and names it again. True when it did.
    bool TakeBackNamedFile(const std::wstring& dataPath, int64_t remoteSize) const;
    std::pair<int32_t, std::shared_ptr<CFileSegmentHeader>> PlanParts(
        std::wstring& targetPath, std::wstring& url, const std::wstring& destination,
        HeaderMap& headers, const RemoteFile& remote, int32_t segmentCount);

    std::shared_ptr<CConfig> config_;
    std::shared_ptr<CServerFile> serverFile_;
    std::shared_ptr<CHttpOpenAnswer> handedAnswer_;  // until the task takes it
    std::shared_ptr<CFileSegmentHeader> segmentHeader_;
    // Held from the plan to the end of the combine step, so that a second
    // process never loads, resets or deletes the files of this download.
    std::unique_ptr<CTargetLock> targetLock_;
    CRemoteVersion remoteVersion_;
    std::string remoteChange_;
    std::string planRefusal_;
    int64_t taskId_ = 0;
    int32_t partCount_ = 0;
    bool resumeExpected_ = false;  // told to each probe
};

/// The segment data file of `targetPath` for task `taskId`
/// ("<target>.vlsegment_<id>"), beside which its header and validators live.
std::wstring SegmentDataFilePath(const std::wstring& targetPath, int64_t taskId);

/// The file name a probe or the configuration gave, made safe as one name in
/// the destination folder. Unless `literal` (a name the user gave), it is
/// the final, decoded text of a server-chosen name and meets
/// SafeServerChosenName again, never decoded a second time. Then
/// "\ / : * ? \" < > |" and control characters are replaced by their "%XX"
/// codes; "index.html" when nothing usable is left. A name longer than kMaxFileNameBytes is cut to
/// that length, keeping its extension and whole UTF-8 characters. Unless
/// `literal`, a name ending like one of the engine's own files beside a
/// download (".vlsegment_0_header", ".vlpart1_0") gets "_" for that ".".
std::string SanitiseFileName(const std::string& name, bool literal);

/// Longest name SanitiseFileName returns, in bytes: the plan's own files add
/// up to 46 bytes (".vlsegment_<task id>_validators.new", ".vlpart<n>_<task id>") and a
/// numbered free name " (n)" a few more, and all must stay within the 255
/// bytes a Linux file system allows for one name.
inline constexpr std::size_t kMaxFileNameBytes = 200;

}  // namespace downloader

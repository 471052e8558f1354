#include "downloader/writer/FileCombiner.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <typeinfo>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FilePart.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/layout/NamingRecord.h"
#include "downloader/layout/OwnFile.h"
#include "downloader/layout/RemoteVersion.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/ServerFile.h"
#include "downloader/writer/FileDigest.h"
#include "downloader/writer/FinalName.h"
#include "downloader/writer/MergeFileManager.h"
#include "downloader/writer/MergeRequest.h"

namespace downloader {
namespace {

/// Deletes one of the plan's small files; a failure is only logged.
void DeleteHeaderFile(const std::string& path) {
    try {
        Poco::File header(path);
        if (header.exists()) header.remove();
    } catch (const std::exception& e) {
        common::Log(common::kLogError, std::string(typeid(e).name()) + " " + e.what());
    }
}

/// Deletes what kept the plan beside the data file: the segment header file,
/// the validators and sources files and the naming record.
void DeletePlanFiles(const CFileSegmentInfo& first) {
    DeleteHeaderFile(first.GetHeaderFilePath());
    DeleteHeaderFile(ValidatorsFilePath(first.GetFilePath()));
    DeleteHeaderFile(SourcesFilePath(first.GetFilePath()));
    DeleteHeaderFile(NamingRecordPath(first.GetFilePath()));
}

// The length the plan gives the data file: the last segment's end, or for an
// unknown size what that segment received.
int64_t PlannedLength(const CFileSegmentInfo& last) {
    if (last.GetEnd() >= 0) return last.GetEnd();
    return std::max(last.GetProgress(), last.GetStart());
}

bool CutToPlannedLength(const std::string& dataPath, const CFileSegmentInfo& last) {
    const COwnFile file = OpenOwnFile(dataPath, O_WRONLY);
    return file.IsOpen() && ::ftruncate(file.Get(), PlannedLength(last)) == 0;
}

/// Deletes the part's file once the merged file has its name. A part that
/// cannot be deleted is only logged: the download itself has succeeded.
void DeletePartFile(const CFilePart& part) {
    try {
        Poco::File file(common::ToUtf8(part.GetPath()));
        if (file.exists()) file.remove();
    } catch (const Poco::Exception& e) {
        common::Log(common::kLogError, "Cannot delete a merged part: " + e.displayText());
    }
}

}  // namespace

int32_t CFileCombiner::CombineFile(std::wstring& targetPath,
                                   const std::vector<std::shared_ptr<CFileSegmentInfo>>& segments,
                                   int32_t renameIfExists) {
    failure_.clear();
    if (segments.empty() || !segments.front() || !segments.back()) {
        return common::code::kNoSegments;
    }
    const auto& first = segments.front();
    if (first->IsPartBacked()) {
        PartList parts;
        for (const auto& segment : segments) parts.push_back(segment->GetPart());
        return MergeParts(targetPath, parts, renameIfExists);
    }

    const std::string dataPath = common::ToUtf8(first->GetFilePath());
    // Without its data file there is nothing to name: succeeding here would
    // report a download that left no file. A link is no data file of ours.
    if (!IsOwnRegularFile(dataPath)) {
        return Failed(common::code::kFileNotFound, "File not Found: " + dataPath);
    }
    // Bytes past the plan's end are an earlier run's: a download of unknown
    // size that got a shorter body would otherwise keep their stale tail.
    if (!CutToPlannedLength(dataPath, *segments.back())) {
        return Failed(common::code::kWriteFailed,
                      "Cannot cut " + dataPath + " to its length: " + std::strerror(errno));
    }
    if (const int32_t checked = CheckDigest(dataPath, common::ToUtf8(targetPath), *first);
        checked != 0) {
        return checked;
    }
    // A name given before the bytes are on disk could stand for an empty or
    // partial file after a power cut; the data file stays resumable instead.
    if (!calls_.syncData(dataPath)) {
        return Failed(common::code::kWriteFailed,
                      "Cannot flush " + dataPath + " to disk: " + std::strerror(errno));
    }
    // Until the plan's files are gone, a stopped run's successor finds the
    // named file by this record.
    if (!SaveNamingRecord(first->GetFilePath())) {
        common::Log(common::kLogError, "Cannot write " + NamingRecordPath(first->GetFilePath()));
    }
    if (calls_.beforeNaming) calls_.beforeNaming(dataPath);
    try {
        if (!GiveFinalName(calls_, dataPath, targetPath, renameIfExists == 0)) {
            return Failed(common::code::kWriteFailed,
                          "Cannot rename " + dataPath + ": every free name was taken meanwhile");
        }
    } catch (const Poco::Exception& e) {
        return Failed(common::code::kWriteFailed, e.message());
    }
    // The new name itself reaches the disk with its folder.
    if (!calls_.syncFolder(dataPath)) {
        common::Log(common::kLogError, "Cannot flush the folder of " + common::ToUtf8(targetPath) +
                                           ": " + std::strerror(errno));
    }
    DeletePlanFiles(*first);
    plan_.ReleaseTargetLock();
    return 0;
}

int32_t CFileCombiner::Failed(int32_t code, const std::string& text) {
    common::Log(common::kLogError, text);
    failure_ = text;
    return code;
}

int32_t CFileCombiner::CheckDigest(const std::string& dataPath, const std::string& targetPath,
                                   const CFileSegmentInfo& first) {
    const std::shared_ptr<CConfig> config = plan_.GetConfig();
    if (!config) return 0;
    std::string algorithm = common::ToUtf8(config->GetDigestAlgorithm());
    std::string expected = common::ToUtf8(config->GetExpectedDigest());
    if (const auto probe = plan_.GetServerFile(); algorithm.empty() &&
                                                  config->GetCheckAnnouncedDigest() && probe &&
                                                  probe->GetAnnouncedSha256()) {
        algorithm = "sha256";
        expected = *probe->GetAnnouncedSha256();
    }
    if (algorithm.empty()) return 0;
    std::string actual;
    try {
        actual = FileDigest(dataPath, algorithm);
    } catch (const std::exception& e) {
        return Failed(common::code::kReadFailed, e.what());
    }
    if (actual == expected) return 0;
    // Kept for a look under a name that says what is wrong; never resumed,
    // and never in place of a file of that name that is already there.
    std::wstring kept = common::FromUtf8(targetPath) + L".checksum-mismatch";
    std::string where;
    try {
        if (!GiveFinalName(calls_, dataPath, kept, false))
            throw Poco::FileException("every free name was taken meanwhile");
        where = "the file is kept as " + common::ToUtf8(kept);
    } catch (const Poco::Exception& e) {
        ::unlink(dataPath.c_str());
        where = "cannot keep the file (" + e.message() + "), so it is deleted";
    }
    DeletePlanFiles(first);
    return Failed(common::code::kWriteFailed,
                  algorithm + " mismatch: expected " + expected + ", got " + actual + "; " + where);
}

int32_t CFileCombiner::MergeParts(std::wstring& targetPath, const PartList& parts,
                                  int32_t renameIfExists) {
    auto request = std::make_shared<CMergeRequest>(plan_.GetTaskId(), parts, targetPath,
                                                   renameIfExists, plan_.GetPartCount());
    CMergeFileManager::Instance()->Submit(request);
    const int32_t code = request->Wait();
    switch (code) {
        case common::code::kFileStop:
        case common::code::kExit:
            try {
                Poco::File output(common::ToUtf8(request->GetOutputPath()));
                if (output.exists()) output.remove();
            } catch (const Poco::Exception& e) {
                common::Log(common::kLogError, e.displayText());
            }
            break;
        case common::code::kNoSegments:
            common::Log(common::kLogError, "Some file part is missing");
            break;
        case common::code::kFileLocked:
            common::Log(common::kLogError, "File Locked");
            break;
        case common::code::kFileNotFound:
            common::Log(common::kLogError, "File not Found");
            break;
        case common::code::kWriteFailed:
            common::Log(common::kLogError, "Failed to write file");
            break;
        case common::code::kReadFailed:
            common::Log(common::kLogError, "Failed to read file");
            break;
        default:
            if (code < 0) {
                common::Log(common::kLogError, "Failed to merge file");
            } else {
                targetPath = request->GetOutputPath();
                for (const auto& part : parts) DeletePartFile(*part);
                plan_.ReleaseTargetLock();
            }
    }
    return code;
}

}  // namespace downloader

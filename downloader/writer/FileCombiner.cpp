#include "downloader/writer/FileCombiner.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FilePart.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/writer/DiskSync.h"
#include "downloader/writer/MergeFileManager.h"
#include "downloader/writer/MergeRequest.h"
#include "downloader/writer/UniqueFileName.h"

namespace downloader {
namespace {

constexpr int kRenameAttempts = 3;

enum class RenameOutcome { kDone, kTargetTaken };

/// Renames without ever replacing a file that appeared at `to` meanwhile.
/// Throws Poco::FileException on any other failure.
RenameOutcome RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return RenameOutcome::kDone;
    }
    if (errno == EEXIST) return RenameOutcome::kTargetTaken;
    throw Poco::FileException("Cannot rename " + from + " to " + to + ": " + std::strerror(errno),
                              common::code::kWriteFailed);
}

void DeleteHeaderFile(const std::string& path) {
    try {
        Poco::File header(path);
        if (header.exists()) header.remove();
    } catch (const std::exception& e) {
        common::Log(common::kLogError, std::string(typeid(e).name()) + " " + e.what());
    }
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
    if (segments.empty() || !segments.front()) return common::code::kNoSegments;
    const auto& first = segments.front();
    if (first->IsPartBacked()) {
        PartList parts;
        for (const auto& segment : segments) parts.push_back(segment->GetPart());
        return MergeParts(targetPath, parts, renameIfExists);
    }

    const std::string dataPath = common::ToUtf8(first->GetFilePath());
    // Without its data file there is nothing to name: succeeding here would
    // report a download that left no file.
    if (!Poco::File(dataPath).exists()) {
        common::Log(common::kLogError, "File not Found");
        return common::code::kFileNotFound;
    }
    // A name given before the bytes are on disk could stand for an empty or
    // partial file after a power cut; the data file stays resumable instead.
    if (!SyncFileData(dataPath)) {
        common::Log(common::kLogError,
                    "Cannot flush " + dataPath + " to disk: " + std::strerror(errno));
        return common::code::kWriteFailed;
    }
    for (int failures = 0;;) {
        bool replaced = false;
        if (renameIfExists == 0 && PathExists(targetPath)) {
            try {
                Poco::File(common::ToUtf8(targetPath)).remove();
                replaced = true;
            } catch (const Poco::Exception&) {
                // Not replaceable: fall back to a free name.
            }
        }
        if (!replaced) targetPath = MakeUniqueFileName(targetPath);
        if (RenameNoReplace(dataPath, common::ToUtf8(targetPath)) == RenameOutcome::kDone) break;
        if (++failures == kRenameAttempts) return common::code::kWriteFailed;
    }
    // The new name itself reaches the disk with its folder.
    if (!SyncFolderOf(dataPath)) {
        common::Log(common::kLogError, "Cannot flush the folder of " + common::ToUtf8(targetPath) +
                                           ": " + std::strerror(errno));
    }
    DeleteHeaderFile(first->GetHeaderFilePath());
    plan_.ReleaseTargetLock();
    return 0;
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

// The last step of a download: gives the finished data its final name. It
// sits with the writer because in part mode it hands the parts to the merge
// service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloader/layout/FileManager.h"

namespace downloader {

class CFileSegmentInfo;

class CFileCombiner {
public:
    /// Combines the files of `plan`, whose target lock it releases on success.
    explicit CFileCombiner(CFileManager& plan) : plan_(plan) {}

    /// In segment mode the data file is renamed to `targetPath` (replacing an
    /// existing file when `renameIfExists` is 0, else taking a free numbered
    /// name) and the header file deleted; in part mode the parts are merged.
    /// On return `targetPath` is the final path. Returns 0 or a negative code;
    /// throws Poco::FileException on other file-system errors.
    int32_t CombineFile(std::wstring& targetPath,
                        const std::vector<std::shared_ptr<CFileSegmentInfo>>& segments,
                        int32_t renameIfExists);
    /// Merges the parts into `targetPath` through the merge service and
    /// deletes them on success; returns the merge's code.
    int32_t MergeParts(std::wstring& targetPath, const PartList& parts, int32_t renameIfExists);

private:
    CFileManager& plan_;
};

}  // namespace downloader

// The last step of a download: gives the finished data its final name. It
// sits with the writer because in part mode it hands the parts to the merge
// service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "downloader/layout/FileManager.h"
#include "downloader/writer/FinalName.h"

namespace downloader {

class CFileSegmentInfo;

class CFileCombiner {
public:
    /// Combines the files of `plan`, whose target lock it releases on
    /// success, naming the data file through `calls`.
    explicit CFileCombiner(CFileManager& plan, NamingCalls calls = {})
        : plan_(plan), calls_(std::move(calls)) {}

    /// In segment mode the data file is cut to the plan's length, checked
    /// against the configured digest, flushed and renamed to `targetPath`
    /// (see GiveFinalName: replacing an existing file in one step when
    /// `renameIfExists` is 0, else taking a free numbered name) and the
    /// header and validators files deleted; in
    /// part mode the parts are merged. On return `targetPath` is the final
    /// path. Returns 0 or a negative code, with GetFailure saying why.
    int32_t CombineFile(std::wstring& targetPath,
                        const std::vector<std::shared_ptr<CFileSegmentInfo>>& segments,
                        int32_t renameIfExists);
    /// Merges the parts into `targetPath` through the merge service and
    /// deletes them on success; returns the merge's code.
    int32_t MergeParts(std::wstring& targetPath, const PartList& parts, int32_t renameIfExists);

    /// Why the last CombineFile failed, with the system's reason; empty
    /// when it said nothing more than its code.
    const std::string& GetFailure() const { return failure_; }

private:
    /// Logs and keeps `text` as the failure; returns `code`.
    int32_t Failed(int32_t code, const std::string& text);
    /// 0 when no digest is configured (nor announced by the probe's answer,
    /// where the configuration asks for that) or the data file has it; otherwise the
    /// data file goes aside as "<target>.checksum-mismatch", the plan's
    /// files are deleted and the code of the failure is returned.
    int32_t CheckDigest(const std::string& dataPath, const std::string& targetPath,
                        const CFileSegmentInfo& first);

    CFileManager& plan_;
    const NamingCalls calls_;
    std::string failure_;
};

}  // namespace downloader

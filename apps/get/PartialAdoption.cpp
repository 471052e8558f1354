#include "apps/get/PartialAdoption.h"

#include <algorithm>
#include <filesystem>

#include "apps/get/RemoteFile.h"
#include "apps/get/SavedRecord.h"
#include "common/Log.h"
#include "common/SizeText.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/model/Config.h"

namespace tessaryget {
namespace fs = std::filesystem;

Adoption AdoptPartialFile(const std::string& url,
                          const std::map<std::wstring, std::wstring>& headers,
                          const std::shared_ptr<downloader::CConfig>& config,
                          const std::string& folder) {
    // A probe that fails here fails again in the task, which reports it.
    const std::optional<RemoteFile> remote = ProbeRemoteFile(url, headers, config);
    if (!remote) return {};
    const std::string& name = remote->name;
    const std::string target = folder + name;
    const std::string dataPath = target + ".vlsegment_0";
    std::error_code error;
    // A link is never taken over: its growing would write through it.
    if (!fs::is_regular_file(fs::symlink_status(target, error)) ||
        fs::exists(dataPath + "_header", error))
        return {};

    const int64_t remoteSize = remote->size;
    const auto partialSize = static_cast<int64_t>(fs::file_size(target, error));
    if (error) return {{}, "cannot read " + target + ": " + error.message(), {}};
    // What this program saved from the address names the version it holds.
    const std::optional<SavedRecord> record = ReadSavedRecord(target);
    if (record && record->url == common::RedactAddress(url) && remoteSize > 0 &&
        !SameOnServer(*record, remoteSize, remote->etag, remote->lastModified))
        return {
            "not continuing " + name + ": the file on the server has changed since it was saved",
            {},
            {}};
    if (partialSize == remoteSize && remoteSize > 0)
        return {name + " is already complete; nothing to do", {}, target};
    if (!remote->rangeSupported || remoteSize <= 0)
        return {"not continuing " + name + ": the server does not serve byte ranges", {}, {}};
    if (partialSize > remoteSize)
        return {"not continuing " + name + ": it is not shorter than the remote file", {}, {}};

    fs::rename(target, dataPath, error);
    if (error) return {{}, "cannot take over " + target + ": " + error.message(), {}};
    fs::resize_file(dataPath, static_cast<uintmax_t>(remoteSize), error);
    const auto header = downloader::MakeSegmentHeader(common::FromUtf8(dataPath), 0);
    if (error || header->CreateHeaderFile(true, 0, config->GetConnectionCount(), remoteSize) != 0) {
        // Give the other program's file back as it was.
        fs::resize_file(dataPath, static_cast<uintmax_t>(partialSize), error);
        fs::rename(dataPath, target, error);
        return {{}, "cannot take over " + target + ": the segment files cannot be made", {}};
    }
    const auto first = header->GetSegments().front();
    const int64_t adopted = std::min(partialSize, first->GetEnd() - first->GetStart());
    first->SetProgress(first->GetStart() + adopted);
    header->Close();
    return {"continuing " + name + ": " + common::ByteSizeText(static_cast<double>(adopted)) +
                " written by another program count as the first segment",
            {},
            {}};
}

}  // namespace tessaryget

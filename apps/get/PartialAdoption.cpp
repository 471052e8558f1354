#include "apps/get/PartialAdoption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "apps/get/RemoteFile.h"
#include "apps/get/SavedRecord.h"
#include "common/Log.h"
#include "common/SizeText.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/OwnFile.h"
#include "downloader/layout/TargetLock.h"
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
    // The plan's lock keeps the name to this adoption: another download of
    // the name (of this run or another process) that took it first plans it,
    // and one that comes later finds the plan made here. Two adoptions at once
    // would each cut and move the other's file.
    const auto lock = downloader::CTargetLock::TryAcquire(dataPath + "_lock");
    if (!lock) return {};
    std::error_code error;
    // A link is never taken over: its growing would write through it.
    if (!downloader::IsOwnRegularFile(target) || fs::exists(dataPath + "_header", error)) return {};
    // Everything after this acts on the open file, not on its name: a file
    // swapped in under either name meanwhile is never cut or grown.
    const downloader::COwnFile file = downloader::OpenOwnFile(target, O_RDWR);
    struct stat status;
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0)
        return {{}, "cannot read " + target + ": " + std::strerror(errno), {}};
    if (status.st_uid != ::geteuid())
        return {"not continuing " + name + ": it belongs to user " + std::to_string(status.st_uid),
                {},
                {}};

    const int64_t remoteSize = remote->size;
    const int64_t partialSize = status.st_size;
    // What this program saved names the address and version it holds: a file
    // saved from another address is that address's download, never this one's.
    const std::optional<SavedRecord> record = ReadSavedRecord(target);
    if (record && record->url != common::RedactAddress(url))
        return {"not continuing " + name + ": it was saved from another address", {}, {}};
    if (record && remoteSize > 0 &&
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

    // A segment file must be ours alone (the plan uses no other), so the
    // group's and others' write permission goes.
    if (::fchmod(file.Get(), status.st_mode & 07755) != 0)
        return {{}, "cannot take over " + target + ": " + std::strerror(errno), {}};
    fs::rename(target, dataPath, error);
    if (error) {
        ::fchmod(file.Get(), status.st_mode & 07777);
        return {{}, "cannot take over " + target + ": " + error.message(), {}};
    }
    const bool grown = ::ftruncate(file.Get(), static_cast<off_t>(remoteSize)) == 0;
    const auto header = downloader::MakeSegmentHeader(common::FromUtf8(dataPath), 0);
    // The probed version goes with the plan: a resume without it is planned afresh.
    const std::string validatorsPath = downloader::ValidatorsFilePath(common::FromUtf8(dataPath));
    const downloader::CRemoteVersion version{common::FromUtf8(url), common::FromUtf8(remote->etag),
                                             common::FromUtf8(remote->lastModified)};
    if (!grown || !downloader::SaveRemoteVersion(validatorsPath, version) ||
        header->CreateHeaderFile(true, 0, config->GetConnectionCount(), remoteSize) != 0) {
        fs::remove(validatorsPath, error);
        // Give the other program's file back as it was.
        if (::ftruncate(file.Get(), static_cast<off_t>(partialSize)) != 0) {
            return {{},
                    "cannot take over " + target + ": the segment files cannot be made, and " +
                        dataPath + " cannot be cut back: " + std::strerror(errno),
                    {}};
        }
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

#include "apps/get/PartialAdoption.h"

#include <algorithm>
#include <filesystem>

#include "common/SizeText.h"
#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/model/Config.h"
#include "downloader/probe/ServerFileFactory.h"

namespace tessaryget {
namespace fs = std::filesystem;

Adoption AdoptPartialFile(const std::string& url,
                          const std::map<std::wstring, std::wstring>& headers,
                          const std::shared_ptr<downloader::CConfig>& config,
                          const std::string& folder) {
    const auto probe = downloader::CServerFileFactory::Instance()->CreateServerFile(
        common::FromUtf8(url), headers, config);
    // A probe that fails here fails again in the task, which reports it.
    if (!probe || probe->Probe() != 0) return {};
    const bool literal = config->GetUseFileName();
    const std::string name = downloader::SanitiseFileName(
        common::ToUtf8(literal ? config->GetFileName() : probe->GetFileName()), literal);
    const std::string target = folder + name;
    const std::string dataPath = target + ".vlsegment_0";
    std::error_code error;
    // A link is never taken over: its growing would write through it.
    if (!fs::is_regular_file(fs::symlink_status(target, error)) ||
        fs::exists(dataPath + "_header", error))
        return {};

    const int64_t remoteSize = probe->GetFileSize();
    const auto partialSize = static_cast<int64_t>(fs::file_size(target, error));
    if (error) return {{}, "cannot read " + target + ": " + error.message()};
    if (!probe->IsRangeSupported() || remoteSize <= 0)
        return {"not continuing " + name + ": the server does not serve byte ranges", {}};
    if (partialSize >= remoteSize)
        return {"not continuing " + name + ": it is not shorter than the remote file", {}};

    fs::rename(target, dataPath, error);
    if (error) return {{}, "cannot take over " + target + ": " + error.message()};
    fs::resize_file(dataPath, static_cast<uintmax_t>(remoteSize), error);
    const auto header = downloader::MakeSegmentHeader(common::FromUtf8(dataPath), 0);
    // The probed version goes with the plan: a resume without it is planned afresh.
    const std::string validatorsPath = downloader::ValidatorsFilePath(common::FromUtf8(dataPath));
    const downloader::CRemoteVersion version{common::FromUtf8(url), probe->GetETag(),
                                             probe->GetLastModified()};
    if (error || !downloader::SaveRemoteVersion(validatorsPath, version) ||
        header->CreateHeaderFile(true, 0, config->GetConnectionCount(), remoteSize) != 0) {
        fs::remove(validatorsPath, error);
        // Give the other program's file back as it was.
        fs::resize_file(dataPath, static_cast<uintmax_t>(partialSize), error);
        fs::rename(dataPath, target, error);
        return {{}, "cannot take over " + target + ": the segment files cannot be made"};
    }
    const auto first = header->GetSegments().front();
    const int64_t adopted = std::min(partialSize, first->GetEnd() - first->GetStart());
    first->SetProgress(first->GetStart() + adopted);
    header->Close();
    return {"continuing " + name + ": " + common::ByteSizeText(static_cast<double>(adopted)) +
                " written by another program count as the first segment",
            {}};
}

}  // namespace tessaryget

#include "apps/get/RemoteFile.h"

#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/ServerFileFactory.h"

namespace tessaryget {

std::optional<RemoteFile> ProbeRemoteFile(const std::string& url,
                                          const std::map<std::wstring, std::wstring>& headers,
                                          const std::shared_ptr<downloader::CConfig>& config) {
    const auto probe = downloader::CServerFileFactory::Instance()->CreateServerFile(
        common::FromUtf8(url), headers, config);
    if (!probe) return std::nullopt;
    // Only the answer's head is wanted: not the whole file from its first byte.
    probe->ExpectResume();
    if (probe->Probe() != 0) return std::nullopt;
    const bool literal = config->GetUseFileName();
    RemoteFile remote;
    remote.name = downloader::SanitiseFileName(
        common::ToUtf8(literal ? config->GetFileName() : probe->GetFileName()), literal);
    remote.size = probe->GetFileSize();
    remote.rangeSupported = probe->IsRangeSupported();
    remote.etag = common::ToUtf8(probe->GetETag());
    remote.lastModified = common::ToUtf8(probe->GetLastModified());
    return remote;
}

}  // namespace tessaryget

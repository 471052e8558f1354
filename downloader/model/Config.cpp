/*
 * Takes the TLS defaults from process settings when a configuration is built; later setter calls
 * override them.
 */
#include "downloader/model/Config.h"

#include "common/Settings.h"
#include "common/Text.h"

namespace downloader {

CConfig::CConfig()
    : downloaderSection_(std::make_shared<CDownloaderConfig>()),
      serverFileSection_(std::make_shared<CServerFileConfig>()),
      caFile_(common::FromUtf8(common::GetSetting("TESSARY_CA_FILE"))),
      tlsInsecure_(common::GetSetting("TESSARY_TLS_INSECURE") == "1") {}

void CConfig::SetFileSize(const int64_t& size) {
    // A name set before or after this call wins, so the two setters may run in either order.
    if (fileName_.empty()) fileName_ = L"UnknownFileName.html";
    fileSize_ = size;
}

// Case matters: "get" gives false, as does a section's initial empty method.
bool IsHonouredMethod(const std::wstring& method) {
    return method == L"HEAD" || method == L"GET" || method == L"POST";
}

void EnableAdaptiveTransfer(CConfig& config) {
    config.SetHelpSegments(true);
    config.SetReplaceSlowConnections(true);
    config.SetReuseConnections(true);
}

}  // namespace downloader

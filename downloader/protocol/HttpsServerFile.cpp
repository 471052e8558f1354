/*
 * Adds a warning to the HTTP probe when verification is off; the exchange and its result code are
 * the base class's.
 */
#include "downloader/protocol/HttpsServerFile.h"

#include "common/Log.h"
#include "downloader/model/Config.h"

namespace downloader {

CHttpsServerFile::CHttpsServerFile(const std::wstring& url, const HeaderMap& headers,
                                   const std::shared_ptr<CConfig>& config)
    : CHttpServerFile(url, headers, config) {}

int32_t CHttpsServerFile::Probe() {
    // Logged before the exchange, so the warning appears even when the probe fails.
    if (config_->GetTlsInsecure()) {
        common::Log(common::kLogWarning,
                    "HTTPS certificates are not verified: the server is not authenticated");
    }
    return CHttpServerFile::Probe();
}

}  // namespace downloader

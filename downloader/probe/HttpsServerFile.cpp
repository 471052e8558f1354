#include "downloader/probe/HttpsServerFile.h"

#include "common/Log.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/probe/HttpsClientSession.h"
#include "downloader/probe/TlsClient.h"

namespace downloader {

CHttpsServerFile::CHttpsServerFile(const std::wstring& url, const HeaderMap& headers,
                                   const std::shared_ptr<CConfig>& config)
    : CHttpServerFile(url, headers, config) {}

int32_t CHttpsServerFile::Probe() {
    if (config_->GetTlsInsecure()) {
        common::Log(common::kLogWarning,
                    "HTTPS certificates are not verified: the server is not authenticated");
    }
    return CHttpServerFile::Probe();
}

std::shared_ptr<Poco::Net::HTTPClientSession> CHttpsServerFile::CreateSession(
    const Poco::URI& uri) {
    auto session = std::make_shared<CHttpsClientSession>(
        uri.getHost(), uri.getPort(),
        CTlsClient::For(common::ToUtf8(config_->GetCaFile()), config_->GetTlsInsecure()));
    ApplySessionSettings(*session);
    return session;
}

}  // namespace downloader

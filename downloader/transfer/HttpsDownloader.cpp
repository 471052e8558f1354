#include "downloader/transfer/HttpsDownloader.h"

#include <Poco/URI.h>

#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/probe/TlsClient.h"
#include "downloader/transfer/HttpCustomClientSession.h"
#include "downloader/transfer/Progress.h"

namespace downloader {

CHttpsDownloader::~CHttpsDownloader() { ShutdownThread(); }

std::unique_ptr<Poco::Net::HTTPClientSession> CHttpsDownloader::NewSession(const Poco::URI& uri) {
    const std::shared_ptr<CConfig> config = GetProgress()->GetInfo().GetConfig();
    const std::string caFile = config ? common::ToUtf8(config->GetCaFile()) : std::string();
    const bool insecure = config && config->GetTlsInsecure();
    return std::make_unique<CHttpsCustomClientSession>(uri.getHost(), uri.getPort(),
                                                       CTlsClient::For(caFile, insecure));
}

}  // namespace downloader

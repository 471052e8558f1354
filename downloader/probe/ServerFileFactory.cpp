#include "downloader/probe/ServerFileFactory.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <mutex>

#include "common/Text.h"
#include "downloader/probe/FtpServerFile.h"
#include "downloader/probe/HttpServerFile.h"

namespace downloader {

std::shared_ptr<CServerFileFactory> CServerFileFactory::Instance() {
    static std::mutex lock;
    static std::shared_ptr<CServerFileFactory> instance;
    const std::lock_guard<std::mutex> guard(lock);
    if (!instance) instance = std::make_shared<CServerFileFactory>();
    return instance;
}

std::shared_ptr<CServerFile> CServerFileFactory::CreateServerFile(
    const std::wstring& url, const HeaderMap& headers, const std::shared_ptr<CConfig>& config) {
    std::string scheme;
    try {
        scheme = Poco::URI(common::ToUtf8(url)).getScheme();  // lower case after parsing
    } catch (const Poco::Exception&) {
        return nullptr;
    }
    if (scheme == "http") return std::make_shared<CHttpServerFile>(url, headers, config);
    if (scheme == "ftp") return std::make_shared<CFtpServerFile>(url, headers, config);
    return nullptr;
}

}  // namespace downloader

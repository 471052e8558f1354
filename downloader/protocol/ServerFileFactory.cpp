/*
 * Chooses the probe class for an address from the scheme that SchemeOf reads in its UTF-8 text,
 * and shares one stateless factory among all callers.
 */
#include "downloader/protocol/ServerFileFactory.h"

#include <mutex>

#include "common/Text.h"
#include "downloader/protocol/AddressText.h"
#include "downloader/protocol/FtpServerFile.h"
#include "downloader/protocol/HttpServerFile.h"
#include "downloader/protocol/HttpsServerFile.h"

namespace downloader {

std::shared_ptr<CServerFileFactory> CServerFileFactory::Instance() {
    static std::mutex lock;
    static std::shared_ptr<CServerFileFactory> instance;
    const std::lock_guard<std::mutex> guard(lock);
    // The test and the creation run under one lock, so two first callers cannot each make a
    // factory.
    if (!instance) instance = std::make_shared<CServerFileFactory>();
    return instance;
}

std::shared_ptr<CServerFile> CServerFileFactory::CreateServerFile(
    const std::wstring& url, const HeaderMap& headers, const std::shared_ptr<CConfig>& config) {
    const std::string scheme = SchemeOf(common::ToUtf8(url));
    if (scheme == "http") return std::make_shared<CHttpServerFile>(url, headers, config);
    if (scheme == "https") return std::make_shared<CHttpsServerFile>(url, headers, config);
    if (scheme == "ftp") return std::make_shared<CFtpServerFile>(url, headers, config);
    // Callers must test for null before they probe.
    return nullptr;
}

}  // namespace downloader

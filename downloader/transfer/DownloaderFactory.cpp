/*
 * Maps an address's scheme to a new worker object, through a single shared factory that holds no
 * state of its own.
 */
#include "downloader/transfer/DownloaderFactory.h"

#include <mutex>

#include "common/Text.h"
#include "downloader/protocol/AddressText.h"
#include "downloader/transfer/FtpDownloader.h"
#include "downloader/transfer/HttpDownloader.h"
#include "downloader/transfer/HttpsDownloader.h"

namespace downloader {

std::shared_ptr<CDownloaderFactory> CDownloaderFactory::Instance() {
    static std::mutex lock;
    static std::shared_ptr<CDownloaderFactory> instance;
    // Guards only the creation and copying of the pointer; CreateDownloader needs no lock.
    const std::lock_guard<std::mutex> guard(lock);
    if (!instance) instance = std::make_shared<CDownloaderFactory>();
    return instance;
}

std::shared_ptr<CDownloader> CDownloaderFactory::CreateDownloader(const std::wstring& address) {
    // The same choice as the probe factory's: by the scheme, in any case.
    const std::string scheme = SchemeOf(common::ToUtf8(address));
    if (scheme == "http") return std::make_shared<CHttpDownloader>();
    if (scheme == "https") return std::make_shared<CHttpsDownloader>();
    if (scheme == "ftp") return std::make_shared<CFtpDownloader>();
    return nullptr;
}

}  // namespace downloader

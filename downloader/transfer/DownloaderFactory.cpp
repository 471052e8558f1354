#include "downloader/transfer/DownloaderFactory.h"

#include <mutex>

#include "downloader/transfer/FtpDownloader.h"
#include "downloader/transfer/HttpDownloader.h"

namespace downloader {

std::shared_ptr<CDownloaderFactory> CDownloaderFactory::Instance() {
    static std::mutex lock;
    static std::shared_ptr<CDownloaderFactory> instance;
    const std::lock_guard<std::mutex> guard(lock);
    if (!instance) instance = std::make_shared<CDownloaderFactory>();
    return instance;
}

std::shared_ptr<CDownloader> CDownloaderFactory::CreateDownloader(const std::wstring& address) {
    if (address.starts_with(L"http")) return std::make_shared<CHttpDownloader>();
    if (address.starts_with(L"ftp")) return std::make_shared<CFtpDownloader>();
    return nullptr;
}

}  // namespace downloader

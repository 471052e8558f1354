#include "downloader/model/Config.h"

namespace downloader {

CConfig::CConfig()
    : downloaderSection_(std::make_shared<CDownloaderConfig>()),
      serverFileSection_(std::make_shared<CServerFileConfig>()) {}

void CConfig::SetFileSize(const int64_t& size) {
    if (fileName_.empty()) fileName_ = L"UnknownFileName.html";
    fileSize_ = size;
}

bool IsHonouredMethod(const std::wstring& method) {
    return method == L"HEAD" || method == L"GET" || method == L"POST";
}

}  // namespace downloader

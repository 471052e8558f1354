/*
 * Holds the state a derived Probe fills in; the getters return copies, which stay valid after the
 * probe is dropped.
 */
#include "downloader/protocol/ServerFile.h"

namespace downloader {

// Address and headers are copied, so a probe can change them without touching the caller's; the
// configuration stays shared.
CServerFile::CServerFile(const std::wstring& url, const HeaderMap& headers,
                         const std::shared_ptr<CConfig>& config)
    : headers_(headers), url_(url), config_(config) {}

std::wstring CServerFile::GetFileName() { return fileName_; }

int64_t CServerFile::GetFileSize() { return fileSize_; }

int32_t CServerFile::GetStatusCode() { return statusCode_; }

bool CServerFile::IsRangeSupported() { return rangeSupported_; }

HeaderMap CServerFile::GetHeaders() { return headers_; }

std::wstring CServerFile::GetUrl() { return url_; }

std::wstring CServerFile::GetErrorMessage() { return errorMessage_; }

std::wstring CServerFile::GetETag() { return etag_; }

std::wstring CServerFile::GetLastModified() { return lastModified_; }

}  // namespace downloader

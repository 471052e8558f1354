/*
 * Plain storage for one worker's input: strings and headers go in and out as copies, while
 * configuration, spare pointer and segment stay shared with whoever set them.
 */
#include "downloader/model/Info.h"

namespace downloader {

void CInfo::SetConfig(const std::shared_ptr<CConfig>& config) { config_ = config; }
std::shared_ptr<CConfig> CInfo::GetConfig() const { return config_; }
std::shared_ptr<CConfig> CInfo::GetConfig() { return config_; }

void CInfo::SetAddress(const std::wstring& address) { address_ = address; }
std::wstring CInfo::GetAddress() const { return address_; }
std::wstring CInfo::GetAddress() { return address_; }

void CInfo::SetHeaders(const HeaderMap& headers) { headers_ = headers; }
// Returns a fresh map, so adding a header to it changes nothing here until it is passed to
// SetHeaders.
CInfo::HeaderMap CInfo::GetHeaders() const { return headers_; }
CInfo::HeaderMap CInfo::GetHeaders() { return headers_; }

void CInfo::SetExtra(const std::shared_ptr<void>& extra) { extra_ = extra; }
std::shared_ptr<void> CInfo::GetExtra() const { return extra_; }
std::shared_ptr<void> CInfo::GetExtra() { return extra_; }

void CInfo::SetFlag(const bool& flag) { flag_ = flag; }
bool CInfo::GetFlag() const { return flag_; }
bool CInfo::GetFlag() { return flag_; }

void CInfo::SetSegment(const std::shared_ptr<CFileSegmentInfo>& segment) { segment_ = segment; }
// Null until SetSegment has been called; the returned pointer keeps the segment alive.
std::shared_ptr<CFileSegmentInfo> CInfo::GetSegment() const { return segment_; }
std::shared_ptr<CFileSegmentInfo> CInfo::GetSegment() { return segment_; }

}  // namespace downloader

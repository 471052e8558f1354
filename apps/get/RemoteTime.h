// The server's file time: what a "Last-Modified" date names, and whether the
// server's file is newer than a local one (--timestamping).
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace downloader {
class CConfig;
}

namespace tessaryget {

/// Seconds since the epoch that an HTTP date names; none when it cannot be read.
std::optional<std::time_t> RemoteTime(const std::wstring& lastModified);

/// Whether the file at `url` is newer than the regular file at `path`: asks
/// the server once. True when there is no local file, or when the server
/// names no readable date (nothing says the local file is as new).
bool IsRemoteNewer(const std::string& url, const std::map<std::wstring, std::wstring>& headers,
                   const std::shared_ptr<downloader::CConfig>& config, const std::string& path);

}  // namespace tessaryget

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

/// The time a saved file takes from `lastModified`: RemoteTime, but none for
/// a date later than `now` (a file dated in the future would look newer than
/// every real update to a later -N).
std::optional<std::time_t> FileTimeFrom(const std::wstring& lastModified, std::time_t now);

/// Gives the open file `descriptor` the modification time `time`, unless its
/// file system cannot hold that time (it would store another): then the file
/// keeps the time it had. False, with errno set, when the time cannot be set.
bool SetFileTime(int descriptor, std::time_t time);

/// Whether the file at `url` is newer than the regular file at `path`: asks
/// the server once. True when there is no local file, when the local file is
/// dated later than now (no real time is), or when the server names no
/// readable date (nothing says the local file is as new).
bool IsRemoteNewer(const std::string& url, const std::map<std::wstring, std::wstring>& headers,
                   const std::shared_ptr<downloader::CConfig>& config, const std::string& path);

}  // namespace tessaryget

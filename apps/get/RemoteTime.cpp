/*
 * Turns the server's date text into seconds since the epoch, stores such a time on an open file
 * and compares it with a local file's. RemoteTime does the parsing for both FileTimeFrom, which
 * refuses future dates, and IsRemoteNewer, which probes the server. An unreadable date comes back
 * as none, not as an exception.
 */
#include "apps/get/RemoteTime.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <sys/stat.h>

#include "common/Text.h"
#include "downloader/protocol/ServerFileFactory.h"

namespace tessaryget {

std::optional<std::time_t> RemoteTime(const std::wstring& lastModified) {
    if (lastModified.empty()) return std::nullopt;
    try {
        int zone = 0;
        Poco::DateTime time = Poco::DateTimeParser::parse(Poco::DateTimeFormat::HTTP_FORMAT,
                                                          common::ToUtf8(lastModified), zone);
        // Subtracts the offset the parser found: 10:00 with an offset of 3600 seconds becomes
        // 09:00 UTC.
        time.makeUTC(zone);
        return static_cast<std::time_t>(time.timestamp().epochTime());
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

std::optional<std::time_t> FileTimeFrom(const std::wstring& lastModified, std::time_t now) {
    const std::optional<std::time_t> time = RemoteTime(lastModified);
    if (!time || *time > now) return std::nullopt;
    return time;
}

bool SetFileTime(int descriptor, std::time_t time) {
    struct stat before {};
    if (::fstat(descriptor, &before) != 0) return false;
    // UTIME_OMIT leaves the access time untouched; only the modification time changes.
    const timespec times[2] = {{0, UTIME_OMIT}, {time, 0}};
    if (::futimens(descriptor, times) != 0) return false;
    struct stat after {};
    // futimens can succeed although the file system stored another time, so the result is read
    // back and compared.
    if (::fstat(descriptor, &after) != 0) return false;
    if (after.st_mtim.tv_sec == time) return true;
    // The file system clamped or wrapped the date (ext4 holds 1901 to 2446).
    const timespec kept[2] = {{0, UTIME_OMIT}, before.st_mtim};
    // True here means the earlier time is back, nanoseconds included, not that `time` was stored.
    return ::futimens(descriptor, kept) == 0;
}

bool IsRemoteNewer(const std::string& url, const std::map<std::wstring, std::wstring>& headers,
                   const std::shared_ptr<downloader::CConfig>& config, const std::string& path) {
    struct stat local {};
    // lstat does not follow links, so a symbolic link counts as no regular file; the answer is
    // then true without asking the server.
    if (::lstat(path.c_str(), &local) != 0 || !S_ISREG(local.st_mode)) return true;
    if (local.st_mtime > std::time(nullptr)) return true;
    const auto probe = downloader::CServerFileFactory::Instance()->CreateServerFile(
        common::FromUtf8(url), headers, config);
    // A probe that fails here fails again in the download, which reports it.
    if (!probe || probe->Probe() < 0) return true;
    const std::optional<std::time_t> remote = RemoteTime(probe->GetLastModified());
    // Equal times are not newer. Both sides are whole seconds, so a local file changed at 100.9 s
    // matches a remote time of 100.
    return !remote || *remote > local.st_mtime;
}

}  // namespace tessaryget

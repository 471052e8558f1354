// What the server says of the file an address names, asked once before the
// download: the name the download would save it under, its size, whether it
// serves ranges, and its validators.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace downloader {
class CConfig;
}

namespace tessaryget {

struct RemoteFile {
    std::string name;  ///< as the download would name it (the configured name, else the server's)
    int64_t size = -1;
    bool rangeSupported = false;
    std::string etag;
    std::string lastModified;
    std::string url;          ///< the address that answered, after redirects
    std::string contentType;  ///< empty for FTP
    std::string links;        ///< the answer's "Link" values, joined with ", "
};

/// Probes `url` once, asking for two bytes only. None when the probe fails:
/// the download then fails the same way and reports it.
std::optional<RemoteFile> ProbeRemoteFile(const std::string& url,
                                          const std::map<std::wstring, std::wstring>& headers,
                                          const std::shared_ptr<downloader::CConfig>& config);

/// The body of the Metalink at `url`: at most kMetalinkSizeLimit + 1 bytes,
/// so that a larger one is refused by its reader. None when it cannot be
/// fetched in one answer.
std::optional<std::string> FetchMetalinkText(const std::string& url,
                                             const std::map<std::wstring, std::wstring>& headers,
                                             const downloader::CConfig& config);

}  // namespace tessaryget

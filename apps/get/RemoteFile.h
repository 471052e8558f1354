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
};

/// Probes `url` once, asking for two bytes only. None when the probe fails:
/// the download then fails the same way and reports it.
std::optional<RemoteFile> ProbeRemoteFile(const std::string& url,
                                          const std::map<std::wstring, std::wstring>& headers,
                                          const std::shared_ptr<downloader::CConfig>& config);

}  // namespace tessaryget

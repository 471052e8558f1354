// The process-wide factory that picks the probe kind from an address's scheme.
#pragma once

#include <memory>
#include <string>

#include "downloader/protocol/ServerFile.h"

namespace downloader {

class CServerFileFactory {
public:
    /// The one factory of the process, made on first use; safe from any thread.
    static std::shared_ptr<CServerFileFactory> Instance();

    virtual ~CServerFileFactory() = default;

    /// An HTTP probe for "http" addresses, an HTTPS probe for "https" ones,
    /// an FTP probe for "ftp" ones (scheme compared in lower case); empty for
    /// any other scheme and for text that is no address.
    virtual std::shared_ptr<CServerFile> CreateServerFile(const std::wstring& url,
                                                          const HeaderMap& headers,
                                                          const std::shared_ptr<CConfig>& config);
};

}  // namespace downloader

// The process-wide factory that picks the worker kind from a download address.
#pragma once

#include <memory>
#include <string>

namespace downloader {

class CDownloader;

class CDownloaderFactory {
public:
    /// The one factory of the process, made on first use; safe from any thread.
    static std::shared_ptr<CDownloaderFactory> Instance();

    virtual ~CDownloaderFactory() = default;

    /// A new worker of the address's scheme, compared without regard to case
    /// as the probe factory does: HTTP for "http", HTTPS for "https", FTP for
    /// "ftp"; empty for any other scheme and for text that is no address.
    virtual std::shared_ptr<CDownloader> CreateDownloader(const std::wstring& address);
};

}  // namespace downloader

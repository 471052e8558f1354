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

    /// A new HTTP worker for an address that begins with "http" (so also
    /// "https"), an FTP worker for one that begins with "ftp"; empty for any
    /// other. The prefixes are compared as written, case-sensitively.
    virtual std::shared_ptr<CDownloader> CreateDownloader(const std::wstring& address);
};

}  // namespace downloader

// The probe of "https" addresses: the HTTP probe over TLS.
#pragma once

#include "downloader/protocol/HttpServerFile.h"

namespace downloader {

/// Asks like the HTTP probe, over connections whose certificate is checked
/// against the configured CA bundle or the system's store and the host name
/// (unless the configuration turns checks off, which it logs as a warning).
/// A refused certificate gives -10621.
class CHttpsServerFile : public CHttpServerFile {
public:
    CHttpsServerFile(const std::wstring& url, const HeaderMap& headers,
                     const std::shared_ptr<CConfig>& config);

    /// Warns when certificates go unchecked, then probes as over HTTP (the
    /// shared session set-up speaks TLS to "https" addresses, through the
    /// proxy's CONNECT tunnel when one is configured).
    int32_t Probe() override;
};

}  // namespace downloader

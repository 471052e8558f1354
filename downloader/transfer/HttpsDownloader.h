// The worker for "https" addresses: the HTTP worker over TLS.
#pragma once

#include "downloader/transfer/HttpDownloader.h"

namespace downloader {

/// Sends its requests over TLS (the session the shared HTTP set-up makes for
/// "https" addresses, resuming earlier TLS sessions), with the certificate checked against the
/// configured CA bundle or the system's store and the host name, unless the
/// configuration turns checks off. A refused certificate fails the attempt
/// with -10621 and a message naming the reason.
class CHttpsDownloader : public CHttpDownloader {
public:
    CHttpsDownloader() = default;
    /// Ends the worker thread before the session goes.
    ~CHttpsDownloader() override;
};

}  // namespace downloader

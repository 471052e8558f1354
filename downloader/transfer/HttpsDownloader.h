// The worker for "https" addresses: the HTTP worker over TLS.
#pragma once

#include "downloader/transfer/HttpDownloader.h"

namespace downloader {

/// Sends its requests over TLS, with the certificate checked against the
/// configured CA bundle or the system's store and the host name, unless the
/// configuration turns checks off. A refused certificate fails the attempt
/// with -10621 and a message naming the reason.
class CHttpsDownloader : public CHttpDownloader {
public:
    CHttpsDownloader() = default;
    /// Ends the worker thread before the session goes.
    ~CHttpsDownloader() override;

protected:
    /// A TLS session to the address's host, resuming the TLS session of an
    /// earlier connection to it where the server allows.
    std::unique_ptr<Poco::Net::HTTPClientSession> NewSession(const Poco::URI& uri) override;
};

}  // namespace downloader

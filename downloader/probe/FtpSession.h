// The library's FTP client session over an already connected control socket.
#pragma once

#include <Poco/Net/FTPClientSession.h>

namespace downloader {

/// Reads the server's greeting only once the library's session is fully
/// built. The library's own constructor reads it too early: when the greeting
/// fails, no destructor runs, and the control connection and its descriptor
/// stay open for the life of the process.
class CFtpSession : public Poco::Net::FTPClientSession {
public:
    /// Takes the connected control socket and reads the server's greeting.
    /// Throws Poco::Net::FTPException when the greeting is not a positive
    /// completion, Poco::Net::NetException when it does not come.
    explicit CFtpSession(const Poco::Net::StreamSocket& control);
};

}  // namespace downloader

// The library's FTP client session over an already connected control socket.
#pragma once

#include <Poco/Net/FTPClientSession.h>

#include <string>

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

/// Whether an FTP refusal (its reply code and text) means the server already
/// has too many connections from this client: a 421, or a 530 that says so
/// ("530 Too many connections", "530 Sorry, the maximum number of clients").
bool SaysTooManyConnections(int status, const std::string& text);

}  // namespace downloader

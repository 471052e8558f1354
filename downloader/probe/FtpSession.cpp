/*
 * Builds the library's FTP session with its own greeting read switched off, then reads the
 * greeting in the derived constructor, where the finished base part is destroyed if anything
 * throws.
 */
#include "downloader/probe/FtpSession.h"

#include <Poco/Net/DialogSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <string>

namespace downloader {

CFtpSession::CFtpSession(const Poco::Net::StreamSocket& control)
    : FTPClientSession(control, false) {
    // A throw from here runs the base destructor, which closes the connection.
    std::string greeting;
    // Positive completion is the 2xx range: 220 passes, while 421, and also a preliminary 120,
    // throw with the server's text and code.
    const int status = _pControlSocket->receiveStatusMessage(greeting);
    if (!isPositiveCompletion(status)) {
        throw Poco::Net::FTPException("Cannot receive status message", greeting, status);
    }
}

bool SaysTooManyConnections(int status, const std::string& text) {
    constexpr int kServiceNotAvailable = 421;
    constexpr int kNotLoggedIn = 530;
    if (status == kServiceNotAvailable) return true;
    if (status != kNotLoggedIn) return false;
    const std::string lower = Poco::toLower(text);
    return lower.find("too many") != std::string::npos ||
           lower.find("maximum number") != std::string::npos;
}

}  // namespace downloader

#include "downloader/probe/FtpSession.h"

#include <Poco/Net/DialogSocket.h>
#include <Poco/Net/NetException.h>

#include <string>

namespace downloader {

CFtpSession::CFtpSession(const Poco::Net::StreamSocket& control)
    : FTPClientSession(control, false) {
    // A throw from here runs the base destructor, which closes the connection.
    std::string greeting;
    const int status = _pControlSocket->receiveStatusMessage(greeting);
    if (!isPositiveCompletion(status)) {
        throw Poco::Net::FTPException("Cannot receive status message", greeting, status);
    }
}

}  // namespace downloader

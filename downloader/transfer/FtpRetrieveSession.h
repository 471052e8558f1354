// An FTP client session whose downloads can start at an offset.
#pragma once

#include <Poco/Net/NetException.h>

#include <cstdint>
#include <optional>
#include <string>

#include "downloader/probe/FtpSession.h"

namespace downloader {

class CSocketBreaker;

/// Thrown when the server does not accept a restart offset: its reply is the
/// message, its reply code the code.
POCO_DECLARE_EXCEPTION(, CRestartRefused, Poco::Net::FTPException)

/// The library's FTP session with "REST" placed where servers honour it: after
/// the passive data connection is set up and right before "RETR" (a server may
/// drop a restart marker when PASV or EPSV comes between). Downloads always
/// use passive mode, and data connections always go to the control
/// connection's server.
class CFtpRetrieveSession : public CFtpSession {
public:
    /// Takes the connected control socket and reads the server's greeting;
    /// every data socket is handed to `dataBreaker` while it is in use.
    /// Throws Poco::Net::NetException.
    CFtpRetrieveSession(const Poco::Net::StreamSocket& control, CSocketBreaker& dataBreaker);
    /// Ends a running transfer and the session, like close().
    ~CFtpRetrieveSession() override;

    /// Makes the next download send "REST offset" before "RETR"; nullopt
    /// sends none. A refused non-zero offset makes the download throw
    /// CRestartRefused, since the server would send the file from its start.
    void SetRestartOffset(std::optional<int64_t> offset) { restartOffset_ = offset; }
    /// Ends the transfer and the session ("QUIT"); errors of the ending are ignored.
    void Close();

protected:
    Poco::Net::StreamSocket establishDataConnection(const std::string& command,
                                                    const std::string& arg) override;

private:
    /// Opens the passive data connection, sends "REST offset" when given,
    /// then the command.
    Poco::Net::StreamSocket OpenPassiveTransfer(const std::string& command, const std::string& arg,
                                                std::optional<int64_t> offset);

    CSocketBreaker& dataBreaker_;
    std::optional<int64_t> restartOffset_;
};

}  // namespace downloader

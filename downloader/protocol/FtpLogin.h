// Who an FTP session logs in as, how long it waits, and what a refused
// login means: the rules the probe and the workers share.
#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <memory>
#include <optional>
#include <string>

#include "downloader/protocol/AddressCredentials.h"
#include "downloader/protocol/ExchangeFailure.h"

namespace downloader {

class CConfig;
class CFtpControlConnection;

/// The login of `address`: the user-info written in the address
/// (percent-decoded), else the configured FtpUser and FtpPassword exactly as
/// given when FtpUser is not empty, else "anonymous" with the setting
/// TESSARY_FTP_PASSWORD. Throws Poco::SyntaxException when the user or the
/// password holds a control character, which would let the login end its
/// command line and send commands of its own.
CAddressCredentials FtpCredentials(const std::string& address, const CConfig* config);

/// The time-out of every wait of an FTP session (connect, each reply, each
/// data connection and read): the configured ConnectTimeout.
Poco::Timespan FtpTimeout(const CConfig* config);

/// Whether an FTP refusal (its reply code and text) means the server already
/// has too many connections from this client: a 421, or a 530 that says so
/// ("530 Too many connections", "530 Sorry, the maximum number of clients").
bool SaysTooManyConnections(int status, const std::string& text);

/// A logged-in FTP session, or the server's refusal of one.
struct CFtpLogin {
    std::unique_ptr<CFtpControlConnection> session;  ///< null after a refusal
    std::optional<CExchangeFailure> refusal;
    std::string reply;  ///< the refusing reply, or the library's message
};

/// Connects `socket` (unconnected; the caller may watch it first) to
/// `server`, reads the greeting and logs in, the one way the probe and the
/// workers open a session. A server at its connection limit (see
/// SaysTooManyConnections), at the greeting or at the login, gives -10620
/// waiting for a free slot; any other refused login -10501 (fatal; the
/// workers' own loop retries logins), and a login the connection broke
/// during -10501 retried. Throws Poco::Net::FTPException for
/// another refused greeting, and what CFtpControlConnection throws when the
/// connection cannot be made or breaks.
CFtpLogin OpenFtpSession(const Poco::Net::StreamSocket& socket,
                         const Poco::Net::SocketAddress& server, const CAddressCredentials& login,
                         Poco::Timespan timeout);

}  // namespace downloader

// Who an FTP session logs in as, how long it waits, and what a refused
// login means: the rules the probe and the workers share.
#pragma once

#include <Poco/Timespan.h>

#include <string>

#include "downloader/probe/AddressCredentials.h"

namespace downloader {

class CConfig;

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

}  // namespace downloader

// Credentials for a download: --user USER:PASSWORD or the netrc file's entry
// for the address's host, placed where the engine takes them (an
// "Authorization: Basic" header for HTTP, the FTP login fields for FTP).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tessaryget {

struct Login {
    std::string user;
    std::string password;
};

/// "USER:PASSWORD" (or "USER", an empty password).
Login SplitUserOption(const std::string& text);

/// The login netrc `text` gives `host`: its "machine" entry, else "default".
std::optional<Login> NetrcLogin(const std::string& text, const std::string& host);

/// The netrc file to read: `option` when given, else $HOME/.netrc.
std::string NetrcPath(const std::string& option);

/// An address's login as the engine takes it.
struct LoggedInRequest {
    std::optional<Login> ftpLogin;  ///< for the FTP login fields of the configuration
    std::string error;              ///< the login cannot be carried for this address
};

/// Applies `login` to the request for `url`: for HTTP(S) an "Authorization:
/// Basic" header in `headers` unless one is given; for FTP the login as it
/// stands (never pasted into an address), unless the address has its own.
LoggedInRequest ApplyLogin(const std::string& url, const Login& login,
                           std::map<std::wstring, std::wstring>& headers);

/// True when the address carries user-info ("ftp://user@host/").
bool HasUserInfo(const std::string& url);

}  // namespace tessaryget

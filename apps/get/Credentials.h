// Credentials for a download: --user USER:PASSWORD or the netrc file's entry
// for the address's host, placed where the engine takes them (an
// "Authorization: Basic" header for HTTP, the address's user-info for FTP).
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

/// An address and its headers with the login applied.
struct LoggedInRequest {
    std::string url;
    std::string error;  ///< the login cannot be carried for this address
};

/// Applies `login` to `url` and `headers`: for HTTP(S) an "Authorization:
/// Basic" header unless one is given; for FTP user-info in the address
/// unless it has some.
LoggedInRequest ApplyLogin(const std::string& url, const Login& login,
                           std::map<std::wstring, std::wstring>& headers);

/// True when the address carries user-info ("ftp://user@host/").
bool HasUserInfo(const std::string& url);

}  // namespace tessaryget

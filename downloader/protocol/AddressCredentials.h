// The user and password an address carries ("scheme://user:password@host/"),
// found without regular expressions so that an address of any length costs
// one pass over its text.
#pragma once

#include <optional>
#include <string>

namespace Poco::Net {
class HTTPRequest;
}

namespace downloader {

/// User and password of an address, percent-decoded ("b%6Fb" is "bob").
struct CAddressCredentials {
    std::string user;
    std::string password;  ///< empty when the address names only a user
};

/// The credentials in the authority of `address`: the user-info ends at the
/// authority's last "@", the user at its first ":". Nothing when the address
/// carries no user-info. An escape that is not "%XX" stays as written.
std::optional<CAddressCredentials> CredentialsInAddress(const std::string& address);

/// Sets "Authorization: Basic ..." from the credentials in `address`, unless
/// the request already carries an "Authorization" header (one configured by
/// the caller wins).
void SetBasicAuthorization(Poco::Net::HTTPRequest& request, const std::string& address);

}  // namespace downloader

#include "downloader/protocol/AddressCredentials.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

namespace downloader {
namespace {

std::string PercentDecoded(const std::string& text) {
    std::string decoded;
    try {
        Poco::URI::decode(text, decoded);
    } catch (const Poco::Exception&) {
        return text;  // a stray "%" is part of the name
    }
    return decoded;
}

}  // namespace

std::optional<CAddressCredentials> CredentialsInAddress(const std::string& address) {
    const size_t schemeEnd = address.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    const size_t authorityStart = schemeEnd + 3;
    const size_t authorityEnd = address.find_first_of("/?#", authorityStart);
    const size_t at =
        address.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at == std::string::npos || at < authorityStart) return std::nullopt;
    const std::string userInfo = address.substr(authorityStart, at - authorityStart);
    const size_t colon = userInfo.find(':');
    if (colon == std::string::npos) return CAddressCredentials{PercentDecoded(userInfo), {}};
    return CAddressCredentials{PercentDecoded(userInfo.substr(0, colon)),
                               PercentDecoded(userInfo.substr(colon + 1))};
}

void SetBasicAuthorization(Poco::Net::HTTPRequest& request, const std::string& address) {
    if (request.has(Poco::Net::HTTPRequest::AUTHORIZATION)) return;
    if (const auto credentials = CredentialsInAddress(address)) {
        Poco::Net::HTTPBasicCredentials(credentials->user, credentials->password)
            .authenticate(request);
    }
}

}  // namespace downloader

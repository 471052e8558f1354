/*
 * Settles an FTP session's login, its wait time and the meaning of a refusal, in free functions
 * without shared state. FtpCredentials takes user and password together from one source, never
 * mixing two, and then checks the pair.
 */
#include "downloader/probe/FtpLogin.h"

#include <Poco/String.h>

#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/probe/FtpControlConnection.h"

namespace downloader {
namespace {

// The wait of a session whose task has no configuration.
constexpr int32_t kDefaultTimeoutMs = 10000;

}  // namespace

CAddressCredentials FtpCredentials(const std::string& address, const CConfig* config) {
    CAddressCredentials login;
    if (auto written = CredentialsInAddress(address)) {
        login = std::move(*written);
    } else if (config && !config->GetFtpUser().empty()) {
        login = {common::ToUtf8(config->GetFtpUser()), common::ToUtf8(config->GetFtpPassword())};
    } else {
        login = {"anonymous", common::GetSetting("TESSARY_FTP_PASSWORD")};
    }
    // Checked after the choice, so that all three sources pass through it.
    RequireNoControlCharacters(login.user, "the FTP user");
    RequireNoControlCharacters(login.password, "the FTP password");
    return login;
}

Poco::Timespan FtpTimeout(const CConfig* config) {
    // A null config or a timeout of zero or less takes the default. Timespan counts microseconds,
    // so 10000 ms becomes 10000000; the cast widens the value first, since the product would
    // overflow 32 bits above 2147483 ms.
    const int32_t ms =
        config && config->GetConnectTimeout() > 0 ? config->GetConnectTimeout() : kDefaultTimeoutMs;
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms) * 1000);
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

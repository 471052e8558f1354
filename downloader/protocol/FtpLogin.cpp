/*
 * Turns an address and a configuration into a logged-in FTP session or a classified refusal.
 * Credentials and time-out are worked out separately and passed to OpenFtpSession, which connects,
 * logs in and sorts a failed login into waiting for a slot, retrying or giving up. Those outcomes
 * come back as values, while a failed connection or another refused greeting leaves as an
 * exception.
 */
#include "downloader/protocol/FtpLogin.h"

#include <Poco/String.h>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/FtpControlConnection.h"

namespace downloader {
namespace {

// The wait of a session whose task has no configuration.
constexpr int32_t kDefaultTimeoutMs = 10000;

CFtpLogin TooManyConnections(const std::string& reply) {
    common::Log(common::kLogWarning, "FTP server refused the connection: " + reply);
    return {
        nullptr,
        CExchangeFailure{common::code::kTooManyConnections, CExchangeFailure::Action::kWaitForSlot},
        reply};
}

}  // namespace

CAddressCredentials FtpCredentials(const std::string& address, const CConfig* config) {
    CAddressCredentials login;
    // User and password come from the same source: a login found in the address is taken as a
    // pair, never completed from the configuration.
    if (auto written = CredentialsInAddress(address)) {
        login = std::move(*written);
    } else if (config && !config->GetFtpUser().empty()) {
        login = {common::ToUtf8(config->GetFtpUser()), common::ToUtf8(config->GetFtpPassword())};
    } else {
        login = {"anonymous", common::GetSetting("TESSARY_FTP_PASSWORD")};
    }
    // Checked after the choice, so that a login from any of the three sources passes through the
    // same test.
    RequireNoControlCharacters(login.user, "the FTP user");
    RequireNoControlCharacters(login.password, "the FTP password");
    return login;
}

Poco::Timespan FtpTimeout(const CConfig* config) {
    const int32_t ms =
        config && config->GetConnectTimeout() > 0 ? config->GetConnectTimeout() : kDefaultTimeoutMs;
    // Timespan counts microseconds, so 10000 ms becomes 10000000. The cast comes before the
    // multiplication because a 32-bit product would overflow above 2147483 ms.
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms) * 1000);
}

bool SaysTooManyConnections(int status, const std::string& text) {
    constexpr int kServiceNotAvailable = 421;
    constexpr int kNotLoggedIn = 530;
    if (status == kServiceNotAvailable) return true;
    // A 530 also answers a wrong password, so it counts only when its text names the limit;
    // lower-casing first lets "Too many" match.
    if (status != kNotLoggedIn) return false;
    const std::string lower = Poco::toLower(text);
    return lower.find("too many") != std::string::npos ||
           lower.find("maximum number") != std::string::npos;
}

CFtpLogin OpenFtpSession(const Poco::Net::StreamSocket& socket,
                         const Poco::Net::SocketAddress& server, const CAddressCredentials& login,
                         Poco::Timespan timeout) {
    std::unique_ptr<CFtpControlConnection> session;
    try {
        session = std::make_unique<CFtpControlConnection>(socket, server, timeout);
    } catch (const Poco::Net::FTPException& e) {
        // A server at its connection limit says so in its greeting; other
        // refused greetings are the caller's to report.
        if (!SaysTooManyConnections(e.code(), e.message())) throw;
        return TooManyConnections(e.message());
    }
    // The FTPException handler must stand before the Poco::Exception one, its base class;
    // otherwise a refused password would be retried like a broken connection.
    try {
        session->Login(login.user, login.password);
    } catch (const Poco::Net::FTPException& e) {
        session->Quit();
        // FTP refusals carry the reply code as their code.
        if (SaysTooManyConnections(e.code(), e.message())) return TooManyConnections(e.message());
        return {nullptr,
                CExchangeFailure{common::code::kLoginFailed, CExchangeFailure::Action::kFatal},
                MessageOf(e)};
    } catch (const Poco::Exception& e) {
        // The connection broke or fell silent during the login: another
        // attempt may get through.
        session->Quit();
        return {nullptr,
                CExchangeFailure{common::code::kLoginFailed, CExchangeFailure::Action::kRetry},
                MessageOf(e)};
    }
    return {std::move(session), std::nullopt, {}};
}

}  // namespace downloader

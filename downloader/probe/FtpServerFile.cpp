#include "downloader/probe/FtpServerFile.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>
#include <Poco/URI.h>

#include <optional>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/probe/AddressCredentials.h"
#include "downloader/probe/AddressText.h"
#include "downloader/probe/FtpControlSocket.h"
#include "downloader/probe/FtpSession.h"

namespace downloader {
namespace {

using common::FromUtf8;
using common::Log;
using common::ToUtf8;
namespace code = common::code;

constexpr int kFileUnavailable = 550;
// The library's own time-out for FTP control connections.
const Poco::Timespan kControlTimeout(30, 0);

// The digits of a "213 <digits>" reply to SIZE (possibly none); nothing for
// any other reply.
std::optional<std::string> SizeReplyDigits(const std::string& reply) {
    static const std::string kPrefix = "213 ";
    if (reply.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    std::string digits = reply.substr(kPrefix.size());
    if (!digits.empty() && digits.back() == '\n') digits.pop_back();
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return digits;
}

// A refused login leaves the control connection open but the library only
// says goodbye to sessions that logged in.
void QuitAfterRefusedLogin(Poco::Net::FTPClientSession& session) {
    try {
        std::string reply;
        session.sendCommand("QUIT", reply);
    } catch (const Poco::Exception&) {
        // The server may already have dropped the connection.
    }
    session.close();
}

}  // namespace

CFtpServerFile::CFtpServerFile(const std::wstring& url, const HeaderMap& headers,
                               const std::shared_ptr<CConfig>& config)
    : CServerFile(url, headers, config),
      user_(ToUtf8(config->GetFtpUser())),
      password_(ToUtf8(config->GetFtpPassword())) {}

int32_t CFtpServerFile::Probe() {
    std::string failure;
    try {
        return QueryFile(url_);
    } catch (const Poco::Exception& e) {
        failure = e.displayText();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    errorMessage_ = FromUtf8(failure);
    Log(common::kLogError, "Error response: " + failure);
    return code::kLibraryException;
}

int32_t CFtpServerFile::QueryFile(const std::wstring& url) {
    const std::string address = ToUtf8(url);
    const Poco::URI uri(address);
    const std::string path = uri.getPath();
    // A decoded %0D%0A would end the SIZE line and start a command of the address's choosing.
    if (path.find_first_of("\r\n") != std::string::npos) {
        throw Poco::SyntaxException("Line break in FTP path");
    }

    CFtpControlSocket control;
    control.connect(Poco::Net::SocketAddress(uri.getHost(), uri.getPort()), kControlTimeout);
    control.setReceiveTimeout(kControlTimeout);
    std::optional<CFtpSession> greeted;
    try {
        greeted.emplace(control);
    } catch (const Poco::Net::FTPException& e) {
        // A refused greeting ("421 Too many users") is the login refusing us.
        errorMessage_ = FromUtf8(e.displayText());
        Log(common::kLogError, "Failed to login ftp");
        return code::kLoginFailed;
    }
    CFtpSession& session = *greeted;
    try {
        Login(session, address);
    } catch (const Poco::Exception& e) {
        errorMessage_ = FromUtf8(e.displayText());
        Log(common::kLogError, "Failed to login ftp");
        QuitAfterRefusedLogin(session);
        return code::kLoginFailed;
    }

    std::string reply;
    if (session.sendCommand("SIZE", path, reply) == kFileUnavailable) {
        fileSize_ = -1;
        Log(common::kLogError, "Ftp file not found");
        session.close();
        return code::kFtpFileNotFound;
    }
    if (const auto digits = SizeReplyDigits(reply)) {
        // An empty number throws: "213 " without digits is a broken reply.
        fileSize_ = Poco::NumberParser::parse64(*digits);
        FileNameFromUrl(url);
    }

    session.sendCommand("REST", "1", reply);
    rangeSupported_ =
        reply.find("350") != std::string::npos && reply.find("RETR") == std::string::npos;
    session.close();  // sends QUIT
    return code::kSuccess;
}

void CFtpServerFile::FileNameFromUrl(const std::wstring& url) {
    fileName_ = NameFromAddress(url);
    if (!IsUsableFileName(fileName_)) fileName_ = L"Unknown";
}

void CFtpServerFile::Login(Poco::Net::FTPClientSession& session, const std::string& address) {
    if (const auto credentials = CredentialsInAddress(address)) {
        user_ = credentials->user;
        password_ = credentials->password;
        session.login(user_, password_);
    } else {
        session.login("anonymous", common::GetSetting("TESSARY_FTP_PASSWORD"));
    }
}

}  // namespace downloader

#include "downloader/probe/FtpServerFile.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>
#include <Poco/URI.h>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/probe/AddressText.h"
#include "downloader/probe/FtpControlSocket.h"
#include "downloader/probe/FtpSession.h"
#include "downloader/probe/RegexGroups.h"

namespace downloader {
namespace {

using common::FromUtf8;
using common::Log;
using common::ToUtf8;
namespace code = common::code;

constexpr int kFileUnavailable = 550;
// The library's own time-out for FTP control connections.
const Poco::Timespan kControlTimeout(30, 0);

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
    CFtpSession session(control);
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
    static const Poco::RegularExpression kSizeReply("^213 ([0-9]*)$");
    if (const auto groups = MatchGroups(kSizeReply, reply); groups && !groups->empty()) {
        // An empty number throws: "213 " without digits is a broken reply.
        fileSize_ = Poco::NumberParser::parse64(groups->front());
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
    // The credentials are taken as written, without percent-decoding.
    static const Poco::RegularExpression kUserAndPassword("^ftp://(.*?):(.*?)@.*");
    static const Poco::RegularExpression kUserOnly("^ftp://(.*?)@.*");
    if (const auto groups = MatchGroups(kUserAndPassword, address); groups && groups->size() >= 2) {
        user_ = (*groups)[0];
        password_ = (*groups)[1];
        session.login(user_, password_);
    } else if (const auto userGroups = MatchGroups(kUserOnly, address);
               userGroups && !userGroups->empty()) {
        user_ = userGroups->front();
        session.login(user_, "");
    } else {
        session.login("anonymous", common::GetSetting("TESSARY_FTP_PASSWORD"));
    }
}

}  // namespace downloader

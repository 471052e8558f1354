#include "downloader/protocol/FtpServerFile.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>
#include <Poco/URI.h>

#include <optional>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/AddressText.h"
#include "downloader/protocol/FtpControlConnection.h"
#include "downloader/protocol/FtpLogin.h"
#include "downloader/protocol/FtpModifiedTime.h"
#include "downloader/protocol/ServerChosenName.h"

namespace downloader {
namespace {

using common::FromUtf8;
using common::Log;
using common::ToUtf8;
namespace code = common::code;

constexpr int kFileUnavailable = 550;

// The digits of a "213 <digits>" reply to SIZE (possibly none); nothing for
// any other reply.
std::optional<std::string> SizeReplyDigits(const std::string& reply) {
    static const std::string kPrefix = "213 ";
    if (reply.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const std::string digits = reply.substr(kPrefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return digits;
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
        failure = MessageOf(e);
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
    // Checked before anything is sent: a decoded %0D%0A would end the command
    // line and start one of the address's choosing.
    RequireNoControlCharacters(path, "the FTP path");
    const CAddressCredentials login = FtpCredentials(address, config_.get());

    const Poco::Net::SocketAddress server(uri.getHost(), uri.getPort());
    CFtpLogin opened;
    try {
        opened = OpenFtpSession(Poco::Net::StreamSocket(server.family()), server, login,
                                FtpTimeout(config_.get()));
    } catch (const Poco::Net::FTPException& e) {
        opened.refusal = CExchangeFailure{code::kLoginFailed, CExchangeFailure::Action::kFatal};
        opened.reply = MessageOf(e);
    }
    user_ = login.user;
    password_ = login.password;
    if (opened.refusal) {
        failure_ = opened.refusal;
        errorMessage_ = FromUtf8(opened.reply);
        Log(common::kLogError, "Failed to login ftp");
        return opened.refusal->code;
    }
    CFtpControlConnection& session = *opened.session;

    const CFtpReply size = session.Command("SIZE", path);
    if (size.status == kFileUnavailable) {
        fileSize_ = -1;
        Log(common::kLogError, "Ftp file not found");
        session.Quit();
        return code::kFtpFileNotFound;
    }
    // The name comes from the address whatever the server says of the size:
    // a server without SIZE serves the same file under the same name.
    FileNameFromUrl(url);
    if (const auto digits = SizeReplyDigits(size.text)) {
        // An empty number throws: "213 " without digits is a broken reply.
        try {
            fileSize_ = Poco::NumberParser::parse64(*digits);
        } catch (const Poco::Exception&) {
            session.Quit();
            throw;
        }
        // A plan of size 0 fetches nothing, so a SIZE that wrongly says 0
        // would pass an empty file: as an unknown size, the transfer itself
        // (its end confirmed by the server) shows whether the file is empty.
        if (fileSize_ == 0) fileSize_ = -1;
    }
    // The file's time tells a same-size change apart, where the server has one.
    lastModified_ = AskModifiedTime(session, path);

    const CFtpReply rest = session.Command("REST", "1");
    rangeSupported_ =
        rest.text.find("350") != std::string::npos && rest.text.find("RETR") == std::string::npos;
    session.Quit();
    return code::kSuccess;
}

void CFtpServerFile::FileNameFromUrl(const std::wstring& url) {
    fileName_ = AddressFileName(url);
    if (fileName_.empty()) fileName_ = L"Unknown";
}

}  // namespace downloader

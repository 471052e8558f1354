#include "downloader/transfer/FtpDownloader.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <string>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/probe/AddressCredentials.h"
#include "downloader/probe/FtpControlSocket.h"
#include "downloader/probe/FtpSession.h"
#include "downloader/transfer/FtpRetrieveSession.h"
#include "downloader/transfer/Progress.h"
#include "downloader/transfer/State.h"

namespace downloader {
namespace {

namespace code = common::code;

// The user and password written in the address (percent-decoded), else
// anonymous with the configured password.
CAddressCredentials CredentialsOf(const std::string& address) {
    if (auto credentials = CredentialsInAddress(address)) return *credentials;
    return {"anonymous", common::GetSetting("TESSARY_FTP_PASSWORD")};
}

void AddTooManyConnections(common::CResult& result, const std::string& reply) {
    result.AddItem(code::kTooManyConnections,
                   L"Server refused the connection: too many connections");
    common::Log(common::kLogWarning, "FTP server refused the connection: " + reply);
}

std::string AddressOf(const CDownloader& worker) {
    return common::ToUtf8(worker.GetProgress()->GetInfo().GetAddress());
}

}  // namespace

CFtpDownloader::CFtpDownloader() = default;

CFtpDownloader::~CFtpDownloader() {
    ShutdownThread();
    CloseStream();
}

common::CResult CFtpDownloader::LoginImpl() {
    common::CResult result(L"CFtpDownloader::LoginImpl");
    const std::string address = AddressOf(*this);
    BeginAttempt(GetProgress()->GetInfo().GetSegment()->GetRangeFlag());
    // Failures to reach the server leave here; the retry loop reports them.
    const Poco::URI uri(address);
    const std::shared_ptr<CConfig> config = GetProgress()->GetInfo().GetConfig();
    const Poco::Timespan connectTimeout(
        static_cast<Poco::Timespan::TimeDiff>(config ? config->GetConnectTimeout() : 10000) * 1000);
    const Poco::Net::SocketAddress server(uri.getHost(), uri.getPort());
    CFtpControlSocket control(server.family());
    GetSocketBreaker().Watch(control);  // before the connect, so a stop can break it
    try {
        control.connect(server, connectTimeout);
        session_ = std::make_unique<CFtpRetrieveSession>(control, dataBreaker_);
    } catch (const Poco::Net::FTPException& e) {
        GetSocketBreaker().Forget();
        // A server at its connection limit says so in its greeting: wait for
        // a free slot like after any refusal. Other greetings stay fatal.
        if (!SaysTooManyConnections(e.code(), e.message())) throw;
        AddTooManyConnections(result, e.message());
        return result;
    } catch (...) {
        GetSocketBreaker().Forget();
        throw;
    }

    const CAddressCredentials credentials = CredentialsOf(address);
    try {
        session_->login(credentials.user, credentials.password);
    } catch (const Poco::Exception& e) {
        CloseStream();
        // The library's FTP exceptions carry the reply code as their code.
        if (SaysTooManyConnections(e.code(), e.message())) {
            AddTooManyConnections(result, e.message());
        } else {
            result.AddItem(code::kLoginFailed, L"Failed to login");
            common::Log(common::kLogError, "Failed to login");
        }
    }
    return result;
}

common::CResult CFtpDownloader::LogoutImpl() {
    if (GetState()->GetValue() != kCompleted) {
        GetState()->SetValue(kIdle);
        GetProgress()->FireStateChangeEvent(this, kIdle);
    }
    return common::CResult();
}

void CFtpDownloader::OpenStream(common::CResult& result, std::istream*& stream, int64_t& offset) {
    // Without a restart the server sends the file from its first byte, so any
    // other position is asked for even without range support (and a server
    // that cannot restart refuses it).
    const bool restart = GetProgress()->GetInfo().GetSegment()->GetRangeFlag() || offset != 0;
    session_->SetRestartOffset(restart ? std::optional<int64_t>(offset) : std::nullopt);
    try {
        stream = &session_->beginDownload(Poco::URI(AddressOf(*this)).getPath());
    } catch (const CRestartRefused& e) {
        result.AddItem(code::kNetworkError, common::FromUtf8(e.message()));
        common::Log(common::kLogError, "FTP server refused to restart at " +
                                           std::to_string(offset) + ": " + e.message());
        CloseStream();
    }
}

void CFtpDownloader::CloseStream() {
    if (!session_) return;
    GetSocketBreaker().Forget();
    session_->Close();
    session_.reset();
}

void CFtpDownloader::BreakConnection() {
    dataBreaker_.Break();
    CGeneralDownloader::BreakConnection();
}

}  // namespace downloader

#include "downloader/transfer/FtpDownloader.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <optional>
#include <string>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/layout/RemoteVersion.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/protocol/FtpControlConnection.h"
#include "downloader/protocol/FtpDataStream.h"
#include "downloader/protocol/FtpLogin.h"
#include "downloader/protocol/FtpModifiedTime.h"
#include "downloader/transfer/Progress.h"
#include "downloader/transfer/State.h"

namespace downloader {
namespace {

namespace code = common::code;

std::string AddressOf(const CDownloader& worker) {
    return common::ToUtf8(worker.GetProgress()->GetInfo().GetAddress());
}

// The bytes from `offset` to the end of the planned file, when its size is known.
std::optional<int64_t> LengthFrom(const CFileSegmentInfo& segment, int64_t offset) {
    const std::shared_ptr<CFileSegmentHeader> plan = segment.GetOwner().lock();
    if (!plan || plan->GetTotalSize() < 0) return std::nullopt;
    return plan->GetTotalSize() - offset;
}

// The server's file time the plan recorded with its validators; empty when
// it recorded none (a server without MDTM, or no plan file to read).
std::wstring PlannedModifiedTime(const CFileSegmentInfo& segment) {
    const std::shared_ptr<CFileSegmentHeader> plan = segment.GetOwner().lock();
    if (!plan || plan->IsPartMode()) return {};
    const auto version = LoadRemoteVersion(ValidatorsFilePath(plan->GetDataFilePath()));
    return version ? version->lastModified : std::wstring();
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
    const CAddressCredentials login = FtpCredentials(address, config.get());
    const Poco::Net::SocketAddress server(uri.getHost(), uri.getPort());
    Poco::Net::StreamSocket socket(server.family());
    GetSocketBreaker().Watch(socket);  // before the connect, so a stop can break it
    CFtpLogin opened;
    try {
        opened = OpenFtpSession(socket, server, login, FtpTimeout(config.get()));
    } catch (...) {
        GetSocketBreaker().Forget();
        throw;
    }
    if (opened.refusal) {
        GetSocketBreaker().Forget();
        NoteFailure(*opened.refusal);
        // A server at its limit makes the worker wait for a free slot; the
        // retry loop tries any refused login again.
        if (opened.refusal->WaitsForSlot()) {
            result.AddItem(opened.refusal->code,
                           L"Server refused the connection: too many connections");
        } else {
            result.AddItem(code::kLoginFailed, L"Failed to login");
            common::Log(common::kLogError, "Failed to login: " + opened.reply);
        }
        return result;
    }
    control_ = std::move(opened.session);
    CheckVersion(result, uri.getPath());
    return result;
}

void CFtpDownloader::CheckVersion(common::CResult& result, const std::string& path) {
    const std::wstring planned = PlannedModifiedTime(*GetProgress()->GetInfo().GetSegment());
    if (planned.empty()) return;
    // A server that no longer answers MDTM leaves the comparison of the bytes
    // fetched again, as for a server that never did.
    std::wstring now;
    try {
        now = AskModifiedTime(*control_, path);
    } catch (const Poco::Exception& e) {
        CloseStream();
        result.AddItem(code::kConnectFailed, L"Connection broken");
        common::Log(common::kLogError, "Cannot ask the file's time: " + MessageOf(e));
        return;
    }
    if (now.empty() || now == planned) return;
    const std::string message = "The file on the server has changed: its time went from " +
                                common::ToUtf8(planned) + " to " + common::ToUtf8(now);
    common::Log(common::kLogError, message);
    result.AddItem(code::kRemoteChanged, common::FromUtf8(message));
    CloseStream();
}

common::CResult CFtpDownloader::LogoutImpl() {
    if (GetState()->GetValue() != WorkerState::kCompleted) {
        GetState()->SetValue(WorkerState::kIdle);
        GetProgress()->FireStateChangeEvent(this, WorkerState::kIdle);
    }
    return common::CResult();
}

common::CResult CFtpDownloader::DownloadImpl() {
    longer_ = false;
    common::CResult pass = CGeneralDownloader::DownloadImpl();
    if (!longer_) return pass;
    // Fetching again cannot help: the bytes past the planned end belong to
    // another version of the file (or the server's SIZE was wrong).
    common::CResult changed(L"DownloadImpl");
    changed.AddItem(code::kRemoteChanged,
                    L"The server sent more bytes than the file's size it gave");
    common::Log(common::kLogError, "FTP server sent more bytes than the file's size it gave");
    return changed;
}

void CFtpDownloader::OpenStream(common::CResult& result, std::istream*& stream, int64_t& offset) {
    const std::shared_ptr<CFileSegmentInfo> segment = GetProgress()->GetInfo().GetSegment();
    // Without a restart the server sends the file from its first byte, so any
    // other position is asked for even without range support (and a server
    // that cannot restart refuses it).
    const bool restart = segment->GetRangeFlag() || offset != 0;
    const CFtpSocketWatch watch{
        [this](const Poco::Net::Socket& socket) { dataBreaker_.Watch(socket); },
        [this] { dataBreaker_.Forget(); }};
    try {
        const Poco::Net::StreamSocket socket =
            control_->Retrieve(Poco::URI(AddressOf(*this)).getPath(),
                               restart ? std::optional<int64_t>(offset) : std::nullopt, watch);
        data_ = std::make_unique<CFtpDataStream>(*control_, socket, LengthFrom(*segment, offset),
                                                 watch);
        stream = data_.get();
    } catch (const CRestartRefused& e) {
        result.AddItem(code::kNetworkError, common::FromUtf8(e.message()));
        common::Log(common::kLogError, "FTP server refused to restart at " +
                                           std::to_string(offset) + ": " + e.message());
        CloseStream();
    }
}

void CFtpDownloader::CloseStream() {
    if (data_) {
        longer_ = longer_ || data_->IsLonger();
        data_.reset();
    }
    if (!control_) return;
    GetSocketBreaker().Forget();
    control_->Quit();
    control_.reset();
}

bool CFtpDownloader::IsStreamWhole() const { return data_ && data_->IsWhole(); }

void CFtpDownloader::BreakConnection() {
    dataBreaker_.Break();
    CGeneralDownloader::BreakConnection();
}

void CFtpDownloader::InterruptConnection() { dataBreaker_.Interrupt(); }

}  // namespace downloader

// The worker for "ftp" addresses: a login per attempt, a restarted RETR per
// pass, QUIT at the end of the pass.
#pragma once

#include <cstdint>
#include <memory>

#include "downloader/transfer/GeneralDownloader.h"
#include "downloader/transfer/SocketBreaker.h"

namespace downloader {

class CFtpControlConnection;
class CFtpDataStream;

/// Logs in with the credentials of the address ("ftp://user:password@host/"),
/// the configured FTP login or anonymously, and retrieves the file from the
/// segment's first missing byte. A server that refuses the restart offset
/// fails the pass (-7) rather than sending the file's first bytes for the
/// middle of the segment; one that sends more than the planned size fails it
/// with -10622, since those bytes belong to another version of the file.
/// Where the plan recorded the server's file time (MDTM), each attempt asks
/// it again before its transfer and fails with -10622 when it changed.
class CFtpDownloader : public CGeneralDownloader {
public:
    CFtpDownloader();
    /// Ends the worker thread, then a session that is still open.
    ~CFtpDownloader() override;

protected:
    /// Opens the control connection, logs in and checks the file's time.
    common::CResult LoginImpl() override;
    /// Reports Idle unless the segment completed.
    common::CResult LogoutImpl() override;
    /// The receive pass; -10622 when the server's file went on past the planned size.
    common::CResult DownloadImpl() override;
    /// Starts the retrieval at `offset` (with "REST" when the server serves
    /// ranges); on success `stream` is the data connection.
    void OpenStream(common::CResult& result, std::istream*& stream, int64_t& offset) override;
    /// Ends the session ("QUIT").
    void CloseStream() override;
    /// Whether the data connection ended and the server confirmed the transfer.
    bool IsStreamWhole() const override;
    /// Shuts down the control and the data connection.
    void BreakConnection() override;
    /// Shuts down the data connection the pass reads.
    void InterruptConnection() override;

private:
    /// Adds -10622 to `result` and ends the session when the server's time
    /// of the file at `path` is no longer the one the plan recorded.
    void CheckVersion(common::CResult& result, const std::string& path);

    // The base's breaker watches the control connection, this one the data
    // connection; the data stream uses it, so it is declared first.
    CSocketBreaker dataBreaker_;
    std::unique_ptr<CFtpControlConnection> control_;
    std::unique_ptr<CFtpDataStream> data_;
    bool longer_ = false;  // the last pass's file went on past the planned size
};

}  // namespace downloader

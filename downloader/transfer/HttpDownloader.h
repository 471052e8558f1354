// The worker for "http" addresses: one request per attempt for the missing
// bytes of the worker's range, over a fresh session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "downloader/transfer/GeneralDownloader.h"

namespace Poco {
class URI;
namespace Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
}  // namespace Net
}  // namespace Poco

namespace downloader {

class CConfig;
class CResponseBody;

/// Sends a GET (or the configured HEAD or POST) whose "Range" header starts at
/// the attempt's position, and accepts the answer only when its bytes start
/// there and belong to the planned version of the file (see CheckAnswer).
/// Statuses other than 200 and 206 fail the attempt with -12000 minus the
/// status. The task's "If-Range" header goes out only beside a "Range".
class CHttpDownloader : public CGeneralDownloader {
public:
    CHttpDownloader();
    /// Ends the worker thread, then the session.
    ~CHttpDownloader() override;

protected:
    /// Builds a new session and sends the request of this attempt. Sets the
    /// state to Completed, sending nothing, when the download is complete.
    common::CResult LoginImpl() override;
    /// Nothing to do: the connection ends with the pass.
    common::CResult LogoutImpl() override;
    /// Receives the response; on success `stream` is its body.
    void OpenStream(common::CResult& result, std::istream*& stream, int64_t& offset) override;
    /// Closes the session's connection.
    void CloseStream() override;
    /// False when the body ended before its last chunk or its "Content-Length".
    bool IsStreamWhole() const override;
    /// The "Retry-After" of the last 503 or 429 answer, in milliseconds.
    int32_t ServerRetryWaitMs() const override;

private:
    void DropSession();
    void ReplaceSession(const Poco::URI& uri, const CConfig& config);
    void SendRequest(common::CResult& result, Poco::Net::HTTPRequest& request,
                     const CConfig& config);

    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
    const CResponseBody* body_ = nullptr;  // the body of this attempt's answer
    std::wstring address_;
    std::wstring filePath_;
    int64_t remoteBase_ = 0;
    int64_t plannedTotal_ = -1;  // the remote file's size the plan was made for
    bool rangeFlag_ = false;
    // Whether the request of this attempt carried a "Range" header.
    bool rangeRequested_ = false;
    bool sentIfRange_ = false;  // ... and an "If-Range" header
    std::string method_;
    int32_t retryAfterMs_ = 0;
};

}  // namespace downloader

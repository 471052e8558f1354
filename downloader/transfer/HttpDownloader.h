// The worker for "http" addresses: one request per attempt for the missing
// bytes of the worker's range, over a fresh session or, when connections
// are reused, a kept one (or the probe's open answer).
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
/// there and belong to the planned version of the file (see CheckAnswer); a
/// whole answer of that version is read from the byte wanted.
/// Statuses other than 200 and 206 fail the attempt with -12000 minus the
/// status. The task's "If-Range" header goes out only beside a "Range".
/// With connections reused, an attempt takes the probe's open answer when it
/// fetches a fresh plan from the file's first byte (and checks it as its own),
/// else an idle connection of the pool before it opens one; a kept connection
/// the server closed in between is replaced once within the attempt. A body
/// read exactly to its end gives its connection back to the pool.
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
    /// Closes the session's connection, or gives it back to the pool when it
    /// may carry another request.
    void CloseStream() override;
    /// False when the body ended before its last chunk or its "Content-Length".
    bool IsStreamWhole() const override;
    bool StreamTimedOut() const override;
    /// The "Retry-After" of the last 503 or 429 answer, in milliseconds.
    int32_t ServerRetryWaitMs() const override;

private:
    void DropSession();
    /// A session for the next request, watched by the socket breaker: an idle
    /// one of the pool when `mayReuse`, else a new one.
    void OpenSession(const Poco::URI& uri, bool mayReuse);
    /// Takes the probe's open answer when this attempt fetches a fresh plan
    /// from the file's first byte; true when it did.
    bool TakeHandedAnswer(int64_t position);
    /// Sends a copy of `request_` (the library changes what it sends).
    void SendRequest(common::CResult& result);
    /// The answer to the request sent, or to the same request on a new
    /// connection when the kept one was closed by the server; null after a
    /// failure added to `result`.
    std::istream* ReceiveAnswer(common::CResult& result, Poco::Net::HTTPResponse& response);

    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
    std::string connectionKey_;  // the pool key of the session's connection
    std::shared_ptr<const CConfig> config_;
    std::unique_ptr<Poco::Net::HTTPRequest> request_;  // as built, before sending
    // The probe's answer taken over for this attempt, and its body.
    std::unique_ptr<Poco::Net::HTTPResponse> handedResponse_;
    std::istream* handedBody_ = nullptr;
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

#include "downloader/transfer/HttpCustomClientSession.h"

#include <Poco/BufferedStreamBuf.h>
#include <Poco/Net/HTTPHeaderStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <cstdint>
#include <string>

namespace downloader {

using Poco::Net::HTTPResponse;

namespace {

constexpr int kEndOfStream = std::char_traits<char>::eof();
// Enough hexadecimal digits for any chunk a 63-bit count can hold.
constexpr std::size_t kMaxChunkSizeDigits = 15;
constexpr std::streamsize kBodyBufferSize = 65536;

int HexValue(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

/// Reads a response body through the session, chunk-decoded or until the
/// server closes, and remembers whether it reached its announced end.
class CHttpCustomClientSession::CBodyBuf
    : public Poco::BasicBufferedStreamBuf<char, std::char_traits<char>> {
public:
    enum class Framing { kEmpty, kUntilClose, kChunked };

    CBodyBuf(CHttpCustomClientSession& session, Framing framing, int64_t announced)
        : BasicBufferedStreamBuf(kBodyBufferSize, std::ios::in),
          session_(session),
          framing_(framing),
          announced_(announced) {}

    bool IsWhole() const {
        switch (framing_) {
            case Framing::kEmpty:
                return true;
            case Framing::kChunked:
                return lastChunkSeen_;
            case Framing::kUntilClose:
                return announced_ < 0 || delivered_ >= announced_;
        }
        return false;
    }

protected:
    int readFromDevice(char* buffer, std::streamsize length) override {
        int n = 0;
        switch (framing_) {
            case Framing::kEmpty:
                return 0;
            case Framing::kUntilClose:
                n = session_.read(buffer, length);
                break;
            case Framing::kChunked:
                n = ReadChunked(buffer, length);
                break;
        }
        if (n > 0) delivered_ += n;
        return n > 0 ? n : 0;
    }

private:
    int ReadChunked(char* buffer, std::streamsize length) {
        if (lastChunkSeen_) return 0;
        if (chunkLeft_ == 0) {
            if (chunksRead_ > 0 && !SkipLine()) return 0;  // the CRLF after a chunk's data
            if (!ReadChunkSize()) return 0;
            ++chunksRead_;
            if (chunkLeft_ == 0) {
                // The last chunk; its trailer lines end at an empty line.
                while (SkipLine() && !lineWasEmpty_) {
                }
                lastChunkSeen_ = true;
                return 0;
            }
        }
        const int n = session_.read(buffer, std::min<std::streamsize>(length, chunkLeft_));
        if (n > 0) chunkLeft_ -= n;
        return n;
    }

    // Reads "SIZE[;extensions]CRLF"; false when the connection ended first.
    bool ReadChunkSize() {
        int ch = session_.get();
        while (ch == ' ' || ch == '\t') ch = session_.get();
        std::size_t digits = 0;
        int64_t size = 0;
        for (int value; (value = HexValue(ch)) >= 0; ch = session_.get()) {
            if (++digits > kMaxChunkSizeDigits)
                throw Poco::Net::HTTPException("Invalid chunk size");
            size = size * 16 + value;
        }
        if (ch == kEndOfStream) return false;
        if (digits == 0) throw Poco::Net::HTTPException("Invalid chunk size");
        while (ch != '\n') {
            if (ch == kEndOfStream) return false;
            ch = session_.get();
        }
        chunkLeft_ = size;
        return true;
    }

    // Skips to the end of the line; false when the connection ended first.
    bool SkipLine() {
        lineWasEmpty_ = true;
        for (int ch = session_.get();; ch = session_.get()) {
            if (ch == kEndOfStream) return false;
            if (ch == '\n') return true;
            if (ch != '\r') lineWasEmpty_ = false;
        }
    }

    CHttpCustomClientSession& session_;
    const Framing framing_;
    const int64_t announced_;  // "Content-Length", -1 when none
    int64_t delivered_ = 0;
    int64_t chunkLeft_ = 0;
    int64_t chunksRead_ = 0;
    bool lastChunkSeen_ = false;
    bool lineWasEmpty_ = false;
};

class CHttpCustomClientSession::CBodyStream : private CBodyBuf, public std::istream {
public:
    CBodyStream(CHttpCustomClientSession& session, Framing framing, int64_t announced)
        : CBodyBuf(session, framing, announced), std::istream(static_cast<CBodyBuf*>(this)) {}

    using CBodyBuf::IsWhole;
};

CHttpCustomClientSession::CHttpCustomClientSession() = default;

// The body stream reads through this session, so it goes first.
CHttpCustomClientSession::~CHttpCustomClientSession() { responseStream_.reset(); }

std::ostream& CHttpCustomClientSession::sendRequest(Poco::Net::HTTPRequest& request) {
    responseStream_.reset();
    expectResponseBody_ = request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD;
    return HTTPClientSession::sendRequest(request);
}

std::istream& CHttpCustomClientSession::receiveResponse(HTTPResponse& response) {
    flushRequest();
    do {
        response.clear();
        Poco::Net::HTTPHeaderInputStream header(*this);
        try {
            response.read(header);
        } catch (const Poco::Exception&) {
            reset();
            if (networkException()) networkException()->rethrow();
            throw;
        }
    } while (response.getStatus() == HTTPResponse::HTTP_CONTINUE);

    const int status = response.getStatus();
    using Framing = CBodyBuf::Framing;
    Framing framing = Framing::kUntilClose;
    if (!expectResponseBody_ || status < 200 || status == HTTPResponse::HTTP_NO_CONTENT ||
        status == HTTPResponse::HTTP_NOT_MODIFIED) {
        framing = Framing::kEmpty;
    } else if (response.getChunkedTransferEncoding()) {
        framing = Framing::kChunked;
    }
    const int64_t announced =
        response.hasContentLength() ? response.getContentLength64() : int64_t{-1};
    responseStream_ = std::make_unique<CBodyStream>(*this, framing, announced);
    return *responseStream_;
}

bool CHttpCustomClientSession::IsBodyWhole() const {
    return !responseStream_ || responseStream_->IsWhole();
}

void CHttpCustomClientSession::connect(const Poco::Net::SocketAddress& address) {
    socket().connect(address, getTimeout());
    socket().setReceiveTimeout(getTimeout());
    socket().setNoDelay(true);
}

}  // namespace downloader

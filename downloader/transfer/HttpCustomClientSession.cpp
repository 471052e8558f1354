#include "downloader/transfer/HttpCustomClientSession.h"

#include <Poco/BufferedStreamBuf.h>
#include <Poco/Net/HTTPHeaderStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <string>
#include <type_traits>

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
class CResponseBody::CBuffer : public Poco::BasicBufferedStreamBuf<char, std::char_traits<char>> {
public:
    CBuffer(IBodySource& session, Framing framing, int64_t announced)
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
                n = session_.ReadBody(buffer, length);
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
        const int n = session_.ReadBody(buffer, std::min<std::streamsize>(length, chunkLeft_));
        if (n > 0) chunkLeft_ -= n;
        return n;
    }

    // Reads "SIZE[;extensions]CRLF"; false when the connection ended first.
    bool ReadChunkSize() {
        int ch = session_.GetBodyByte();
        while (ch == ' ' || ch == '\t') ch = session_.GetBodyByte();
        std::size_t digits = 0;
        int64_t size = 0;
        for (int value; (value = HexValue(ch)) >= 0; ch = session_.GetBodyByte()) {
            if (++digits > kMaxChunkSizeDigits)
                throw Poco::Net::HTTPException("Invalid chunk size");
            size = size * 16 + value;
        }
        if (ch == kEndOfStream) return false;
        if (digits == 0) throw Poco::Net::HTTPException("Invalid chunk size");
        while (ch != '\n') {
            if (ch == kEndOfStream) return false;
            ch = session_.GetBodyByte();
        }
        chunkLeft_ = size;
        return true;
    }

    // Skips to the end of the line; false when the connection ended first.
    bool SkipLine() {
        lineWasEmpty_ = true;
        for (int ch = session_.GetBodyByte();; ch = session_.GetBodyByte()) {
            if (ch == kEndOfStream) return false;
            if (ch == '\n') return true;
            if (ch != '\r') lineWasEmpty_ = false;
        }
    }

    IBodySource& session_;
    const Framing framing_;
    const int64_t announced_;  // "Content-Length", -1 when none
    int64_t delivered_ = 0;
    int64_t chunkLeft_ = 0;
    int64_t chunksRead_ = 0;
    bool lastChunkSeen_ = false;
    bool lineWasEmpty_ = false;
};

CResponseBody::CResponseBody(IBodySource& source, Framing framing, int64_t announced)
    : std::istream(nullptr), buffer_(std::make_unique<CBuffer>(source, framing, announced)) {
    rdbuf(buffer_.get());
}

CResponseBody::~CResponseBody() = default;

bool CResponseBody::IsWhole() const { return buffer_->IsWhole(); }

// The body stream reads through this session, so it goes first.
template <class Base>
CCustomClientSession<Base>::~CCustomClientSession() {
    responseStream_.reset();
}

template <class Base>
std::ostream& CCustomClientSession<Base>::sendRequest(Poco::Net::HTTPRequest& request) {
    responseStream_.reset();
    expectResponseBody_ = request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD;
    return Base::sendRequest(request);
}

template <class Base>
std::istream& CCustomClientSession<Base>::receiveResponse(HTTPResponse& response) {
    this->flushRequest();
    do {
        response.clear();
        Poco::Net::HTTPHeaderInputStream header(*this);
        try {
            response.read(header);
        } catch (const Poco::Exception&) {
            this->reset();
            if (this->networkException()) this->networkException()->rethrow();
            throw;
        }
    } while (response.getStatus() == HTTPResponse::HTTP_CONTINUE);
    if constexpr (std::is_base_of_v<CHttpsClientSession, Base>) this->KeepTlsSession();

    const int status = response.getStatus();
    using Framing = CResponseBody::Framing;
    Framing framing = Framing::kUntilClose;
    if (!expectResponseBody_ || status < 200 || status == HTTPResponse::HTTP_NO_CONTENT ||
        status == HTTPResponse::HTTP_NOT_MODIFIED) {
        framing = Framing::kEmpty;
    } else if (response.getChunkedTransferEncoding()) {
        framing = Framing::kChunked;
    }
    const int64_t announced =
        response.hasContentLength() ? response.getContentLength64() : int64_t{-1};
    IBodySource& source = *this;
    responseStream_ = std::make_unique<CResponseBody>(source, framing, announced);
    return *responseStream_;
}

template <class Base>
int CCustomClientSession<Base>::ReadBody(char* buffer, std::streamsize length) {
    return this->read(buffer, length);
}

template <class Base>
int CCustomClientSession<Base>::GetBodyByte() {
    return this->get();
}

template <class Base>
void CCustomClientSession<Base>::connect(const Poco::Net::SocketAddress& address) {
    if constexpr (std::is_base_of_v<CHttpsClientSession, Base>) {
        // The library's HTTPS connect applies the session's time-outs; ours
        // adds the handshake checks.
        Base::connect(address);
    } else {
        this->socket().connect(address, this->getTimeout());
        this->socket().setReceiveTimeout(this->getTimeout());
    }
    this->socket().setNoDelay(true);
}

template class CCustomClientSession<Poco::Net::HTTPClientSession>;
template class CCustomClientSession<CHttpsClientSession>;

}  // namespace downloader

#include "downloader/protocol/HttpClientSession.h"

#include <Poco/Net/HTTPHeaderStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SSLException.h>

#include <type_traits>

#include "downloader/protocol/AnswerHeadDeadline.h"
#include "downloader/protocol/HttpConnection.h"
#include "downloader/protocol/HttpFields.h"

namespace downloader {

POCO_IMPLEMENT_EXCEPTION(CProxyUnreachable, Poco::Net::NetException, "cannot reach the proxy")
POCO_IMPLEMENT_EXCEPTION(CStaleConnection, Poco::Net::NetException,
                         "the server closed the kept connection")

using Poco::Net::HTTPResponse;

namespace {

// Idle connections expire by the pool's rule; the library's own, eight
// seconds after the last request, would quietly connect again in the middle
// of a long download.
const Poco::Timespan kNoLibraryKeepAliveExpiry(365, 0, 0, 0, 0);

}  // namespace

IKeptAliveSession* KeptAliveSessionOf(Poco::Net::HTTPClientSession& session) {
    return dynamic_cast<IKeptAliveSession*>(&session);
}

// The body stream reads through this session, so it goes first.
template <class Base>
CCustomClientSession<Base>::~CCustomClientSession() {
    responseStream_.reset();
}

template <class Base>
std::ostream& CCustomClientSession<Base>::sendRequest(Poco::Net::HTTPRequest& request) {
    responseStream_.reset();
    method_ = request.getMethod();
    return Base::sendRequest(request);
}

template <class Base>
std::istream& CCustomClientSession<Base>::receiveResponse(HTTPResponse& response) {
    this->flushRequest();
    const CAnswerHeadDeadline deadline(
        this->connected() ? static_cast<int>(this->socket().impl()->sockfd()) : -1,
        answerHeadLimitMs_);
    const auto failIfLate = [&] {
        if (!deadline.Expired()) return;
        this->reset();
        throw Poco::TimeoutException("no whole answer head within " +
                                     std::to_string(answerHeadLimitMs_) + " ms");
    };
    try {
        if (keepConnection_ && answersCarried_ > 0) AwaitAnswerOnKeptConnection();
    } catch (const Poco::Exception&) {
        failIfLate();
        throw;
    }
    for (int interim = 0;; ++interim) {
        response.clear();
        Poco::Net::HTTPHeaderInputStream header(*this);
        try {
            response.read(header);
        } catch (const Poco::Exception&) {
            failIfLate();
            this->reset();
            if (this->networkException()) this->networkException()->rethrow();
            throw;
        }
        if (response.getStatus() >= 200) break;
        failIfLate();
        // A server must not hold the exchange with endless interim answers.
        if (interim >= kMaxInterimAnswers) {
            this->reset();
            throw Poco::Net::HTTPException("too many interim answers");
        }
    }
    failIfLate();
    ++answersCarried_;
    closeAnnounced_ = !response.getKeepAlive();
    if constexpr (std::is_base_of_v<CHttpsClientSession, Base>) this->KeepTlsSession();
    // An answer whose length is no number has no framing to trust (RFC 9112
    // section 6.3): the library's reading throws for it, as its own session does.
    if (!response.has(Poco::Net::HTTPMessage::TRANSFER_ENCODING) && response.hasContentLength()) {
        response.getContentLength64();
    }

    using Framing = CResponseBody::Framing;
    Framing framing = Framing::kUntilClose;
    int64_t announced = -1;
    try {
        const CBodyFraming body = BodyFramingOf(response, method_);
        if (body.kind == CBodyFraming::Kind::kNone) framing = Framing::kEmpty;
        if (body.kind == CBodyFraming::Kind::kChunked) framing = Framing::kChunked;
        if (body.kind == CBodyFraming::Kind::kLength && keepConnection_) framing = Framing::kLength;
        announced = body.length;
    } catch (const Poco::Net::HTTPException&) {
        // The reader of the answer refuses it with the reason; its bytes
        // must not pass as a body.
        framing = Framing::kRefused;
    }
    IBodySource& source = *this;
    responseStream_ = std::make_unique<CResponseBody>(source, framing, announced);
    return *responseStream_;
}

template <class Base>
void CCustomClientSession<Base>::AwaitAnswerOnKeptConnection() {
    std::string reason = "closed by the server";
    try {
        if (this->peek() != std::char_traits<char>::eof()) return;
    } catch (const Poco::IOException& failure) {
        reason = FailureText(failure);  // reset; a time-out is no IOException and stays one
    }
    this->reset();
    throw CStaleConnection(reason);
}

template <class Base>
void CCustomClientSession<Base>::KeepConnection() {
    keepConnection_ = true;
    this->setKeepAlive(true);
    this->setKeepAliveTimeout(kNoLibraryKeepAliveExpiry);
}

template <class Base>
bool CCustomClientSession<Base>::FinishExchange() {
    if (!keepConnection_ || !responseStream_ || closeAnnounced_ || this->networkException() ||
        !this->connected()) {
        return false;
    }
    try {
        if (!responseStream_->ReadToFramedEnd()) return false;
        // Bytes beyond the body, read with it or arrived since, would pass for
        // the head of the next answer.
        return this->buffered() == 0 &&
               !this->socket().poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ);
    } catch (const Poco::Exception&) {
        return false;
    }
}

template <class Base>
int CCustomClientSession<Base>::write(const char* buffer, std::streamsize length) {
    if (keepConnection_) return Poco::Net::HTTPSession::write(buffer, length);
    return Base::write(buffer, length);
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
    answersCarried_ = 0;
    if (this->getProxyHost().empty() || this->bypassProxy()) {
        ConnectDirectly(address);
        return;
    }
    try {
        ConnectDirectly(address);
    } catch (const Poco::Net::SSLException&) {
        throw;  // the server's handshake, through a tunnel that worked
    } catch (const Poco::Net::HTTPException&) {
        throw;  // the proxy answered
    } catch (const Poco::Exception& failure) {
        throw CProxyUnreachable("cannot reach the proxy " + this->getProxyHost() + ":" +
                                std::to_string(this->getProxyPort()) + " (" + FailureText(failure) +
                                ")");
    }
}

template <class Base>
void CCustomClientSession<Base>::ConnectDirectly(const Poco::Net::SocketAddress& address) {
    if constexpr (std::is_base_of_v<CHttpsClientSession, Base>) {
        // The library's HTTPS connect applies the session's time-outs (and
        // opens the proxy's tunnel); ours adds the handshake checks.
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

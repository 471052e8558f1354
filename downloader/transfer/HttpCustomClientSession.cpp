#include "downloader/transfer/HttpCustomClientSession.h"

#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Net/HTTPHeaderStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPStream.h>

#include <type_traits>

namespace downloader {

using Poco::Net::HTTPResponse;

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
    if (!expectResponseBody_ || status < 200 || status == HTTPResponse::HTTP_NO_CONTENT ||
        status == HTTPResponse::HTTP_NOT_MODIFIED) {
        responseStream_ = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(*this, 0);
    } else if (response.getChunkedTransferEncoding()) {
        responseStream_ = std::make_unique<Poco::Net::HTTPChunkedInputStream>(*this);
    } else {
        responseStream_ = std::make_unique<Poco::Net::HTTPInputStream>(*this);
    }
    return *responseStream_;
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

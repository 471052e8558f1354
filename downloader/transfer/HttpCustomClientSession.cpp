#include "downloader/transfer/HttpCustomClientSession.h"

#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Net/HTTPHeaderStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPStream.h>

namespace downloader {

using Poco::Net::HTTPResponse;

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

void CHttpCustomClientSession::connect(const Poco::Net::SocketAddress& address) {
    socket().connect(address, getTimeout());
    socket().setReceiveTimeout(getTimeout());
    socket().setNoDelay(true);
}

}  // namespace downloader

/*
 * Builds a request, sends it and reads the head of its answer, with one repeat when a kept
 * connection turns out to be dead. The request passed to SendHttpRequest stays unchanged, so the
 * caller's `askAgain` can send the same one again on a new session.
 */
#include "downloader/protocol/HttpExchange.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include "common/Log.h"
#include "downloader/protocol/HttpClientSession.h"
#include "downloader/protocol/HttpConnection.h"

namespace downloader {

std::unique_ptr<Poco::Net::HTTPRequest> BuildHttpRequest(const std::string& address,
                                                         const std::string& method,
                                                         const HeaderLines& headers,
                                                         const std::string& range) {
    std::unique_ptr<Poco::Net::HTTPRequest> request = NewHttpRequest(address, method);
    // `set` replaces an existing value, so a line given here overrides the credentials
    // NewHttpRequest took from the address, and the later of two lines with one name wins. A
    // "Range" set below likewise replaces one from `headers`.
    for (const auto& [name, value] : headers) request->set(name, value);
    if (range.empty()) {
        request->erase("If-Range");
    } else {
        request->set("Range", range);
    }
    return request;
}

void SendHttpRequest(Poco::Net::HTTPClientSession& session, const Poco::Net::HTTPRequest& request,
                     const std::wstring& body) {
    Poco::Net::HTTPRequest sent(request);
    if (sent.getMethod() != Poco::Net::HTTPRequest::HTTP_POST) {
        session.sendRequest(sent);
        return;
    }
    // The form must be prepared first: sendRequest writes the headers, and the type and length
    // have to be in them by then.
    const auto form = PrepareForm(sent, body);
    form->write(session.sendRequest(sent));
}

std::istream* ReceiveHttpAnswer(Poco::Net::HTTPClientSession& session,
                                Poco::Net::HTTPResponse& response,
                                const std::function<Poco::Net::HTTPClientSession*()>& askAgain) {
    try {
        return &session.receiveResponse(response);
    } catch (const CStaleConnection& e) {
        // Only a kept connection is stale: nothing of the answer came, so the
        // same request may go once more.
        common::Log(common::kLogDebug, "Kept connection closed by the server (" + e.message() +
                                           "); asking again on a new one");
    }
    // From here on `session` is not touched, so `askAgain` may replace it. The second read stands
    // outside the try block, which limits the repeat to one.
    Poco::Net::HTTPClientSession* fresh = askAgain();
    if (!fresh) return nullptr;
    return &fresh->receiveResponse(response);
}

}  // namespace downloader

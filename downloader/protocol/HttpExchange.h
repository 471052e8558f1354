// One HTTP exchange as the probe and the workers both make it: the request
// they build, how it goes out, and the one rule for a kept connection that
// the server closed while it was idle.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
}  // namespace Poco::Net

namespace downloader {

/// Request header lines in the order they are set.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

/// A request of `method` for `address` (see NewHttpRequest) with `headers`
/// set in order, and "Range: `range`" when `range` is not empty. Without a
/// "Range" an "If-Range" means nothing, so it is left out. Throws
/// Poco::SyntaxException for an address with a control character.
std::unique_ptr<Poco::Net::HTTPRequest> BuildHttpRequest(const std::string& address,
                                                         const std::string& method,
                                                         const HeaderLines& headers,
                                                         const std::string& range);

/// Sends a copy of `request` (the library changes what it sends) on
/// `session`; a POST carries `body` as its URL-encoded form. Throws what the
/// session throws.
void SendHttpRequest(Poco::Net::HTTPClientSession& session, const Poco::Net::HTTPRequest& request,
                     const std::wstring& body);

/// Reads the head of the answer to the request sent on `session`. A kept
/// connection that ended before any byte of the answer (CStaleConnection:
/// the server closed it while idle) is asked once more: `askAgain` opens a
/// fresh connection, sends the request on it and returns its session, or
/// null when it could not (it records why); the answer is then read there.
/// Returns the body stream, null when `askAgain` gave no session. Throws what
/// the session throws, also a second CStaleConnection.
std::istream* ReceiveHttpAnswer(Poco::Net::HTTPClientSession& session,
                                Poco::Net::HTTPResponse& response,
                                const std::function<Poco::Net::HTTPClientSession*()>& askAgain);

}  // namespace downloader

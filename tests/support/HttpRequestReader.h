// Reads HTTP/1.x requests off a connection.
#pragma once

#include <Poco/Net/StreamSocket.h>

#include <optional>
#include <string>

#include "tests/support/HttpRoute.h"

namespace testsupport {

/// Reads one request after another from a connection, keeping bytes that
/// arrive early (pipelining) for the next request.
class HttpRequestReader {
public:
    explicit HttpRequestReader(Poco::Net::StreamSocket& socket) : socket_(socket) {}

    /// The next request, or nullopt when the peer closed the connection or
    /// sent something that is not an HTTP request.
    std::optional<RecordedRequest> Next();
    /// True when bytes of a next request have already arrived.
    bool HasBuffered() const { return !buffer_.empty(); }

private:
    bool Fill();

    Poco::Net::StreamSocket& socket_;
    std::string buffer_;
};

/// The target without scheme, authority and query ("http://h/a?b" gives "/a").
std::string PathOfTarget(const std::string& target);

}  // namespace testsupport

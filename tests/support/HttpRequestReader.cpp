/*
 * Cuts a byte stream from a socket into HTTP requests. Next calls Fill until a whole head and then
 * the whole body are buffered, and takes just those bytes out, so the start of a following request
 * stays for the next call.
 */
#include "tests/support/HttpRequestReader.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <sstream>

namespace testsupport {

namespace {

// A head larger than this is not a request any test sends.
constexpr std::size_t kMaxHead = 1024 * 1024;

std::string Trim(const std::string& text) { return Poco::trim(text); }

}  // namespace

std::string PathOfTarget(const std::string& target) {
    std::string path = target;
    const auto scheme = path.find("://");
    if (scheme != std::string::npos && path.find('/') > scheme) {
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    const auto query = path.find_first_of("?#");
    if (query != std::string::npos) path.erase(query);
    return path;
}

bool HttpRequestReader::Fill() {
    char chunk[16 * 1024];
    const int n = socket_.receiveBytes(chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<RecordedRequest> HttpRequestReader::Next() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        // Ends on a closed connection as well as on a head that grows too large.
        if (buffer_.size() > kMaxHead || !Fill()) return std::nullopt;
    }
    std::istringstream head(buffer_.substr(0, end));
    buffer_.erase(0, end + 4);

    RecordedRequest request;
    std::string line;
    std::getline(head, line);
    std::istringstream requestLine(Trim(line));
    if (!(requestLine >> request.method >> request.target >> request.version)) return std::nullopt;
    request.path = PathOfTarget(request.target);
    // Lines still end in a carriage return here, which Trim removes along with the blanks round
    // names and values.
    while (std::getline(head, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }

    std::uint64_t length = 0;
    // A missing Content-Length means an empty body, a malformed one ends reading.
    if (const auto value = request.Header("Content-Length");
        value && !Poco::NumberParser::tryParseUnsigned64(*value, length))
        return std::nullopt;
    if (length > kMaxHead) return std::nullopt;
    while (buffer_.size() < length)
        if (!Fill()) return std::nullopt;
    request.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return request;
}

}  // namespace testsupport

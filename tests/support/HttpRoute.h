// What the test HTTP server answers: one response description, the route
// that adds routing and scripting to it, and the record of a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// Header fields in wire order; names keep the case they were sent with.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// A wait that "never" ends: the server holds the connection until the client
/// goes away or the server stops.
inline constexpr std::chrono::milliseconds kForever{-1};

/// Stop sending after some body bytes, for a while or for good.
struct Pause {
    explicit Pause(std::uint64_t after = 0, std::chrono::milliseconds wait = kForever,
                   std::optional<std::uint64_t> rate = std::nullopt)
        : afterBytes(after), duration(wait), rateAfter(rate) {}

    std::uint64_t afterBytes;            ///< body bytes sent before the pause
    std::chrono::milliseconds duration;  ///< kForever stalls the connection
    /// Bytes per second after the pause (a zero pause slows the body down
    /// midway); nullopt goes on at the rate before.
    std::optional<std::uint64_t> rateAfter;
};

/// One request as the server read it.
struct RecordedRequest {
    std::string method;   ///< "GET", "HEAD", "POST", ...
    std::string target;   ///< the request target exactly as sent (may be absolute for proxies)
    std::string path;     ///< the target without scheme, authority and query
    std::string version;  ///< "HTTP/1.1" or "HTTP/1.0"
    HeaderList headers;   ///< every header line in order
    std::string body;     ///< the request body (read by its Content-Length)
    int connection = 0;   ///< 1-based number of the accepted connection that carried it

    /// The value of the first header with this name (case-insensitive), if any.
    std::optional<std::string> Header(const std::string& name) const;
    /// True when a header with this name was sent.
    bool HasHeader(const std::string& name) const;
};

/// One answer: status, headers, body and how the body goes over the wire.
/// By default a 200 with the body and a correct Content-Length.
struct Response {
    int status = 200;                ///< any status; the reason phrase is the standard one
    std::string body;                ///< body bytes, used when `file` is empty
    std::string file;                ///< a file on disk streamed as the body (large files)
    std::string location;            ///< "Location" header when not empty (redirects)
    std::string contentDisposition;  ///< "Content-Disposition" value when not empty
    std::string contentRange;        ///< "Content-Range" text sent verbatim; implies status 206
    HeaderList headers;              ///< further headers, sent after the standard ones
    bool omitContentLength = false;  ///< no "Content-Length"; the server closes after the body
    bool chunked = false;            ///< "Transfer-Encoding: chunked" body
    std::optional<std::uint64_t>
        announcedLength;  ///< "Content-Length" to claim in place of the true one
    std::chrono::milliseconds headerDelay{0};  ///< wait before the status line
    std::string preamble;        ///< raw bytes sent before the status line (interim 1xx answers)
    std::optional<Pause> pause;  ///< delay or stall after some body bytes
    std::optional<std::uint64_t> dropAfter;  ///< close the socket after this many body bytes
    std::uint64_t rateLimit = 0;  ///< body bytes per second on this connection; 0 is unlimited
    bool closeAfter = false;  ///< "Connection: close" and the close, even when kept alive was asked
    /// The close after the answer although its header says "keep-alive", as
    /// a server that drops a kept-alive connection between requests.
    bool closeUnannounced = false;
    /// No answer: once the request is read the connection is reset (RST).
    bool resetInstead = false;
    /// The connection stays open for the next request whatever else this
    /// answer does (a misstated "Content-Length", a pause): the client must
    /// tell where the body ends.
    bool keepOpen = false;
    bool hangUp = false;  ///< close the connection once the request is read, answering nothing

    /// A response with only a status and an optional short body.
    static Response Status(int status, std::string body = {});
    /// A redirect with this status (301, 302, 303, 307) to `location`.
    static Response Redirect(int status, std::string location);
};

/// Decides a request before the route's own rules; nullopt lets the route
/// answer as usual. Runs on the connection's thread.
using RequestHook = std::function<std::optional<Response>(const RecordedRequest&)>;

/// The normal answer of a path plus the rules that change it per request.
/// Order per request: hook, then the next scripted response, then the normal
/// answer with byte ranges applied.
struct Route : Response {
    /// A route answering 200 with an empty body.
    Route() = default;
    /// A route whose normal answer is `response`, so a Response can stand
    /// where a Route is expected.
    Route(Response response) : Response(std::move(response)) {}  // NOLINT: implicit on purpose

    /// Honour "Range" (206) on a 200 answer; false always sends all. "If-Range"
    /// is never looked at: ranges of the route's bytes are served whatever it
    /// says, as by a server that ignores it.
    bool ranges = true;
    /// A range is answered with at least this many bytes (as far as the body
    /// goes), as by servers that send more than was asked for.
    std::uint64_t shortestRange = 0;
    bool matchFullTarget = false;  ///< match the whole target including the query
    std::vector<Response> script;  ///< answers for the first requests, one each, in order
    RequestHook hook;              ///< may take over any request entirely

    /// A route serving these bytes.
    static Route Bytes(std::string body);
    /// A route streaming this file.
    static Route File(std::string path);
};

/// Scripted answers that carry only these statuses, for Route::script.
std::vector<Response> StatusScript(std::initializer_list<int> statuses);

}  // namespace testsupport

// A scriptable HTTP/1.1 server on 127.0.0.1 for tests and benchmarks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/HttpRoute.h"
#include "tests/support/TestCertificates.h"

namespace testsupport {

/// Serves routes on 127.0.0.1 at an ephemeral port, one thread per connection,
/// and records every request. Unknown paths get 404. Thread-safe; routes may
/// be changed while clients are connected (a request uses the route as it was
/// when the request arrived).
class TestHttpServer {
public:
    /// Starts listening at once; port 0 picks an ephemeral port.
    /// Throws Poco::Net::NetException when the port cannot be bound.
    explicit TestHttpServer(std::uint16_t port = 0);
    /// The same server speaking TLS (HTTPS) with this certificate.
    TestHttpServer(std::uint16_t port, const TlsIdentity& tls);
    /// Stops the server (see Stop).
    ~TestHttpServer();

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    /// Adds or replaces the route of `path` (or of the whole target when
    /// route.matchFullTarget is set). A full-target route wins over a path route.
    void AddRoute(const std::string& path, Route route);
    /// Shorthand: serves these bytes at `path` with ranges honoured.
    void AddBytes(const std::string& path, std::string body);
    /// Shorthand: streams the file at `path` with ranges honoured.
    void AddFile(const std::string& path, std::string file);
    /// Removes every route.
    void ClearRoutes();

    /// Paths without a route are looked up as files under `folder` and
    /// answered like `base` with the file as body. Paths with ".." are refused.
    void ServeFolder(const std::string& folder, Route base = {});

    /// Paths that have neither a route nor a file in the served folder are
    /// answered by this route (its script and hook included) instead of 404,
    /// e.g. Response::Status(500) for "every request fails".
    void SetFallback(Route route);

    /// Serves at most `limit` connections at once; on each one beyond, the
    /// first request gets `refusal` (a 503 by default, or a 429, with any
    /// "Retry-After") and the connection closes. nullopt serves every connection.
    void SetConnectionLimit(std::optional<int> limit, Response refusal = Response::Status(503));
    /// The connections refused by the limit so far.
    int RefusedConnections() const;

    /// Closes a kept-alive connection whose next request does not start
    /// within `idle`, as servers do between requests; nullopt waits for ever.
    void SetIdleTimeout(std::optional<std::chrono::milliseconds> idle);
    /// Waits until every connection has ended on the server's side (one the
    /// idle time-out closed: its client has been told); false when `guard`
    /// passed first.
    bool WaitUntilNoConnectionIsOpen(std::chrono::milliseconds guard = std::chrono::seconds(60));

    /// Logs every request line to stderr (for the command-line server).
    void SetVerbose(bool verbose);

    /// The port the server listens on.
    std::uint16_t Port() const;
    /// "http://127.0.0.1:PORT/path" ("https://" for a TLS server; a leading
    /// "/" of path is optional).
    std::string Url(const std::string& path = "/") const;

    /// A copy of every request so far, in arrival order.
    std::vector<RecordedRequest> Requests() const;
    /// The requests so far whose path is `path`.
    std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
    /// Waits until `count` requests for `path` have arrived; false when
    /// `guard` passed first.
    bool WaitForRequests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds guard = std::chrono::seconds(60));
    /// The number of requests read on connection `number` (1 the first) so far.
    size_t RequestsOn(int number) const;
    /// Forgets the recorded requests (the connection count stays).
    void ClearRequests();
    /// The number of connections accepted so far.
    int ConnectionCount() const;

    /// Closes the listening socket and every open connection, also in the
    /// middle of a body or a stall, and joins all threads. Idempotent.
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport

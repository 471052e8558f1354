#include "tests/support/TestHttpServer.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>

#include "tests/support/FolderFiles.h"
#include "tests/support/HttpRequestReader.h"
#include "tests/support/PacedSender.h"
#include "tests/support/TcpListener.h"

namespace testsupport {

namespace {

/// The answer chosen for one request, and whether byte ranges apply to it.
struct Reply {
    Response response;
    bool ranges = false;
    std::uint64_t shortestRange = 0;  // see Route::shortestRange
};

/// The part of the body a "Range" header asks for.
struct ByteRange {
    enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Reads the first range of "bytes=a-b", "bytes=a-" or "bytes=-n"; anything
// malformed gives the whole body, as a server that ignores the header would.
ByteRange ParseRange(const std::string& header, std::uint64_t total) {
    ByteRange whole;
    const std::string prefix = "bytes=";
    if (Poco::icompare(header.substr(0, prefix.size()), prefix) != 0) return whole;
    std::string firstRange = Poco::trim(header.substr(prefix.size()));
    firstRange = firstRange.substr(0, firstRange.find(','));
    const auto dash = firstRange.find('-');
    if (dash == std::string::npos) return whole;
    const std::string first = Poco::trim(firstRange.substr(0, dash));
    const std::string last = Poco::trim(firstRange.substr(dash + 1));
    std::uint64_t a = 0, b = 0;
    if (first.empty()) {
        if (!Poco::NumberParser::tryParseUnsigned64(last, b)) return whole;
        if (b == 0 || total == 0) return {ByteRange::kUnsatisfiable};
        b = std::min(b, total);
        return {ByteRange::kPart, total - b, b};
    }
    if (!Poco::NumberParser::tryParseUnsigned64(first, a)) return whole;
    if (last.empty()) {
        b = total == 0 ? 0 : total - 1;
    } else if (!Poco::NumberParser::tryParseUnsigned64(last, b) || b < a) {
        return whole;
    }
    if (a >= total) return {ByteRange::kUnsatisfiable};
    b = std::min(b, total - 1);
    return {ByteRange::kPart, a, b - a + 1};
}

bool WantsKeepAlive(const RecordedRequest& request) {
    const std::string connection = Poco::toLower(request.Header("Connection").value_or(""));
    if (request.version == "HTTP/1.0") return connection == "keep-alive";
    return connection != "close";
}

// The percent-decoded path, or empty when it holds a broken escape.
std::string DecodePath(const std::string& path) {
    std::string decoded;
    try {
        Poco::URI::decode(path, decoded);
    } catch (const Poco::Exception&) {
        return {};
    }
    return decoded;
}

bool HasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

class TestHttpServer::Impl {
public:
    Impl(std::uint16_t port, Poco::Net::Context::Ptr tls)
        : secure_(tls),
          listener_(
              port, [this](Poco::Net::StreamSocket& socket, int number) { Serve(socket, number); },
              tls) {}

    ~Impl() { listener_.Stop(); }

    void AddRoute(const std::string& path, Route route) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& routes = route.matchFullTarget ? targetRoutes_ : pathRoutes_;
        routes[path] = std::make_shared<RouteEntry>(RouteEntry{std::move(route), 0});
    }

    void ClearRoutes() {
        std::lock_guard<std::mutex> lock(mutex_);
        targetRoutes_.clear();
        pathRoutes_.clear();
    }

    void ServeFolder(const std::string& folder, Route base) {
        std::lock_guard<std::mutex> lock(mutex_);
        folder_ = folder;
        folderBase_ = std::move(base);
    }

    void SetFallback(Route route) {
        std::lock_guard<std::mutex> lock(mutex_);
        fallback_ = std::make_shared<RouteEntry>(RouteEntry{std::move(route), 0});
    }

    void SetVerbose(bool verbose) { verbose_ = verbose; }

    void SetIdleTimeout(std::optional<std::chrono::milliseconds> idle) {
        std::lock_guard<std::mutex> lock(mutex_);
        idleTimeout_ = idle;
    }

    std::vector<RecordedRequest> Requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    void ClearRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

    void SetConnectionLimit(std::optional<int> limit, Response refusal) {
        std::lock_guard<std::mutex> lock(mutex_);
        connectionLimit_ = limit;
        limitRefusal_ = std::move(refusal);
    }

    int RefusedConnections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return refusedConnections_;
    }

    bool WaitUntilNoConnectionIsOpen(std::chrono::milliseconds guard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, guard, [&] { return openConnections_ == 0; });
    }

    bool WaitForRequests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds guard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, guard, [&] {
            return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                          [&](const RecordedRequest& request) {
                                                              return request.path == path;
                                                          })) >= count;
        });
    }

    bool Secure() const { return secure_; }
    TcpListener& Listener() { return listener_; }

private:
    /// Counts a connection as open while it lives; holds the refusal when it
    /// is one too many.
    class OpenConnection {
    public:
        explicit OpenConnection(Impl& server) : server_(server) {
            std::lock_guard<std::mutex> lock(server_.mutex_);
            ++server_.openConnections_;
            if (server_.connectionLimit_ && server_.openConnections_ > *server_.connectionLimit_) {
                refusal_ = server_.limitRefusal_;
                ++server_.refusedConnections_;
            }
        }
        ~OpenConnection() {
            {
                std::lock_guard<std::mutex> lock(server_.mutex_);
                --server_.openConnections_;
            }
            server_.changed_.notify_all();
        }
        OpenConnection(const OpenConnection&) = delete;
        OpenConnection& operator=(const OpenConnection&) = delete;

        const std::optional<Response>& Refusal() const { return refusal_; }

    private:
        Impl& server_;
        std::optional<Response> refusal_;
    };

    struct RouteEntry {
        Route route;
        std::size_t nextScript;  // guarded by mutex_
    };

    void Serve(Poco::Net::StreamSocket& socket, int number) {
        const OpenConnection open(*this);
        HttpRequestReader reader(socket);
        for (bool first = true;; first = false) {
            if (!first && !reader.HasBuffered() && !NextRequestStarts(socket)) {
                CloseIdle(socket);
                return;
            }
            auto request = reader.Next();
            if (!request) return;
            request->connection = number;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(*request);
            }
            changed_.notify_all();
            if (open.Refusal()) {
                Answer(socket, *request, {*open.Refusal()});
                return;
            }
            if (!Answer(socket, *request, Choose(*request))) return;
        }
    }

    /// Tells the client at once that the idle connection is closed, before
    /// the connection counts as ended (WaitUntilNoConnectionIsOpen).
    static void CloseIdle(Poco::Net::StreamSocket& socket) {
        try {
            socket.shutdownSend();
        } catch (const Poco::Exception&) {
            // The client went first: the connection is closed all the same.
        }
    }

    /// False when the idle time-out passes before a next request begins.
    bool NextRequestStarts(Poco::Net::StreamSocket& socket) {
        std::optional<std::chrono::milliseconds> idle;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            idle = idleTimeout_;
        }
        return !idle ||
               socket.poll(Poco::Timespan(idle->count() * 1000), Poco::Net::Socket::SELECT_READ);
    }

    Reply Choose(const RecordedRequest& request) {
        std::shared_ptr<RouteEntry> entry;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto it = targetRoutes_.find(request.target); it != targetRoutes_.end())
                entry = it->second;
            else if (auto it = pathRoutes_.find(request.path); it != pathRoutes_.end())
                entry = it->second;
            else if (auto file = FileInFolder(folder_, DecodePath(request.path))) {
                Reply reply{folderBase_, folderBase_.ranges};
                reply.response.file = *file;
                return reply;
            } else if (fallback_) {
                entry = fallback_;
            } else {
                return {Response::Status(404)};
            }
        }
        // The hook runs unlocked: it may take its time or look at the log.
        if (entry->route.hook)
            if (auto response = entry->route.hook(request)) return {std::move(*response)};
        std::lock_guard<std::mutex> lock(mutex_);
        if (entry->nextScript < entry->route.script.size())
            return {entry->route.script[entry->nextScript++]};
        return {entry->route, entry->route.ranges, entry->route.shortestRange};
    }

    // Sends the reply; false when the connection must close afterwards.
    bool Answer(Poco::Net::StreamSocket& socket, const RecordedRequest& request,
                const Reply& reply) {
        const Response& response = reply.response;
        if (response.resetInstead) {
            // A close that discards the unsent data: the peer sees a reset.
            socket.setLinger(true, 0);
            return false;
        }
        if (response.hangUp) return false;
        const BodySource source = response.file.empty() ? BodySource::Bytes(response.body)
                                                        : BodySource::File(response.file);
        if (!source.Size()) return Answer(socket, request, {Response::Status(404)});
        const std::uint64_t total = *source.Size();

        int status = response.status;
        std::string contentRange = response.contentRange;
        ByteRange range{ByteRange::kWhole, 0, total};
        const auto rangeHeader = request.Header("Range");
        if (reply.ranges && status == 200 && rangeHeader &&
            (request.method == "GET" || request.method == "HEAD"))
            range = ParseRange(*rangeHeader, total);
        if (range.kind == ByteRange::kWhole) {
            range = {ByteRange::kWhole, 0, total};
        } else if (range.kind == ByteRange::kUnsatisfiable) {
            status = 416;
            contentRange = "bytes */" + std::to_string(total);
            range.length = 0;
        } else if (contentRange.empty()) {
            range.length =
                std::max(range.length, std::min(reply.shortestRange, total - range.offset));
            contentRange = "bytes " + std::to_string(range.offset) + "-" +
                           std::to_string(range.offset + range.length - 1) + "/" +
                           std::to_string(total);
        }
        if (!contentRange.empty() && status == 200) status = 206;

        const bool keepAlive =
            WantsKeepAlive(request) &&
            (response.keepOpen ||
             (!response.closeAfter && !response.omitContentLength && !response.announcedLength &&
              !response.dropAfter && !response.pause));
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           Poco::Net::HTTPResponse::getReasonForStatus(
                               static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status)) +
                           "\r\n";
        const auto add = [&head](const std::string& name, const std::string& value) {
            head += name + ": " + value + "\r\n";
        };
        if (!response.location.empty()) add("Location", response.location);
        if (!response.contentDisposition.empty())
            add("Content-Disposition", response.contentDisposition);
        if (!contentRange.empty()) add("Content-Range", contentRange);
        if (reply.ranges) add("Accept-Ranges", "bytes");
        if (response.chunked)
            add("Transfer-Encoding", "chunked");
        else if (!response.omitContentLength)
            add("Content-Length", std::to_string(response.announcedLength.value_or(range.length)));
        for (const auto& [name, value] : response.headers) add(name, value);
        add("Connection", keepAlive ? "keep-alive" : "close");
        head += "\r\n";

        if (verbose_)
            std::cerr << request.method << " " << request.target << " " << status << std::endl;
        const StopSignal& stopping = listener_.Stopping();
        if (response.headerDelay.count() != 0 && !stopping.WaitFor(response.headerDelay))
            return false;
        PacedSender sender(
            socket, stopping,
            {response.rateLimit, response.pause, response.dropAfter, response.chunked});
        head = response.preamble + head;
        if (!sender.SendRaw(head.data(), head.size())) return false;
        const bool staysOpen = keepAlive && !response.closeUnannounced;
        if (request.method == "HEAD" || HasNoBody(status)) return staysOpen;
        return source.SendRange(sender, range.offset, range.length) && sender.Finish() && staysOpen;
    }

    mutable std::mutex mutex_;  // guards everything below up to the listener
    std::map<std::string, std::shared_ptr<RouteEntry>> targetRoutes_;
    std::map<std::string, std::shared_ptr<RouteEntry>> pathRoutes_;
    std::string folder_;
    Route folderBase_;
    std::shared_ptr<RouteEntry> fallback_;
    std::vector<RecordedRequest> requests_;
    std::atomic<bool> verbose_{false};
    std::optional<int> connectionLimit_;
    Response limitRefusal_;
    int openConnections_ = 0;
    int refusedConnections_ = 0;
    std::condition_variable changed_;  // a request was recorded or a connection ended
    std::optional<std::chrono::milliseconds> idleTimeout_;
    const bool secure_;
    // Last: its threads use the members above, so it starts after them and
    // is stopped before they go.
    TcpListener listener_;
};

TestHttpServer::TestHttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>(port, nullptr)) {}

TestHttpServer::TestHttpServer(std::uint16_t port, const TlsIdentity& tls)
    : impl_(std::make_unique<Impl>(
          port, new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, tls.keyFile,
                                       tls.certificateFile, "", Poco::Net::Context::VERIFY_NONE))) {
}

void TestHttpServer::SetConnectionLimit(std::optional<int> limit, Response refusal) {
    impl_->SetConnectionLimit(limit, std::move(refusal));
}

int TestHttpServer::RefusedConnections() const { return impl_->RefusedConnections(); }

bool TestHttpServer::WaitUntilNoConnectionIsOpen(std::chrono::milliseconds guard) {
    return impl_->WaitUntilNoConnectionIsOpen(guard);
}

bool TestHttpServer::WaitForRequests(const std::string& path, std::size_t count,
                                     std::chrono::milliseconds guard) {
    return impl_->WaitForRequests(path, count, guard);
}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::AddRoute(const std::string& path, Route route) {
    impl_->AddRoute(path, std::move(route));
}

void TestHttpServer::AddBytes(const std::string& path, std::string body) {
    AddRoute(path, Route::Bytes(std::move(body)));
}

void TestHttpServer::AddFile(const std::string& path, std::string file) {
    AddRoute(path, Route::File(std::move(file)));
}

void TestHttpServer::ClearRoutes() { impl_->ClearRoutes(); }

void TestHttpServer::ServeFolder(const std::string& folder, Route base) {
    impl_->ServeFolder(folder, std::move(base));
}

void TestHttpServer::SetFallback(Route route) { impl_->SetFallback(std::move(route)); }

void TestHttpServer::SetVerbose(bool verbose) { impl_->SetVerbose(verbose); }

void TestHttpServer::SetIdleTimeout(std::optional<std::chrono::milliseconds> idle) {
    impl_->SetIdleTimeout(idle);
}

std::uint16_t TestHttpServer::Port() const { return impl_->Listener().Port(); }

std::string TestHttpServer::Url(const std::string& path) const {
    const std::string base =
        (impl_->Secure() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(Port());
    return path.empty() || path.front() != '/' ? base + "/" + path : base + path;
}

std::vector<RecordedRequest> TestHttpServer::Requests() const { return impl_->Requests(); }

std::vector<RecordedRequest> TestHttpServer::RequestsFor(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : impl_->Requests())
        if (request.path == path) matching.push_back(std::move(request));
    return matching;
}

size_t TestHttpServer::RequestsOn(int number) const {
    size_t count = 0;
    for (const RecordedRequest& request : impl_->Requests()) count += request.connection == number;
    return count;
}

void TestHttpServer::ClearRequests() { impl_->ClearRequests(); }

int TestHttpServer::ConnectionCount() const { return impl_->Listener().ConnectionCount(); }

void TestHttpServer::Stop() { impl_->Listener().Stop(); }

}  // namespace testsupport

#include "tests/support/TestFtpServer.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>

#include "tests/support/FolderFiles.h"
#include "tests/support/PacedSender.h"
#include "tests/support/TcpListener.h"

namespace testsupport {

namespace {

// A client that asked for a passive port but never connects gets "425"
// after this long instead of holding its session for ever.
constexpr long kDataConnectWaitMicros = 10L * 1000 * 1000;
constexpr std::size_t kMaxLine = 64 * 1024;

/// A served file: bytes in memory, or a file on disk when `diskPath` is set.
struct FtpFile {
    std::string bytes;
    std::string diskPath;
};

std::string WithLeadingSlash(const std::string& path) {
    return !path.empty() && path.front() == '/' ? path : "/" + path;
}

bool IsAnonymous(const std::string& user) {
    const std::string lower = Poco::toLower(user);
    return lower == "anonymous" || lower == "ftp";
}

}  // namespace

class TestFtpServer::Impl {
public:
    explicit Impl(std::uint16_t port)
        : listener_(port, [this](Poco::Net::StreamSocket& socket, int) {
              const OpenSession open(*this);
              Session(*this, socket, open.Refusal()).Run();
          }) {}

    ~Impl() { listener_.Stop(); }

    TcpListener& Listener() { return listener_; }

    mutable std::mutex mutex_;  // guards the members up to the listener
    std::map<std::string, std::shared_ptr<const FtpFile>> files_;
    std::string folder_;
    bool allowAnonymous_ = true;
    std::map<std::string, std::string> users_;
    bool refuseLogin_ = false;
    std::optional<std::string> sizeReply_;
    std::optional<std::string> modifiedTime_;
    std::optional<std::string> restReply_;
    std::optional<int> restAcceptsLeft_;  // REST commands answered as usual before the refusal
    std::string restRefusal_;
    std::chrono::milliseconds greetingDelay_{0};
    std::optional<std::uint64_t> endlessGreeting_;
    std::chrono::milliseconds endlessGreetingInterval_{0};
    std::optional<std::string> passiveHost_;
    std::optional<std::uint64_t> dropAfter_;
    int dropsLeft_ = -1;  // -1: every data connection
    std::uint64_t rateLimit_ = 0;
    RetrieveHook retrieveHook_;
    std::vector<std::string> commands_;
    std::optional<int> connectionLimit_;
    std::string limitReply_;
    int openSessions_ = 0;
    int refusedSessions_ = 0;
    std::atomic<bool> verbose_{false};

private:
    /// Counts a control connection as open for its lifetime and decides
    /// whether it is one too many.
    class OpenSession {
    public:
        explicit OpenSession(Impl& server) : server_(server) {
            std::lock_guard<std::mutex> lock(server_.mutex_);
            ++server_.openSessions_;
            if (server_.connectionLimit_ && server_.openSessions_ > *server_.connectionLimit_) {
                refusal_ = server_.limitReply_;
                ++server_.refusedSessions_;
            }
        }
        ~OpenSession() {
            std::lock_guard<std::mutex> lock(server_.mutex_);
            --server_.openSessions_;
        }
        OpenSession(const OpenSession&) = delete;
        OpenSession& operator=(const OpenSession&) = delete;

        /// The reply that refuses this connection; nullopt when it is served.
        const std::optional<std::string>& Refusal() const { return refusal_; }

    private:
        Impl& server_;
        std::optional<std::string> refusal_;
    };

    /// One control connection: reads command lines and answers them.
    class Session {
    public:
        Session(Impl& server, Poco::Net::StreamSocket& socket, std::optional<std::string> refusal)
            : server_(server),
              socket_(socket),
              control_(socket, server.listener_.Stopping(), {}),
              refusal_(std::move(refusal)) {}

        void Run() {
            // A "421" refusal replaces the greeting; any other one answers PASS.
            if (refusal_ && refusal_->rfind("421", 0) == 0) {
                Reply(*refusal_);
                return;
            }
            if (!Greet()) return;
            std::string line;
            while (ReadLine(line)) {
                Record(line);
                const auto space = line.find(' ');
                const std::string verb = Poco::toUpper(line.substr(0, space));
                const std::string arg =
                    space == std::string::npos ? "" : Poco::trim(line.substr(space + 1));
                if (verb == "QUIT") {
                    Reply("221 Goodbye.");
                    return;
                }
                if (!Answer(verb, arg)) return;
            }
        }

    private:
        /// A passive data port, tracked so Stop() ends a pending accept.
        struct PassivePort {
            explicit PassivePort(TcpListener& listener)
                : socket(Poco::Net::SocketAddress("127.0.0.1", 0)), tracked(listener, socket) {}
            Poco::Net::ServerSocket socket;
            TcpListener::Tracked tracked;
        };

        bool Greet() {
            std::chrono::milliseconds delay;
            std::optional<std::uint64_t> endless;
            std::chrono::milliseconds interval;
            {
                std::lock_guard<std::mutex> lock(server_.mutex_);
                delay = server_.greetingDelay_;
                endless = server_.endlessGreeting_;
                interval = server_.endlessGreetingInterval_;
            }
            if (delay.count() > 0 && !server_.listener_.Stopping().WaitFor(delay)) return false;
            if (!endless) return Reply("220 TestFtpServer ready.");
            const std::string line = "220-Welcome to a greeting that goes on and on.";
            for (std::uint64_t sent = 0; sent < *endless; sent += line.size() + 2) {
                if (!Reply(line)) return false;
                if (interval.count() > 0 && !server_.listener_.Stopping().WaitFor(interval))
                    return false;
            }
            // Silent until the client hangs up (or the server stops).
            char byte;
            while (socket_.receiveBytes(&byte, 1) > 0) {
            }
            return false;
        }

        bool Answer(const std::string& verb, const std::string& arg) {
            if (verb == "USER") {
                user_ = arg;
                loggedIn_ = false;
                return Reply("331 Please specify the password.");
            }
            if (verb == "PASS") return Login(arg);
            if (verb == "SYST") return Reply("215 UNIX Type: L8");
            if (verb == "FEAT")
                return Reply("211-Features:\r\n EPSV\r\n PASV\r\n REST STREAM\r\n SIZE\r\n211 End");
            if (verb == "NOOP") return Reply("200 NOOP ok.");
            if (verb == "OPTS") return Reply("200 Always in UTF8 mode.");
            if (!loggedIn_) return Reply("530 Please login with USER and PASS.");
            if (verb == "TYPE") return Reply("200 Switching to Binary mode.");
            if (verb == "PWD") return Reply("257 \"" + cwd_ + "\" is the current directory");
            if (verb == "CWD") {
                cwd_ = Resolve(arg);
                return Reply("250 Directory successfully changed.");
            }
            if (verb == "CDUP") {
                const auto slash = cwd_.find_last_of('/');
                cwd_ = slash == 0 || slash == std::string::npos ? "/" : cwd_.substr(0, slash);
                return Reply("250 Directory successfully changed.");
            }
            if (verb == "SIZE") return Size(arg);
            if (verb == "MDTM") return ModifiedTime(arg);
            if (verb == "REST") return Rest(arg);
            if (verb == "PASV" || verb == "EPSV") return Passive(verb);
            if (verb == "RETR") return Retrieve(arg);
            return Reply("502 Command not implemented.");
        }

        bool Login(const std::string& password) {
            if (user_.empty()) return Reply("503 Login with USER first.");
            if (refusal_) {
                Reply(*refusal_);
                return false;
            }
            {
                std::lock_guard<std::mutex> lock(server_.mutex_);
                const auto user = server_.users_.find(user_);
                loggedIn_ = !server_.refuseLogin_ &&
                            ((server_.allowAnonymous_ && IsAnonymous(user_)) ||
                             (user != server_.users_.end() && user->second == password));
            }
            return Reply(loggedIn_ ? "230 Login successful." : "530 Login incorrect.");
        }

        bool Size(const std::string& arg) {
            if (auto reply = Setting(server_.sizeReply_)) return Reply(*reply);
            const auto file = Lookup(arg);
            if (!file || !file->Size()) return Reply("550 Could not get file size.");
            return Reply("213 " + std::to_string(*file->Size()));
        }

        bool ModifiedTime(const std::string& arg) {
            const auto time = Setting(server_.modifiedTime_);
            if (!time) return Reply("502 Command not implemented.");
            if (!Lookup(arg)) return Reply("550 Could not get file modification time.");
            return Reply("213 " + *time);
        }

        bool Rest(const std::string& arg) {
            std::uint64_t offset = 0;
            const bool valid = Poco::NumberParser::tryParseUnsigned64(arg, offset);
            if (auto refusal = RestRefusal()) {
                restOffset_ = 0;
                return Reply(*refusal);
            }
            if (auto reply = Setting(server_.restReply_)) {
                restOffset_ = valid && reply->rfind("350", 0) == 0 ? offset : 0;
                return Reply(*reply);
            }
            if (!valid) return Reply("501 Invalid REST argument.");
            restOffset_ = offset;
            return Reply("350 Restart position accepted (" + arg + ").");
        }

        // The refusal once the accepted REST commands are used up.
        std::optional<std::string> RestRefusal() {
            std::lock_guard<std::mutex> lock(server_.mutex_);
            if (!server_.restAcceptsLeft_) return std::nullopt;
            if (*server_.restAcceptsLeft_ > 0) {
                --*server_.restAcceptsLeft_;
                return std::nullopt;
            }
            return server_.restRefusal_;
        }

        bool Passive(const std::string& verb) {
            const auto host = Setting(server_.passiveHost_);
            // EPSV names no host: refusing it makes the client read PASV's.
            if (verb == "EPSV" && host) return Reply("500 EPSV not understood.");
            passive_.reset();
            passive_ = std::make_unique<PassivePort>(server_.listener_);
            const unsigned port = passive_->socket.address().port();
            if (verb == "EPSV")
                return Reply("229 Entering Extended Passive Mode (|||" + std::to_string(port) +
                             "|)");
            return Reply("227 Entering Passive Mode (" + host.value_or("127,0,0,1") + "," +
                         std::to_string(port / 256) + "," + std::to_string(port % 256) + ").");
        }

        bool Retrieve(const std::string& arg) {
            const std::uint64_t restOffset = std::exchange(restOffset_, 0);
            const auto passive = std::move(passive_);  // one transfer per passive port
            if (!passive) return Reply("425 Use PASV or EPSV first.");
            const auto file = Lookup(arg);
            if (!file || !file->Size()) return Reply("550 Failed to open file.");
            const std::uint64_t size = *file->Size();
            RetrieveHook hook;
            {
                std::lock_guard<std::mutex> lock(server_.mutex_);
                hook = server_.retrieveHook_;
            }
            const std::optional<RetrieveFault> fault =
                hook ? hook(std::min(restOffset, size), size) : std::nullopt;
            if (fault && fault->refusal) return Reply(*fault->refusal);
            if (!Reply("150 Opening BINARY mode data connection for " + arg + " (" +
                       std::to_string(size) + " bytes)."))
                return false;
            if (!passive->socket.poll(Poco::Timespan(kDataConnectWaitMicros),
                                      Poco::Net::Socket::SELECT_READ))
                return Reply("425 Can't open data connection.");
            bool complete;
            {
                Poco::Net::StreamSocket data = passive->socket.acceptConnection();
                TcpListener::Tracked tracked(server_.listener_, data);
                Pacing pacing;
                {
                    std::lock_guard<std::mutex> lock(server_.mutex_);
                    pacing.rateLimit = server_.rateLimit_;
                    if (server_.dropsLeft_ != 0) pacing.dropAfter = server_.dropAfter_;
                    if (server_.dropsLeft_ > 0) --server_.dropsLeft_;
                }
                if (fault) {
                    pacing.pause = fault->pause;
                    if (fault->rateLimit) pacing.rateLimit = *fault->rateLimit;
                    if (fault->dropAfter) pacing.dropAfter = fault->dropAfter;
                }
                PacedSender sender(data, server_.listener_.Stopping(), pacing);
                const std::uint64_t offset = std::min(restOffset, size);
                complete = file->SendRange(sender, offset, size - offset);
            }  // closing the data connection marks the end of the file
            if (fault && fault->silentEnd) return true;
            if (fault && fault->endReply)
                return !fault->endReply->empty() && Reply(*fault->endReply);
            return Reply(complete ? "226 Transfer complete."
                                  : "426 Connection closed; transfer aborted.");
        }

        std::optional<BodySource> Lookup(const std::string& arg) {
            const std::string path = Resolve(arg);
            std::lock_guard<std::mutex> lock(server_.mutex_);
            if (const auto it = server_.files_.find(path); it != server_.files_.end()) {
                file_ = it->second;  // keeps the bytes alive while they are sent
                return file_->diskPath.empty() ? BodySource::Bytes(file_->bytes)
                                               : BodySource::File(file_->diskPath);
            }
            if (const auto disk = FileInFolder(server_.folder_, path))
                return BodySource::File(*disk);
            return std::nullopt;
        }

        std::optional<std::string> Setting(const std::optional<std::string>& value) const {
            std::lock_guard<std::mutex> lock(server_.mutex_);
            return value;
        }

        std::string Resolve(const std::string& arg) const {
            if (!arg.empty() && arg.front() == '/') return arg;
            return cwd_ == "/" ? "/" + arg : cwd_ + "/" + arg;
        }

        bool ReadLine(std::string& line) {
            std::size_t end;
            while ((end = buffer_.find('\n')) == std::string::npos) {
                if (buffer_.size() > kMaxLine) return false;
                char chunk[4096];
                const int n = socket_.receiveBytes(chunk, sizeof(chunk));
                if (n <= 0) return false;
                buffer_.append(chunk, static_cast<std::size_t>(n));
            }
            line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }

        void Record(const std::string& line) {
            if (server_.verbose_) {
                const bool secret = Poco::toUpper(line.substr(0, 5)) == "PASS ";
                std::cerr << "FTP " << (secret ? "PASS ***" : line) << std::endl;
            }
            std::lock_guard<std::mutex> lock(server_.mutex_);
            server_.commands_.push_back(line);
        }

        bool Reply(const std::string& text) {
            const std::string line = text + "\r\n";
            return control_.SendRaw(line.data(), line.size());
        }

        Impl& server_;
        Poco::Net::StreamSocket& socket_;
        PacedSender control_;
        std::string buffer_;
        std::string user_;
        bool loggedIn_ = false;
        std::string cwd_ = "/";
        std::uint64_t restOffset_ = 0;
        std::unique_ptr<PassivePort> passive_;
        std::shared_ptr<const FtpFile> file_;
        const std::optional<std::string> refusal_;
    };

    // Last: its threads use the members above.
    TcpListener listener_;
};

TestFtpServer::TestFtpServer(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

TestFtpServer::~TestFtpServer() { Stop(); }

void TestFtpServer::AddFile(const std::string& path, std::string bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->files_[WithLeadingSlash(path)] =
        std::make_shared<const FtpFile>(FtpFile{std::move(bytes), {}});
}

void TestFtpServer::AddDiskFile(const std::string& path, std::string file) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->files_[WithLeadingSlash(path)] =
        std::make_shared<const FtpFile>(FtpFile{{}, std::move(file)});
}

void TestFtpServer::ServeFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->folder_ = folder;
}

void TestFtpServer::AllowAnonymous(bool allow) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->allowAnonymous_ = allow;
}

void TestFtpServer::AddUser(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->users_[user] = password;
}

void TestFtpServer::RefuseLogin(bool refuse) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->refuseLogin_ = refuse;
}

void TestFtpServer::SetSizeReply(std::optional<std::string> reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->sizeReply_ = std::move(reply);
}

void TestFtpServer::SetModifiedTime(std::optional<std::string> time) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->modifiedTime_ = std::move(time);
}

void TestFtpServer::SetRestReply(std::optional<std::string> reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->restReply_ = std::move(reply);
}

void TestFtpServer::SetRestRefusedAfter(std::optional<int> accepted, std::string refusal) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->restAcceptsLeft_ = accepted;
    impl_->restRefusal_ = std::move(refusal);
}

void TestFtpServer::SetGreetingDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->greetingDelay_ = delay;
}

void TestFtpServer::SetEndlessGreeting(std::optional<std::uint64_t> bytes,
                                       std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->endlessGreeting_ = bytes;
    impl_->endlessGreetingInterval_ = interval;
}

void TestFtpServer::SetPassiveHost(std::optional<std::string> host) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->passiveHost_ = std::move(host);
}

void TestFtpServer::SetDropAfter(std::optional<std::uint64_t> bytes, int connections) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->dropAfter_ = bytes;
    impl_->dropsLeft_ = connections;
}

void TestFtpServer::SetRateLimit(std::uint64_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->rateLimit_ = bytesPerSecond;
}

void TestFtpServer::SetRetrieveHook(RetrieveHook hook) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->retrieveHook_ = std::move(hook);
}

void TestFtpServer::SetConnectionLimit(std::optional<int> limit, std::string refusal) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->connectionLimit_ = limit;
    impl_->limitReply_ = std::move(refusal);
}

int TestFtpServer::RefusedConnections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->refusedSessions_;
}

void TestFtpServer::SetVerbose(bool verbose) { impl_->verbose_ = verbose; }

std::uint16_t TestFtpServer::Port() const { return impl_->Listener().Port(); }

std::string TestFtpServer::Url(const std::string& path, const std::string& user,
                               const std::string& password) const {
    std::string userInfo;
    if (!user.empty()) userInfo = user + (password.empty() ? "" : ":" + password) + "@";
    return "ftp://" + userInfo + "127.0.0.1:" + std::to_string(Port()) + WithLeadingSlash(path);
}

std::vector<std::string> TestFtpServer::Commands() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->commands_;
}

void TestFtpServer::ClearCommands() {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->commands_.clear();
}

int TestFtpServer::ConnectionCount() const { return impl_->Listener().ConnectionCount(); }

void TestFtpServer::Stop() { impl_->Listener().Stop(); }

}  // namespace testsupport

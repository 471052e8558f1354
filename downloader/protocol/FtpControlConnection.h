// The control connection of an FTP session, the one FTP conversation the
// probe and the workers share: connect and greeting, login, commands and
// their replies, restarted retrievals over passive data connections. Every
// wait is bounded by the session's time-out and every reply by a size, so a
// silent or endless server ends the session with an exception.
#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace downloader {

/// Thrown when the server does not accept a restart offset: its reply is the
/// message, its reply code the code.
POCO_DECLARE_EXCEPTION(, CRestartRefused, Poco::Net::FTPException)

/// One reply: its code and its lines joined with line feeds.
struct CFtpReply {
    int status = 0;
    std::string text;
};

/// Lets another thread break a blocked call: `watch` is told about each data
/// socket before it connects, `forget` before that socket is closed. Either
/// may be empty.
struct CFtpSocketWatch {
    std::function<void(const Poco::Net::Socket&)> watch;
    std::function<void()> forget;
};

class CFtpControlConnection {
public:
    /// The most bytes a reply may hold, all its lines together.
    static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

    /// Connects `socket` (unconnected; the caller may watch it first) to
    /// `server` and reads the greeting, waiting at most `timeout` for each.
    /// Throws Poco::Net::FTPException (the reply code as its code) for a
    /// greeting that is not a positive completion, Poco::TimeoutException
    /// when the server stays silent, Poco::Net::NetException otherwise.
    CFtpControlConnection(const Poco::Net::StreamSocket& socket,
                          const Poco::Net::SocketAddress& server, Poco::Timespan timeout);
    /// Closes the connection without a word (see Quit).
    ~CFtpControlConnection();

    CFtpControlConnection(const CFtpControlConnection&) = delete;
    CFtpControlConnection& operator=(const CFtpControlConnection&) = delete;

    /// "USER", "PASS" when the server asks for it, then "TYPE I". Throws
    /// Poco::Net::FTPException with the refusing reply's code and text.
    void Login(const std::string& user, const std::string& password);
    /// Sends "verb arg" ("verb" alone for an empty arg) and reads the reply.
    /// Throws Poco::SyntaxException, before sending anything, when the
    /// argument holds a control character.
    CFtpReply Command(const std::string& verb, const std::string& arg = {});
    /// Reads one reply, all lines of a multi-line one, which must arrive
    /// within the time-out. Throws Poco::TimeoutException,
    /// Poco::Net::ConnectionResetException at the end
    /// of the stream, Poco::Net::FTPException for a reply that is malformed
    /// or longer than kMaxReplyBytes.
    CFtpReply ReadReply();

    /// Opens a passive data connection ("EPSV", else "PASV"), then sends
    /// "REST offset" when given and "RETR path": REST comes right before
    /// RETR, where every server honours it. Returns the connected data
    /// socket. Throws CRestartRefused for a refused non-zero offset (the
    /// server would send the file from its start), Poco::Net::FTPException
    /// when RETR is refused.
    Poco::Net::StreamSocket Retrieve(const std::string& path, std::optional<int64_t> offset,
                                     const CFtpSocketWatch& watch);

    /// Sends "QUIT", reads one reply and closes the connection; errors are
    /// ignored (the server may be gone already).
    void Quit() noexcept;

    /// The time-out of every wait of this session.
    Poco::Timespan GetTimeout() const { return timeout_; }

private:
    /// The port of the server's passive reply. Only the port is taken: the
    /// data connection goes to the server of the control connection, never
    /// to a host the reply names, which would let a hostile server aim the
    /// client at any address.
    Poco::UInt16 PassivePort();
    void SendLine(const std::string& line);
    /// One line without its line end; takes its bytes (line end included)
    /// from `budget` and throws when they are more, or when `deadline` passes.
    std::string ReadLine(std::size_t& budget, const Poco::Timestamp& deadline);

    Poco::Net::StreamSocket socket_;
    Poco::Timespan timeout_;
    std::string buffer_;  // received bytes not yet taken as lines
};

/// Throws Poco::SyntaxException naming `what` when `text` holds a control
/// character (CR, LF, NUL, any other C0 or DEL), which would end the command
/// line early and start one of the text's choosing.
void RequireNoControlCharacters(const std::string& text, const std::string& what);

/// The exception's own message, or its kind ("Timeout") when it has none:
/// the text that error messages quote.
std::string MessageOf(const Poco::Exception& error);

}  // namespace downloader

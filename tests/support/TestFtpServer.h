// A scriptable FTP server on 127.0.0.1 (control plus passive data
// connections) for tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/HttpRoute.h"

namespace testsupport {

/// How one RETR goes wrong: refused with a reply line, its data cut or
/// stalled after some bytes (counted from the restart offset), and what the
/// server says once the data connection has closed.
struct RetrieveFault {
    std::optional<std::string> refusal;  ///< sent in place of "150"; nothing is transferred
    std::optional<Pause> pause;
    std::optional<std::uint64_t> dropAfter;
    /// Bytes per second of this transfer in place of the server's rate.
    std::optional<std::uint64_t> rateLimit;
    /// Sent in place of the true "226" or "426" after the data connection
    /// closed; an empty line sends nothing and closes the control connection.
    std::optional<std::string> endReply;
    /// Sends nothing after the data connection closed and leaves the control
    /// connection open (the next command is answered as usual).
    bool silentEnd = false;
};

/// Decides one RETR from its restart offset and the file's size; nullopt
/// sends it as the server's settings say. Runs on the control connection's thread.
using RetrieveHook =
    std::function<std::optional<RetrieveFault>(std::uint64_t offset, std::uint64_t size)>;

/// Serves files over FTP with passive data connections (PASV and EPSV),
/// binary RETR with REST, and records every command line. Understands USER,
/// PASS, SIZE, MDTM (when given a time), REST, TYPE, PASV, EPSV, RETR, QUIT
/// and answers SYST, FEAT, PWD,
/// CWD, CDUP, NOOP and OPTS harmlessly; anything else gets "502". Thread-safe.
class TestFtpServer {
public:
    /// Starts listening at once; port 0 picks an ephemeral port.
    /// Throws Poco::Net::NetException when the port cannot be bound.
    explicit TestFtpServer(std::uint16_t port = 0);
    /// Stops the server (see Stop).
    ~TestFtpServer();

    TestFtpServer(const TestFtpServer&) = delete;
    TestFtpServer& operator=(const TestFtpServer&) = delete;

    /// Serves these bytes as the file `path` ("/dir/f.bin"; a missing leading
    /// "/" is added).
    void AddFile(const std::string& path, std::string bytes);
    /// Serves the file on disk `file` as `path`, streamed.
    void AddDiskFile(const std::string& path, std::string file);
    /// Paths without an added file are looked up under `folder`; ".." is refused.
    void ServeFolder(const std::string& folder);

    /// Accepts "anonymous" (and "ftp") with any password; on by default.
    void AllowAnonymous(bool allow);
    /// Accepts this user with exactly this password.
    void AddUser(const std::string& user, const std::string& password);
    /// Answers every PASS with "530 Login incorrect.".
    void RefuseLogin(bool refuse);

    /// Sends this line verbatim as the reply to every SIZE ("550 No such
    /// file", "213 15504", "213 "); nullopt restores the true size.
    void SetSizeReply(std::optional<std::string> reply);
    /// Answers MDTM for every served file with this time ("20261218070000");
    /// nullopt (the default) answers MDTM with "502", as a server without it.
    void SetModifiedTime(std::optional<std::string> time);
    /// Sends this line verbatim as the reply to every REST ("502 Not
    /// implemented"); the offset is kept only when the line starts with "350".
    void SetRestReply(std::optional<std::string> reply);
    /// Answers the first `accepted` REST commands (counted over all
    /// connections from now on) as usual and every later one with `refusal`,
    /// which keeps no offset; nullopt answers every REST as usual.
    void SetRestRefusedAfter(std::optional<int> accepted,
                             std::string refusal = "502 REST not implemented.");
    /// Waits this long after accepting a control connection before the
    /// greeting (ended early by Stop).
    void SetGreetingDelay(std::chrono::milliseconds delay);
    /// Sends a multi-line greeting ("220-...") of about `bytes` bytes whose
    /// last line never comes, a line every `interval`, then stays silent
    /// until the client goes away; nullopt restores the one-line greeting.
    void SetEndlessGreeting(std::optional<std::uint64_t> bytes,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(0));
    /// Names this host ("127,0,0,2") in every PASV reply, while the data
    /// port still listens on 127.0.0.1, and refuses EPSV; nullopt restores both.
    void SetPassiveHost(std::optional<std::string> host);
    /// Closes each data connection after this many bytes (and replies 426);
    /// with `connections` >= 0 only that many of the following ones.
    void SetDropAfter(std::optional<std::uint64_t> bytes, int connections = -1);
    /// Bytes per second on each data connection; 0 is unlimited.
    void SetRateLimit(std::uint64_t bytesPerSecond);
    /// Lets `hook` fault single transfers; an empty hook faults none.
    void SetRetrieveHook(RetrieveHook hook);

    /// Serves at most `limit` control connections at once; each one beyond
    /// gets `refusal`: a "421 ..." line in place of the greeting, any other
    /// line ("530 Too many connections") as the reply to PASS, and is then
    /// closed. nullopt serves every connection.
    void SetConnectionLimit(std::optional<int> limit,
                            std::string refusal = "421 Too many connections from this address.");
    /// The connections refused by the limit so far.
    int RefusedConnections() const;

    /// Logs every command line to stderr (for the command-line server).
    void SetVerbose(bool verbose);

    /// The control port.
    std::uint16_t Port() const;
    /// "ftp://user:password@127.0.0.1:PORT/path"; without user-info when
    /// `user` is empty, without ":password" when `password` is empty.
    std::string Url(const std::string& path, const std::string& user = {},
                    const std::string& password = {}) const;

    /// Every command line received so far, as sent without the line end
    /// ("USER anonymous", "REST 1000", "RETR /dir/f.bin").
    std::vector<std::string> Commands() const;
    /// Forgets the recorded commands.
    void ClearCommands();
    /// The number of control connections accepted so far.
    int ConnectionCount() const;

    /// Closes every socket, also during a transfer, and joins all threads.
    /// Idempotent.
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport

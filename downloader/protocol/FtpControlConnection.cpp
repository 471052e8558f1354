#include "downloader/protocol/FtpControlConnection.h"

#include <Poco/Timestamp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>

namespace downloader {

POCO_IMPLEMENT_EXCEPTION(CRestartRefused, Poco::Net::FTPException, "Restart refused")

namespace {

constexpr int kRestartAccepted = 350;
constexpr int kExtendedPassive = 229;
constexpr int kPassive = 227;

bool IsPositiveCompletion(int status) { return status / 100 == 2; }
bool IsPositivePreliminary(int status) { return status / 100 == 1; }
bool IsPositiveIntermediate(int status) { return status / 100 == 3; }

std::string Milliseconds(Poco::Timespan timeout) {
    return std::to_string(timeout.totalMilliseconds()) + " ms";
}

// Reads the next decimal number of `text` from `at`; nullopt when there is none.
std::optional<unsigned> NumberAt(std::string_view text, std::size_t& at) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// "229 Entering Extended Passive Mode (|||6446|)": the port between the
// delimiters the reply itself chooses.
std::optional<Poco::UInt16> ExtendedPassivePort(std::string_view text) {
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || open + 4 >= text.size()) return std::nullopt;
    const char delimiter = text[open + 1];
    if (text[open + 2] != delimiter || text[open + 3] != delimiter) return std::nullopt;
    std::size_t at = open + 4;
    const std::optional<unsigned> port = NumberAt(text, at);
    if (!port || *port == 0 || *port > 65535 || at >= text.size() || text[at] != delimiter)
        return std::nullopt;
    return static_cast<Poco::UInt16>(*port);
}

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", with or without the
// parentheses: the last two of the six numbers make the port.
std::optional<Poco::UInt16> PassivePortOf(std::string_view text) {
    std::size_t at = text.find_first_of("0123456789", 4);
    if (at == std::string_view::npos) return std::nullopt;
    std::array<unsigned, 6> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != ',') return std::nullopt;
            ++at;
        }
        const std::optional<unsigned> number = NumberAt(text, at);
        if (!number || *number > 255) return std::nullopt;
        numbers[i] = *number;
    }
    const unsigned port = numbers[4] * 256 + numbers[5];
    if (port == 0) return std::nullopt;
    return static_cast<Poco::UInt16>(port);
}

// Tells the watch to forget the data socket unless the retrieval succeeded.
class ForgetUnlessKept {
public:
    explicit ForgetUnlessKept(const CFtpSocketWatch& watch) : watch_(watch) {}
    ~ForgetUnlessKept() {
        if (!kept_ && watch_.forget) watch_.forget();
    }
    ForgetUnlessKept(const ForgetUnlessKept&) = delete;
    ForgetUnlessKept& operator=(const ForgetUnlessKept&) = delete;
    void Keep() { kept_ = true; }

private:
    const CFtpSocketWatch& watch_;
    bool kept_ = false;
};

}  // namespace

CFtpControlConnection::CFtpControlConnection(const Poco::Net::StreamSocket& socket,
                                             const Poco::Net::SocketAddress& server,
                                             Poco::Timespan timeout)
    : socket_(socket), timeout_(timeout) {
    try {
        socket_.connect(server, timeout_);
    } catch (const Poco::TimeoutException&) {
        throw Poco::TimeoutException("No connection to the FTP server " + server.toString() +
                                     " within " + Milliseconds(timeout_));
    }
    socket_.setSendTimeout(timeout_);
    const CFtpReply greeting = ReadReply();
    if (!IsPositiveCompletion(greeting.status)) {
        throw Poco::Net::FTPException("Cannot receive status message", greeting.text,
                                      greeting.status);
    }
}

CFtpControlConnection::~CFtpControlConnection() {
    try {
        socket_.close();
    } catch (const Poco::Exception&) {
        // Closing a connection that failed cannot fail any further.
    }
}

void CFtpControlConnection::Login(const std::string& user, const std::string& password) {
    CFtpReply reply = Command("USER", user);
    if (IsPositiveIntermediate(reply.status)) reply = Command("PASS", password);
    if (!IsPositiveCompletion(reply.status)) {
        throw Poco::Net::FTPException("Login denied", reply.text, reply.status);
    }
    reply = Command("TYPE", "I");
    if (!IsPositiveCompletion(reply.status)) {
        throw Poco::Net::FTPException("Binary mode refused", reply.text, reply.status);
    }
}

CFtpReply CFtpControlConnection::Command(const std::string& verb, const std::string& arg) {
    RequireNoControlCharacters(arg, "the argument of " + verb);
    SendLine(arg.empty() ? verb : verb + " " + arg);
    return ReadReply();
}

CFtpReply CFtpControlConnection::ReadReply() {
    // A reply must come whole within the time-out, so one that trickles in
    // line by line cannot hold the session either.
    const Poco::Timestamp deadline = Poco::Timestamp() + timeout_.totalMicroseconds();
    std::size_t budget = kMaxReplyBytes;
    CFtpReply reply;
    reply.text = ReadLine(budget, deadline);
    const std::string& first = reply.text;
    const bool coded =
        first.size() >= 3 &&
        std::all_of(first.begin(), first.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
    if (!coded) throw Poco::Net::FTPException("Malformed reply from the FTP server", first);
    reply.status = std::stoi(first.substr(0, 3));
    if (first.size() > 3 && first[3] == '-') {
        // A multi-line reply ends at the line that starts with its code and a blank.
        const std::string last = first.substr(0, 3) + " ";
        for (;;) {
            const std::string line = ReadLine(budget, deadline);
            reply.text += '\n';
            reply.text += line;
            if (line.compare(0, last.size(), last) == 0) break;
        }
    }
    return reply;
}

Poco::Net::StreamSocket CFtpControlConnection::Retrieve(const std::string& path,
                                                        std::optional<int64_t> offset,
                                                        const CFtpSocketWatch& watch) {
    RequireNoControlCharacters(path, "the path");
    const Poco::Net::SocketAddress server(socket_.peerAddress().host(), PassivePort());
    Poco::Net::StreamSocket data(server.family());
    ForgetUnlessKept forget(watch);
    if (watch.watch) watch.watch(data);  // before the connect, so a stop can break it
    try {
        data.connect(server, timeout_);
    } catch (const Poco::TimeoutException&) {
        throw Poco::TimeoutException("No data connection to the FTP server " + server.toString() +
                                     " within " + Milliseconds(timeout_));
    }
    data.setReceiveTimeout(timeout_);

    if (offset) {
        const CFtpReply reply = Command("REST", std::to_string(*offset));
        if (reply.status != kRestartAccepted && *offset != 0) {
            throw CRestartRefused(reply.text, reply.status);
        }
    }
    const CFtpReply reply = Command("RETR", path);
    if (!IsPositivePreliminary(reply.status)) {
        throw Poco::Net::FTPException("RETR command failed", reply.text, reply.status);
    }
    forget.Keep();
    return data;
}

void CFtpControlConnection::Quit() noexcept {
    try {
        SendLine("QUIT");
        ReadReply();
    } catch (const Poco::Exception&) {
        // The server may already have dropped the connection.
    } catch (const std::exception&) {
    }
    try {
        socket_.close();
    } catch (const Poco::Exception&) {
    }
}

Poco::UInt16 CFtpControlConnection::PassivePort() {
    const CFtpReply extended = Command("EPSV");
    if (extended.status == kExtendedPassive) {
        if (const auto port = ExtendedPassivePort(extended.text)) return *port;
        throw Poco::Net::FTPException("Malformed EPSV reply", extended.text, extended.status);
    }
    const CFtpReply passive = Command("PASV");
    if (passive.status != kPassive) {
        throw Poco::Net::FTPException("Passive mode refused", passive.text, passive.status);
    }
    if (const auto port = PassivePortOf(passive.text)) return *port;
    throw Poco::Net::FTPException("Malformed PASV reply", passive.text, passive.status);
}

void CFtpControlConnection::SendLine(const std::string& line) {
    const std::string wire = line + "\r\n";
    socket_.sendBytes(wire.data(), static_cast<int>(wire.size()));
}

std::string CFtpControlConnection::ReadLine(std::size_t& budget, const Poco::Timestamp& deadline) {
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos && end < budget) {
            // Every line costs its line end too, so endless empty lines run out as well.
            budget -= end + 1;
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (buffer_.size() >= budget) {
            throw Poco::Net::FTPException("FTP reply longer than " +
                                          std::to_string(kMaxReplyBytes) + " bytes");
        }
        char chunk[4096];
        int received = 0;
        try {
            const Poco::Timestamp::TimeDiff left = deadline - Poco::Timestamp();
            if (left <= 0) throw Poco::TimeoutException();
            socket_.setReceiveTimeout(Poco::Timespan(left));
            received = socket_.receiveBytes(chunk, sizeof chunk);
        } catch (const Poco::TimeoutException&) {
            throw Poco::TimeoutException("No reply from the FTP server within " +
                                         Milliseconds(timeout_));
        }
        if (received <= 0) {
            throw Poco::Net::ConnectionResetException("The server closed the control connection");
        }
        buffer_.append(chunk, static_cast<std::size_t>(received));
    }
}

void RequireNoControlCharacters(const std::string& text, const std::string& what) {
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (control) throw Poco::SyntaxException("Control character in " + what);
}

std::string MessageOf(const Poco::Exception& error) {
    return error.message().empty() ? error.name() : error.message();
}

}  // namespace downloader

// The bytes of one retrieval as an input stream. An FTP data connection
// says nothing of its length: it ends the file by closing, and only the
// server's reply on the control connection tells that close from a cut.
#pragma once

#include <Poco/Net/StreamSocket.h>

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <streambuf>

#include "downloader/protocol/FtpControlConnection.h"

namespace downloader {

/// Reads the data connection of a retrieval whose "RETR" the control
/// connection has sent. The stream reaches its end (eof) when the server
/// closes the data connection; the end is whole only when the server then
/// confirms the transfer (226 or 250). When the remaining length of the file
/// is known, the last of its bytes are handed out only once the connection
/// has ended there and the server confirmed it: a file that goes on, or an
/// end the server does not confirm, makes the stream fail short of them.
/// A time-out or a reset fails the stream too (never throws from a read).
class CFtpDataStream : public std::istream {
public:
    /// Takes the connected `data` socket of `control`'s retrieval; `length`
    /// is the number of bytes from the retrieval's offset to the file's end,
    /// when known. `watch.forget` is called before the data socket closes.
    CFtpDataStream(CFtpControlConnection& control, const Poco::Net::StreamSocket& data,
                   std::optional<int64_t> length, CFtpSocketWatch watch);
    /// Closes the data connection (first telling the watch to forget it).
    ~CFtpDataStream() override;

    CFtpDataStream(const CFtpDataStream&) = delete;
    CFtpDataStream& operator=(const CFtpDataStream&) = delete;

    /// True once the data connection ended and the server confirmed the
    /// transfer, with exactly the known length where one was given.
    bool IsWhole() const { return buffer_.IsWhole(); }
    /// True when the server sent more bytes than the known length: the file
    /// it serves is not the size it was planned at.
    bool IsLonger() const { return buffer_.IsLonger(); }

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(CFtpControlConnection& control, const Poco::Net::StreamSocket& data,
               std::optional<int64_t> length);

        Poco::Net::StreamSocket& Socket() { return socket_; }
        bool IsWhole() const { return whole_; }
        bool IsLonger() const { return longer_; }

    protected:
        int_type underflow() override;

    private:
        /// Takes the server's word on the transfer once the data connection
        /// ended (`connectionEnded`), or first waits for that end when the
        /// known length has arrived; sets whole_ or longer_.
        void ConfirmEnd(bool connectionEnded);
        /// Receives up to `size` bytes; 0 at the end of the connection.
        /// Throws Poco::TimeoutException with a message that names the wait.
        int Receive(char* into, int size);

        CFtpControlConnection& control_;
        Poco::Net::StreamSocket socket_;
        const std::optional<int64_t> length_;
        int64_t received_ = 0;
        bool ended_ = false;
        bool whole_ = false;
        bool longer_ = false;
        std::array<char, 8192> bytes_{};
    };

    Buffer buffer_;
    const CFtpSocketWatch watch_;
};

}  // namespace downloader

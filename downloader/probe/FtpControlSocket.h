// The control connection of an FTP session. The library's reply reader
// loops for ever when the server closes in the middle of a multi-line reply
// (a "220-" line, then nothing), growing its buffer each time round; this
// socket turns the end of the stream into an exception instead.
#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

namespace downloader {

class CFtpControlSocket : public Poco::Net::StreamSocket {
public:
    /// An unconnected socket whose reads throw
    /// Poco::Net::ConnectionResetException at the end of the stream.
    CFtpControlSocket();
    /// The same with its descriptor made for `family` at once, so that it can
    /// be shut down (by another thread) while it connects.
    explicit CFtpControlSocket(Poco::Net::SocketAddress::Family family);
};

}  // namespace downloader

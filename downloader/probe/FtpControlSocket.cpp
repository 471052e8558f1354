/*
 * Gives the FTP control socket its own implementation object, in which a read that meets the end
 * of the stream throws. Both constructors hand such an object to StreamSocket, which takes
 * ownership of it, so code that holds the socket as a plain StreamSocket gets the same reads.
 */
#include "downloader/probe/FtpControlSocket.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocketImpl.h>

namespace downloader {
namespace {

class EndOfStreamFailingImpl : public Poco::Net::StreamSocketImpl {
public:
    EndOfStreamFailingImpl() = default;
    explicit EndOfStreamFailingImpl(Poco::Net::SocketAddress::Family family)
        : StreamSocketImpl(family) {}

    int receiveBytes(void* buffer, int length, int flags) override {
        const int received = StreamSocketImpl::receiveBytes(buffer, length, flags);
        // A read of length 0 also returns 0 without meaning the end, so the length is checked too.
        if (received == 0 && length > 0) {
            throw Poco::Net::ConnectionResetException("The server closed the control connection");
        }
        return received;
    }
    using StreamSocketImpl::receiveBytes;
};

}  // namespace

CFtpControlSocket::CFtpControlSocket() : StreamSocket(new EndOfStreamFailingImpl) {}

CFtpControlSocket::CFtpControlSocket(Poco::Net::SocketAddress::Family family)
    : StreamSocket(new EndOfStreamFailingImpl(family)) {}

}  // namespace downloader

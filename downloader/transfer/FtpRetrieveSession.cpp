#include "downloader/transfer/FtpRetrieveSession.h"

#include <Poco/Net/DialogSocket.h>

#include "downloader/transfer/SocketBreaker.h"

namespace downloader {

POCO_IMPLEMENT_EXCEPTION(CRestartRefused, Poco::Net::FTPException, "Restart refused")

namespace {

constexpr int kRestartAccepted = 350;

}  // namespace

CFtpRetrieveSession::CFtpRetrieveSession(const Poco::Net::StreamSocket& control,
                                         CSocketBreaker& dataBreaker)
    : CFtpSession(control), dataBreaker_(dataBreaker) {
    setPassive(true);
}

CFtpRetrieveSession::~CFtpRetrieveSession() { Close(); }

void CFtpRetrieveSession::Close() {
    dataBreaker_.Forget();
    close();
}

Poco::Net::StreamSocket CFtpRetrieveSession::establishDataConnection(const std::string& command,
                                                                     const std::string& arg) {
    const std::optional<int64_t> offset = command == "RETR" ? restartOffset_ : std::nullopt;
    return OpenPassiveTransfer(command, arg, offset);
}

Poco::Net::StreamSocket CFtpRetrieveSession::OpenPassiveTransfer(const std::string& command,
                                                                 const std::string& arg,
                                                                 std::optional<int64_t> offset) {
    // Only the port of the passive reply is taken: the data connection goes
    // to the server of the control connection, never to a host the reply
    // names, which would let a hostile server aim the client at any address.
    const Poco::UInt16 port = sendPassiveCommand().port();
    const Poco::Net::SocketAddress server(_pControlSocket->peerAddress().host(), port);
    Poco::Net::StreamSocket socket(server.family());
    dataBreaker_.Watch(socket);  // before the connect, so a stop can break it
    socket.connect(server, getTimeout());
    socket.setReceiveTimeout(getTimeout());

    std::string reply;
    if (offset) {
        const int status = sendCommand("REST", std::to_string(*offset), reply);
        if (status != kRestartAccepted && *offset != 0) throw CRestartRefused(reply, status);
    }
    const int retrieve = sendCommand(command, arg, reply);
    if (!isPositivePreliminary(retrieve)) {
        throw Poco::Net::FTPException(command + " command failed", reply, retrieve);
    }
    return socket;
}

}  // namespace downloader

// A worker's FTP session against a server whose every reply comes from the
// input: greeting, login, "EPSV"/"PASV", "REST", "RETR" and the end of the
// transfer. The data connection, when the input names the token "%P" as its
// port, reaches the same server and gets the input as file data.
#include <Poco/Net/NetException.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "downloader/protocol/FtpControlConnection.h"
#include "downloader/protocol/FtpDataStream.h"
#include "tests/fuzz/ReplayServer.h"

namespace {

std::string WithPort(std::string answer, std::uint16_t port) {
    const std::string token = "%P";
    const std::string digits = std::to_string(port);
    for (auto at = answer.find(token); at != std::string::npos;
         at = answer.find(token, at + digits.size())) {
        answer.replace(at, token.size(), digits);
    }
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzztest::ReplayServer* server = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return new fuzztest::ReplayServer(true);  // lives for the whole run
    }();
    if (size == 0) return 0;
    // The first byte picks the restart offset: none, 0, or a later byte.
    const std::uint8_t restart = data[0];
    server->SetAnswer(
        WithPort(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), server->Port()));
    try {
        const Poco::Net::SocketAddress address("127.0.0.1", server->Port());
        downloader::CFtpControlConnection control(Poco::Net::StreamSocket(address.family()),
                                                  address, Poco::Timespan(1, 0));
        control.Login("anonymous", "fuzz@");
        std::optional<std::int64_t> offset;
        if (restart % 3 != 0) offset = restart % 3 == 1 ? 0 : restart * 1000;
        // Half the runs know the file's length, so its end is checked too.
        const std::optional<std::int64_t> length =
            restart % 2 == 0 ? std::optional<std::int64_t>(4096) : std::nullopt;
        downloader::CFtpDataStream stream(control, control.Retrieve("/pub/f.bin", offset, {}),
                                          length, {});
        char buffer[4096];
        while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
        }
    } catch (const Poco::Exception&) {
        // A refused or broken conversation is an answer too; crashes and hangs are not.
    }
    return 0;
}

// The FTP probe against a server whose every reply comes from the input:
// greeting, login, "SIZE" and "REST" replies.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/FtpServerFile.h"
#include "tests/fuzz/ReplayServer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzztest::ReplayServer* server = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return new fuzztest::ReplayServer(true);  // lives for the whole run
    }();
    static const std::wstring url =
        common::FromUtf8("ftp://127.0.0.1:" + std::to_string(server->Port()) + "/pub/f.bin");
    server->SetAnswer(std::string(reinterpret_cast<const char*>(data), size));
    auto config = std::make_shared<downloader::CConfig>();
    config->SetConnectTimeout(1000);
    downloader::CFtpServerFile probe(url, {}, config);
    probe.Probe();
    return 0;
}

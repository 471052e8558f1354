// The HTTP probe against a server whose whole answer is the input: status
// line, "Content-Range", "Content-Length", "Content-Disposition", "Location".
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/HttpServerFile.h"
#include "tests/fuzz/ReplayServer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzztest::ReplayServer* server = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return new fuzztest::ReplayServer(false);  // lives for the whole run
    }();
    static const std::wstring url =
        common::FromUtf8("http://127.0.0.1:" + std::to_string(server->Port()) + "/dl/f.bin");
    server->SetAnswer(std::string(reinterpret_cast<const char*>(data), size));
    auto config = std::make_shared<downloader::CConfig>();
    config->SetConnectTimeout(1000);
    downloader::CHttpServerFile probe(url, {}, config);
    if (probe.Probe() >= 0) {
        // What the planner does with the name next.
        downloader::SanitiseFileName(common::ToUtf8(probe.GetFileName()), false);
    }
    return 0;
}

// tessary-testserver: serves the files of a folder over HTTP and FTP on
// 127.0.0.1 until SIGINT or SIGTERM.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "tests/support/TestFtpServer.h"
#include "tests/support/TestHttpServer.h"

namespace {

struct Options {
    std::uint16_t httpPort = 0;
    std::uint16_t ftpPort = 0;
    std::string root = ".";
    std::uint64_t rate = 0;
    bool ranges = true;
};

constexpr const char* kUsage =
    "usage: tessary-testserver [--port N] [--ftp-port N] [--root DIR] [--rate BPS] [--no-ranges]\n";

std::optional<std::uint64_t> ParseNumber(const char* text, std::uint64_t max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > max || text[0] == '-')
        return std::nullopt;
    return value;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--no-ranges") {
            options.ranges = false;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const char* value = argv[++i];
        if (name == "--root") {
            options.root = value;
            continue;
        }
        const auto number = ParseNumber(value, name == "--rate" ? UINT64_MAX : 65535);
        if (!number) return std::nullopt;
        if (name == "--port")
            options.httpPort = static_cast<std::uint16_t>(*number);
        else if (name == "--ftp-port")
            options.ftpPort = static_cast<std::uint16_t>(*number);
        else if (name == "--rate")
            options.rate = *number;
        else
            return std::nullopt;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    // Blocked before any server thread starts, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        testsupport::TestHttpServer http(options->httpPort);
        testsupport::Route base;
        base.ranges = options->ranges;
        base.rateLimit = options->rate;
        http.ServeFolder(options->root, base);
        http.SetVerbose(true);

        testsupport::TestFtpServer ftp(options->ftpPort);
        ftp.ServeFolder(options->root);
        ftp.SetRateLimit(options->rate);
        ftp.SetVerbose(true);

        std::cout << http.Url("/") << "\n" << ftp.Url("/") << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        std::cerr << "stopping on signal " << received << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "tessary-testserver: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

// no_proxy on arbitrary text: the first line is the list, the second the
// host. An empty list sends everything through the proxy, a list that names
// the host exactly bypasses it for that host, and case does not matter.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Text.h"
#include "downloader/protocol/HttpConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string list = input.substr(0, newline);
    const std::string host = newline == std::string::npos ? "" : input.substr(newline + 1);

    const bool bypass = downloader::BypassesProxy(common::FromUtf8(list), host);
    std::string upper = host;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (downloader::BypassesProxy(common::FromUtf8(list), upper) != bypass) std::abort();
    if (downloader::BypassesProxy(L"", host)) std::abort();

    // A host name as addresses give it: letters, digits, dots and dashes.
    const bool plainHost = !host.empty() && host.front() != '.' &&
                           host.find_first_not_of(
                               "abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
    if (plainHost && !downloader::BypassesProxy(common::FromUtf8(list + "," + host), host))
        std::abort();
    return 0;
}

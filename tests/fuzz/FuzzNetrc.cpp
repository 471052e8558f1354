// The netrc reader of tessary-get on arbitrary text: the first line names
// the host to look up, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/get/Credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string host = input.substr(0, newline);
    const std::string text = newline == std::string::npos ? "" : input.substr(newline + 1);
    if (const auto login = tessaryget::NetrcLogin(text, host)) {
        std::map<std::wstring, std::wstring> headers;
        tessaryget::ApplyLogin("ftp://" + host + "/f", *login, headers);
        tessaryget::ApplyLogin("http://" + host + "/f", *login, headers);
    }
    return 0;
}

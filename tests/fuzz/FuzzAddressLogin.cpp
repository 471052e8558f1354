// Addresses and their credentials as tessary-get takes them, on arbitrary
// text: NUL-separated command-line arguments are parsed, their passwords
// blanked, and each address's login applied and its text made printable.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apps/get/Credentials.h"
#include "apps/get/GetOptions.h"
#include "apps/get/OutsideText.h"
#include "apps/get/ProxySettings.h"
#include "apps/get/SecretArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    const auto parsed = tessaryget::ParseGetOptions(arguments);
    if (parsed.options) {
        for (const auto& url : parsed.options->urls) {
            std::map<std::wstring, std::wstring> headers;
            if (parsed.options->user)
                tessaryget::ApplyLogin(url, tessaryget::SplitUserOption(*parsed.options->user),
                                       headers);
            tessaryget::HasUserInfo(url);
            tessaryget::HostOf(url);
            tessaryget::Printable(url);
        }
    }
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv = {const_cast<char*>("tessary-get")};
    for (auto& copy : copies) argv.push_back(copy.data());
    tessaryget::BlankSecretArguments(static_cast<int>(argv.size()), argv.data());
    return 0;
}

// Proxy settings as tessary-get reads them, on arbitrary text: NUL-separated
// fields give the address, http_proxy, https_proxy, no_proxy and --proxy.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apps/get/ProxySettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && fields.size() < 5)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    fields.resize(5);
    const std::map<std::string, std::string> variables = {
        {"http_proxy", fields[1]}, {"https_proxy", fields[2]}, {"no_proxy", fields[3]}};
    const tessaryget::Environment environment =
        [&](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
    tessaryget::ChooseProxy(fields[0], tessaryget::ParseProxy(fields[4]), environment);
    tessaryget::RedactedProxy(fields[4]);
    return 0;
}

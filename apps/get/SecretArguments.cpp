#include "apps/get/SecretArguments.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "apps/get/GetOptions.h"

namespace tessaryget {
namespace {

void Blank(char* text) {
    for (; *text != '\0'; ++text) *text = '*';
}

/// Blanks the password of "[scheme://]user:PASSWORD@host..." in place.
void BlankAddressPassword(char* text) {
    const std::string_view address(text);
    const size_t schemeEnd = address.find("://");
    const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const size_t end = address.find_first_of("/?#", start);
    const size_t at = address.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return;
    const size_t colon = address.substr(start, at - start).find(':');
    if (colon == std::string_view::npos) return;
    std::memset(text + start + colon + 1, '*', at - (start + colon + 1));
}

}  // namespace

void BlankSecretArguments(int argc, char** argv) {
    // The option parser itself says where the secrets are, so a value is
    // found however it is written ("-u V", "--user=V", "-qu V", "-quV").
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const SecretPlace& place : ParseGetOptions(arguments).secrets) {
        char* value = argv[place.argument + 1] + place.offset;
        if (place.kind == SecretPlace::Kind::kWholeValue)
            Blank(value);
        else
            BlankAddressPassword(value);
    }
}

}  // namespace tessaryget

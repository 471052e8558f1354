#include "apps/get/SecretArguments.h"

#include <cstring>
#include <string_view>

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
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (optionsEnded || argument.empty() || argument[0] != '-') {
            BlankAddressPassword(argv[i]);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if ((argument == "-u" || argument == "--user") && i + 1 < argc) {
            Blank(argv[++i]);
        } else if (argument.rfind("--user=", 0) == 0) {
            Blank(argv[i] + 7);
        } else if (argument.rfind("-u", 0) == 0) {
            Blank(argv[i] + 2);
        } else if (argument == "--proxy" && i + 1 < argc) {
            BlankAddressPassword(argv[++i]);
        } else if (argument.rfind("--proxy=", 0) == 0) {
            BlankAddressPassword(argv[i] + 8);
        }
    }
}

}  // namespace tessaryget

// Which hosts a cookie given with -H goes to, on arbitrary text: the first
// line is the host it was given for, the second another address. A cookie
// always goes to its own host's addresses, and to no host whose name merely
// ends like it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/protocol/HttpAddress.h"
#include "downloader/protocol/HttpServerFile.h"

namespace {

// The probe's cookie rules are its own; this opens them to the fuzzer.
class CookieRules : public downloader::CHttpServerFile {
public:
    CookieRules()
        : CHttpServerFile(L"http://h.example/f", {}, std::make_shared<downloader::CConfig>()) {}
    using CHttpServerFile::CookieDomainOf;
    using CHttpServerFile::IsInCookieDomain;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CookieRules rules;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string host = input.substr(0, newline);
    const std::string other = newline == std::string::npos ? "" : input.substr(newline + 1);

    const std::wstring domain = rules.CookieDomainOf(common::FromUtf8(host));
    rules.IsInCookieDomain(common::FromUtf8(other), domain);
    rules.IsInCookieDomain(common::FromUtf8(other), common::FromUtf8(host));

    // Only a text that is a host name as it stands names a host.
    const std::string parsed = downloader::HostOf("http://" + host + ":8080/f");
    if (parsed.empty() || parsed.front() == '.' || common::ToUtf8(domain) != parsed) return 0;
    // Its own host in other letter case still gets it.
    std::string upper = host;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!rules.IsInCookieDomain(common::FromUtf8("HTTP://" + upper + ":8080/f"), domain))
        std::abort();
    // "evil" + host ends like host and is another name.
    const std::string evil = "http://evil" + host + "/f";
    if (downloader::HostOf(evil) != "evil" + parsed) return 0;
    if (rules.IsInCookieDomain(common::FromUtf8(evil), domain)) std::abort();
    return 0;
}

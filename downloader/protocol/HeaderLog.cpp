/*
 * Turns a header collection into one common::Log call per entry; the name is checked while the
 * line is built, so a masked value never enters the text that is handed on.
 */
#include "downloader/protocol/HeaderLog.h"

#include <Poco/String.h>

#include <array>

#include "common/Log.h"

namespace downloader {
namespace {

bool IsSecretHeader(const std::string& name) {
    static const std::array<std::string, 4> kSecret = {"Cookie", "Set-Cookie", "Authorization",
                                                       "Proxy-Authorization"};
    for (const auto& secret : kSecret) {
        // Header names ignore case, so "cookie" matches "Cookie".
        if (Poco::icompare(name, secret) == 0) return true;
    }
    return false;
}

}  // namespace

void LogHeaderLines(const Poco::Net::NameValueCollection& headers) {
    for (const auto& [name, value] : headers) {
        common::Log(common::kLogDebug, name + ": " + (IsSecretHeader(name) ? "***" : value));
    }
}

}  // namespace downloader

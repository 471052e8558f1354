#include "common/Log.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace common {

void Log(int priority, const std::string& text) {
    try {
        Poco::Logger& root = Poco::Logger::root();
        if (root.getLevel() >= priority) {
            root.log(Poco::Message("", text, static_cast<Poco::Message::Priority>(priority)));
        }
    } catch (...) {
        // A failing log channel must never break a download.
    }
}

bool LogEnabled(int priority) { return Poco::Logger::root().getLevel() >= priority; }

std::string RedactAddress(const std::string& address) {
    const size_t schemeEnd = address.find("://");
    const size_t authorityStart = (schemeEnd == std::string::npos) ? 0 : schemeEnd + 3;
    const size_t authorityEnd = address.find_first_of("/?#", authorityStart);
    const size_t at =
        address.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at == std::string::npos || at < authorityStart) return address;
    return address.substr(0, authorityStart) + "***" + address.substr(at);
}

}  // namespace common

#include "downloader/probe/RegexGroups.h"

namespace downloader {

std::optional<std::vector<std::string>> MatchGroups(const Poco::RegularExpression& pattern,
                                                    const std::string& subject) {
    std::vector<std::string> strings;
    if (pattern.split(subject, strings) == 0) return std::nullopt;
    strings.erase(strings.begin());  // the whole match
    return strings;
}

}  // namespace downloader

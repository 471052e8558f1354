// Searching a text with a compiled regular expression and taking its groups.
#pragma once

#include <Poco/RegularExpression.h>

#include <optional>
#include <string>
#include <vector>

namespace downloader {

/// The capture groups (group 1 first) of the first match of pattern in
/// subject, or nothing when it does not match. A group that took part in no
/// match is empty.
std::optional<std::vector<std::string>> MatchGroups(const Poco::RegularExpression& pattern,
                                                    const std::string& subject);

}  // namespace downloader

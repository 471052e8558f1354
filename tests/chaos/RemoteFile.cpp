/*
 * Builds the bytes of every content up front and in order, because an edited version starts from
 * the bytes of the one before it. Versions and bytes share one index, with the scenario's starting
 * file at 0, and the validators are derived from that index on request. CurrentAt stores nothing:
 * the caller passes in the index to go on from and gets back the one now due.
 */
#include "tests/chaos/RemoteFile.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>

#include <algorithm>

#include "tests/support/FileHelpers.h"

namespace chaostest {

RemoteFile::RemoteFile(const Scenario& scenario) : scenario_(scenario) {
    versions_.push_back({scenario.size, false, scenario.ranges, scenario.framing, 0, 0});
    versions_.insert(versions_.end(), scenario.versions.begin(), scenario.versions.end());
    for (std::size_t i = 0; i < versions_.size(); ++i) {
        const std::uint32_t seed = scenario.seed + 0x9e3779b9u * static_cast<std::uint32_t>(i);
        if (versions_[i].headEdit) {
            std::string edited = bytes_.back();
            // A quarter of the bytes, but at least 1 and at most 512: of 1000 bytes the first 250
            // change, of 40000 the first 512.
            const std::size_t length = std::clamp<std::size_t>(edited.size() / 4, 1, 512);
            edited.replace(0, length, testsupport::PatternBytes(length, seed));
            bytes_.push_back(edited);
            continue;
        }
        if (!versions_[i].localEdit) {
            bytes_.push_back(testsupport::PatternBytes(versions_[i].size, seed));
            continue;
        }
        // A stretch in the middle third changes; the rest stays as it was.
        std::string edited = bytes_.back();
        // For 10 bytes, from and length are both 3, so bytes 3 to 5 change and the size stays.
        const std::size_t from = edited.size() / 3;
        const std::size_t length = std::max<std::size_t>(1, edited.size() / 3);
        edited.replace(from, length, testsupport::PatternBytes(length, seed));
        bytes_.push_back(edited);
    }
}

std::string RemoteFile::ETag(std::size_t index) const {
    if (!scenario_.etag) return {};
    return (scenario_.rangeHabits.weakETag ? "W/\"" : "\"") + std::to_string(scenario_.seed) + "-" +
           std::to_string(index) + "\"";
}

std::string RemoteFile::LastModified(std::size_t index) const {
    if (!scenario_.lastModified) return {};
    const int day = scenario_.rangeHabits.oneDate ? 1 : 1 + static_cast<int>(index);
    const Poco::DateTime date(2024, 1, day, 8, 0, 0);
    return Poco::DateTimeFormatter::format(date, Poco::DateTimeFormat::HTTP_FORMAT);
}

std::optional<std::string> RemoteFile::ModifiedTime(std::size_t index) const {
    if (!scenario_.ftpModifiedTime) return std::nullopt;
    const Poco::DateTime date(2024, 1, 1 + static_cast<int>(index), 8, 0, 0);
    return Poco::DateTimeFormatter::format(date, "%Y%m%d%H%M%S");
}

std::size_t RemoteFile::CurrentAt(std::size_t current, int run, std::size_t answer) const {
    for (std::size_t i = current + 1; i < versions_.size(); ++i) {
        const RemoteVersion& version = versions_[i];
        const bool byRun = version.fromRun >= 0 && run >= version.fromRun;
        const bool byAnswer =
            version.fromAnswer >= 0 && answer >= static_cast<std::size_t>(version.fromAnswer);
        // Stops at the first version not yet due, even if a later one is: with version 1 due from
        // answer 5 and version 2 from run 1, run 1 at answer 3 still serves version 0.
        if (!byRun && !byAnswer) break;
        current = i;
    }
    return current;
}

}  // namespace chaostest

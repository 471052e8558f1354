// The contents the remote file goes through in one scenario, with the
// validators that name each content, and which of them the server serves now.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tests/chaos/Scenario.h"

namespace chaostest {

class RemoteFile {
public:
    explicit RemoteFile(const Scenario& scenario);

    /// The number of contents (the first one and every later version).
    std::size_t Count() const { return versions_.size(); }
    const RemoteVersion& Version(std::size_t index) const { return versions_[index]; }
    const std::string& Bytes(std::size_t index) const { return bytes_[index]; }
    /// "ETag" and "Last-Modified" of a content; empty where the scenario sends none.
    std::string ETag(std::size_t index) const;
    std::string LastModified(std::size_t index) const;
    /// The FTP server's MDTM time of a content ("20240101080000"); none
    /// where the scenario's server has no MDTM.
    std::optional<std::string> ModifiedTime(std::size_t index) const;

    /// The content served from run `run` on, once answer number `answer`
    /// (1-based, over all runs) has been given; never goes back.
    std::size_t CurrentAt(std::size_t current, int run, std::size_t answer) const;

private:
    const Scenario& scenario_;
    std::vector<RemoteVersion> versions_;
    std::vector<std::string> bytes_;
};

}  // namespace chaostest

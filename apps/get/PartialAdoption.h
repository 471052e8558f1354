// --continue: a partial file of the download's name that another program
// left (no segment header beside it) becomes this download's earlier run:
// its bytes count as the first segment's progress and the task resumes it
// as it resumes its own runs, fetching the last 1000 bytes again.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace downloader {
class CConfig;
}

namespace tessaryget {

struct Adoption {
    std::string note;   ///< what was done, for standard error; empty when nothing
    std::string error;  ///< the partial file could not be taken over
    /// `folder`/NAME is already the server's whole file: nothing to fetch.
    std::optional<std::string> completePath;
};

/// Probes `url` and adopts `folder`/NAME when it is shorter than the remote
/// file and the server serves ranges. A file as long as the remote one is
/// complete, unless this program's record of it (see SavedRecord) names
/// another version; a shorter file that such a record says is of another
/// version is not continued either. `folder` ends with "/".
Adoption AdoptPartialFile(const std::string& url,
                          const std::map<std::wstring, std::wstring>& headers,
                          const std::shared_ptr<downloader::CConfig>& config,
                          const std::string& folder);

}  // namespace tessaryget

// What the package controller tells the progress dialog.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

namespace downloader {
class CDownloadTask;
}

namespace tessary {

/// The failures of a download: (result code, task), ordered by code, then
/// by task identity.
using ErrorSet = std::set<std::pair<int32_t, std::shared_ptr<downloader::CDownloadTask>>>;

class IPackageDownloadListener {
public:
    virtual ~IPackageDownloadListener() = default;
    /// Every task has ended; `errors` holds the failures. Called on a task's
    /// loop thread (or on the caller's thread when no task started): it
    /// must only hand the result over.
    virtual void OnDownloadFinished(ErrorSet errors) = 0;
};

}  // namespace tessary

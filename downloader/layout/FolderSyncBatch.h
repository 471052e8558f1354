// Folder flushes shared by the files named in one folder at about the same
// time: a caller waits for one flush that began after its call, and every
// caller that comes while a flush runs is covered by the single next one. A
// run of many small files thus pays one folder flush for the files named
// together instead of one each, and a name still counts as on disk only once
// a flush that covers it has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace downloader {

class CFolderSyncBatch {
public:
    /// Flushes the entries of one folder; false with errno set on failure.
    using FolderSync = std::function<bool(const std::string& folder)>;

    /// Flushes folders with `sync`.
    explicit CFolderSyncBatch(FolderSync sync);
    CFolderSyncBatch(const CFolderSyncBatch&) = delete;
    CFolderSyncBatch& operator=(const CFolderSyncBatch&) = delete;

    /// Returns once a flush of the folder holding `path` that began after
    /// this call has ended, with that flush's result (errno set on false).
    /// The caller runs the flush itself when none of that folder runs.
    bool SyncFolderOf(const std::string& path);
    /// Callers waiting for the next flush of the folder holding `path`.
    std::size_t WaitingFor(const std::string& path) const;

    /// The process's batch, flushing with fsync.
    static CFolderSyncBatch& ForProcess();

private:
    /// One flush of a folder and the callers it covers.
    struct Round {
        std::size_t callers = 0;  // that joined it
        bool ended = false;
        bool succeeded = false;
        int error = 0;
    };
    struct Folder {
        std::size_t callers = 0;         // in SyncFolderOf: the entry stays while any is
        std::shared_ptr<Round> running;  // began: covers only callers that came before it
        std::shared_ptr<Round> next;     // gathers the callers that come meanwhile
    };

    const FolderSync sync_;
    mutable std::mutex lock_;
    std::condition_variable ended_;
    std::map<std::string, Folder> folders_;  // guarded by lock_; only folders with callers
};

}  // namespace downloader

#include "downloader/layout/FolderSyncBatch.h"

#include <cerrno>
#include <filesystem>

#include "downloader/layout/DiskSync.h"

namespace downloader {
namespace {

std::string FolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? std::string(".") : folder;
}

}  // namespace

CFolderSyncBatch::CFolderSyncBatch(FolderSync sync) : sync_(std::move(sync)) {}

CFolderSyncBatch& CFolderSyncBatch::ForProcess() {
    // Never destroyed: a download may still name a file during static destruction.
    static CFolderSyncBatch* const batch = new CFolderSyncBatch(SyncFolder);
    return *batch;
}

bool CFolderSyncBatch::SyncFolderOf(const std::string& path) {
    const std::string name = FolderOf(path);
    std::unique_lock<std::mutex> lock(lock_);
    Folder& folder = folders_[name];  // map nodes stay put while others come and go
    ++folder.callers;
    if (!folder.next) folder.next = std::make_shared<Round>();
    const std::shared_ptr<Round> mine = folder.next;
    ++mine->callers;
    ended_.wait(lock, [&] { return mine->ended || (!folder.running && folder.next == mine); });
    if (!mine->ended) {
        // No flush runs and this caller's round has not begun: it runs it.
        folder.running = mine;
        folder.next = nullptr;
        lock.unlock();
        const bool succeeded = sync_(name);
        const int error = errno;
        lock.lock();
        mine->ended = true;
        mine->succeeded = succeeded;
        mine->error = error;
        folder.running = nullptr;
        ended_.notify_all();
    }
    if (--folder.callers == 0) folders_.erase(name);
    errno = mine->error;
    return mine->succeeded;
}

std::size_t CFolderSyncBatch::WaitingFor(const std::string& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = folders_.find(FolderOf(path));
    if (found == folders_.end() || !found->second.next) return 0;
    return found->second.next->callers;
}

}  // namespace downloader

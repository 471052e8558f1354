#include "downloader/writer/FileMerger.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FilePart.h"
#include "downloader/writer/MappedFile.h"
#include "downloader/writer/MergeFileQueue.h"
#include "downloader/writer/MergeRequest.h"
#include "downloader/writer/PartJoiner.h"
#include "downloader/writer/UniqueFileName.h"

namespace downloader {
namespace {

// Serialises the choice and creation of output names across all merge
// workers, so two merges of one target never pick the same free name.
std::mutex& MergeLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

CFileMerger::CFileMerger(const QueuePtr& queue, std::chrono::milliseconds openRetryInterval)
    : queue_(queue), openRetryInterval_(openRetryInterval) {
    thread_.Start([this] { run(); });
}

CFileMerger::~CFileMerger() {
    Stop();
    thread_.Join();
}

void CFileMerger::run() {
    while (!stop_.load(std::memory_order_acquire)) {
        RequestPtr request;
        // The request becomes current while the queue is still locked, so a
        // cancel finds it either in the queue or here.
        const bool taken = queue_->Take(request, CMergeFileQueue::kTakeAny,
                                        [this](const RequestPtr& r) { SetCurrent(r); });
        if (!taken) {
            if (queue_->IsStopped()) Stop();
            continue;
        }
        // Taken after a Stop of this worker: nobody will stop it any more.
        if (stop_.load(std::memory_order_acquire)) request->Stop();
        if (!request->IsCancelled()) {
            const int32_t result = Merge(request);
            // 10602 from the merge itself (this worker was stopped) still has
            // to wake the waiter; a request stopped earlier keeps its outcome.
            if (result == common::code::kFileStop) {
                request->Stop();
            } else {
                request->Complete(result);
            }
        }
        SetCurrent(nullptr);
    }
}

void CFileMerger::SetCurrent(const RequestPtr& request) {
    std::lock_guard<std::mutex> guard(currentLock_);
    current_ = request;
}

void CFileMerger::Stop() {
    stop_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> guard(currentLock_);
    if (current_) current_->Stop();
}

bool CFileMerger::CancelTask(int64_t taskId) {
    std::lock_guard<std::mutex> guard(currentLock_);
    if (!current_ || current_->GetTaskId() != taskId) return false;
    current_->Stop();
    return true;
}

int32_t CFileMerger::Merge(const RequestPtr& request) {
    for (const auto& part : request->GetParts()) {
        if (!PathExists(part->GetPath())) return common::code::kNoSegments;
    }
    COwnFile created;
    const int32_t prepared = PrepareOutput(request, created);
    if (prepared < 0) return prepared;

    // The waiter of a stopped request may delete the output while the join
    // runs, and the join may create it again: whichever of the two files is
    // still there belongs to this merge. Both stay open until the clean-up,
    // so neither identity can pass to a file of someone else.
    const std::string outputName = common::ToUtf8(request->GetOutputPath());
    std::vector<std::wstring> paths;
    for (const auto& part : request->GetParts()) paths.push_back(part->GetPath());
    CPartJoiner joiner(std::move(paths), request->GetOutputPath(), [this, &request] {
        return stop_.load(std::memory_order_acquire) || request->IsCancelled();
    });
    joiner.SetOpenRetryInterval(openRetryInterval_);
    const int32_t result = joiner.Join();
    if (result != common::code::kSuccess) {
        RemoveIfStill(outputName, IdentityOf(created), joiner.GetWrittenOutput());
    }
    return result;
}

int32_t CFileMerger::PrepareOutput(const RequestPtr& request) {
    COwnFile created;
    return PrepareOutput(request, created);
}

int32_t CFileMerger::PrepareOutput(const RequestPtr& request, COwnFile& created) {
    const std::wstring target = request->GetTargetPath();
    bool needFreeName = true;
    if (request->GetRenameIfExists() == 0 && PathExists(target)) {
        needFreeName = ::unlink(common::ToUtf8(target).c_str()) != 0;
    }

    std::lock_guard<std::mutex> guard(MergeLock());
    // Checked before anything is created, so a refused request leaves no
    // empty output behind.
    if (request->GetParts().size() != static_cast<size_t>(request->GetPartCount())) {
        return common::code::kFileNotFound;
    }
    if (needFreeName) request->SetOutputPath(MakeUniqueFileName(target));
    const std::string output = common::ToUtf8(request->GetOutputPath());
    created =
        COwnFile(::open(output.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!created.IsOpen()) return common::code::kWriteFailed;
    // Joined in offset order whatever order the caller listed them in.
    request->SortPartsByOffset();
    return common::code::kSuccess;
}

}  // namespace downloader

#include "downloader/writer/FileWriter.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/writer/File.h"
#include "downloader/writer/FileWriterListener.h"
#include "downloader/writer/WriteRequest.h"
#include "downloader/writer/WriterBacklog.h"
#include "platform/Event.h"
#include "platform/IoService.h"
#include "platform/ThreadPriority.h"

namespace downloader {
namespace {

constexpr int32_t kMaxBatchSize = 640;
constexpr int64_t kBatchDivisor = 8192 * 100;

}  // namespace

int32_t CFileWriter::BatchSizeFor(int64_t fileSize) {
    return static_cast<int32_t>(std::clamp<int64_t>(fileSize / kBatchDivisor, 1, kMaxBatchSize));
}

CFileWriter::CFileWriter(const std::wstring& path, int64_t fileSize, long partialBatchWaitMs)
    : batchSize_(BatchSizeFor(fileSize)),
      partialBatchWaitMs_(partialBatchWaitMs),
      workEvent_(std::make_unique<platform::Event>(platform::Event::Reset::kAuto)),
      neverSet_(std::make_unique<platform::Event>(platform::Event::Reset::kAuto)),
      flush_(common::ToUtf8(path)) {
    CWriteRequest::ProcessPool();  // the pool's record exists before any producer asks
    pending_.reserve(CWriterBacklog::kMild);
    writing_.reserve(CWriterBacklog::kMild);
    common::Log(common::kLogDebug, "Write request buffer size: " + std::to_string(batchSize_));
    file_ = std::make_unique<CFile>(path);
    if (file_->Open() == common::code::kFileLocked) {
        common::Log(common::kLogError, "File is locked: " + common::ToUtf8(path));
        throw Poco::Exception("File is locked", common::code::kFileLocked);
    }
    file_->SetListener(this);
    thread_.Start([this] { run(); });
}

CFileWriter::~CFileWriter() { EndThread(); }

void CFileWriter::EndThread() {
    stop_ = true;
    if (thread_.IsRunning()) Stop(nullptr);
    thread_.Join();
}

int32_t CFileWriter::Write(const std::shared_ptr<CWriteRequest>& request) {
    if (failed_.load(std::memory_order_acquire)) throw std::runtime_error(failure_);
    std::unique_lock<std::mutex> lock(queueLock_);
    if (request->GetDiscardFlag() == 0) {
        const int32_t queued = queued_.load(std::memory_order_relaxed);
        if (CWriterBacklog::IsBehind(queued)) {
            // Producers outrun the disk: wake the writer and give it a moment
            // to take the queue; running out of time is not an error.
            workEvent_->Set();
            const uint64_t swaps = swaps_;
            room_.wait_for(lock, std::chrono::milliseconds(CWriterBacklog::WaitMs(queued)),
                           [&] { return swaps_ != swaps; });
        }
        pending_.push_back({request->GetOffset(), request->GetLength(), arrivals_++, request});
        const int32_t now = queued_.load(std::memory_order_relaxed) + 1;
        queued_.store(now, std::memory_order_relaxed);
        // The writer acts on a wake only for a full batch, so waking it for
        // less would cost a system call and a context switch per request.
        if (now >= batchSize_) workEvent_->Set();
    }
    return queued_.load(std::memory_order_relaxed);
}

bool CFileWriter::WaitForRoom(int32_t limit, std::chrono::milliseconds most) {
    const int32_t room = QueueLimitFor(limit);
    const auto hasRoom = [&] {
        return queued_.load(std::memory_order_relaxed) < room || stop_.load() ||
               failed_.load(std::memory_order_acquire);
    };
    std::unique_lock<std::mutex> lock(queueLock_);
    if (hasRoom()) return true;
    workEvent_->Set();  // a full batch waits: the thread takes it on this wake
    return room_.wait_for(lock, most, hasRoom);
}

void CFileWriter::Finish(platform::Event* doneEvent) {
    doneEvent_ = doneEvent;
    abort_ = false;
    {
        std::lock_guard<std::mutex> guard(commandLock_);
        commands_.push_back(kFinishCommand);
    }
    workEvent_->Set();
}

void CFileWriter::Stop(platform::Event* doneEvent) {
    abort_ = true;
    stop_ = true;
    doneEvent_ = doneEvent;
    {
        std::lock_guard<std::mutex> guard(commandLock_);
        commands_.push_front(kStopCommand);
    }
    workEvent_->Set();
}

void CFileWriter::SetListener(IFileWriterListener* listener) { listener_ = listener; }

void CFileWriter::run() {
    // Producers wait on this thread: with an even share of a busy machine it
    // falls behind and their queue fills. The raise is a wish, not a need,
    // and ends with the job: the pooled thread serves other jobs next.
    const platform::CThreadPriorityRaise raise;
    try {
        RunLoop();
        EndFlushes();
        file_->Close(abort_);
    } catch (const std::exception& error) {
        // Nothing leaves the thread: the failure reaches the producers.
        RecordFailure(error.what());
        EndFlushes();
        file_->Close(true);
    }
    if (platform::Event* done = doneEvent_.load()) done->Set();
    if (IFileWriterListener* listener = listener_.load()) listener->OnWriterExit(*this);
}

void CFileWriter::RunLoop() {
    using Clock = std::chrono::steady_clock;
    // The pooled thread's service, which earlier jobs of the thread used
    // too: each left it with no write outstanding, since CFile::Close waits
    // for or cancels every write of its file.
    io_ = platform::IoService::ForThisThread();
    const auto fullWait = std::chrono::milliseconds(partialBatchWaitMs_);
    lastFlush_ = Clock::now();
    Clock::time_point began;
    bool quietGoesOn = false;  // a wait cut short for a flush continues the quiet spell
    while (!stop_) {
        if (!quietGoesOn) began = Clock::now();
        quietGoesOn = false;
        long waitMs = partialBatchWaitMs_;
        const bool flushFirst = unflushed_.load(std::memory_order_relaxed) > 0;
        if (flushFirst) {
            // While a flush runs the next one cannot start: look again soon.
            const auto due =
                flush_.IsRunning() ? Clock::now() + kFlushRecheck : lastFlush_ + kFlushInterval;
            const auto until = std::min(due, began + fullWait);
            waitMs = std::max<long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
        }
        const platform::WaitResult woken = io_->Wait(*workEvent_, waitMs);
        FlushWhenDue();
        if (woken == platform::WaitResult::kIoCompletion) continue;
        if (woken == platform::WaitResult::kTimedOut && flushFirst &&
            Clock::now() - began < fullWait) {
            quietGoesOn = true;
            continue;
        }
        if (woken == platform::WaitResult::kTimedOut || Clock::now() - began >= fullWait) {
            WriteBatch();  // a partial batch after a quiet spell
        }
        // Always decide: the wake that ended a long wait may carry a command.
        switch (Decide()) {
            case Decision::kEnd:
                return;
            case Decision::kKeepCollecting:
                break;
            case Decision::kWriteLastBatch:
                stop_ = true;
                WriteBatch();
                break;
            case Decision::kWriteBatch:
                WriteBatch();
                break;
        }
    }
}

CFileWriter::Decision CFileWriter::Decide() {
    std::lock_guard<std::mutex> commandGuard(commandLock_);
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    const bool commanded = !commands_.empty();
    if (commanded && commands_.front() == kStopCommand) return Decision::kEnd;
    if (pending_.empty() && commanded && commands_.back() == kFinishCommand) return Decision::kEnd;
    if (commanded && commands_.front() == kFinishCommand) return Decision::kWriteLastBatch;
    if (pending_.size() < static_cast<std::size_t>(batchSize_)) return Decision::kKeepCollecting;
    return Decision::kWriteBatch;
}

bool CFileWriter::StopCommanded() {
    std::lock_guard<std::mutex> guard(commandLock_);
    return !commands_.empty() && commands_.front() == kStopCommand;
}

void CFileWriter::WriteBatch() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        if (pending_.empty()) return;
        pending_.swap(writing_);
        queued_.store(0, std::memory_order_relaxed);
        ++swaps_;
    }
    room_.notify_all();
    std::sort(writing_.begin(), writing_.end(), [](const Queued& a, const Queued& b) {
        if (a.offset != b.offset) return a.offset < b.offset;
        if (a.length != b.length) return a.length > b.length;
        return a.arrival < b.arrival;
    });
    const Queued* previous = nullptr;
    for (Queued& queued : writing_) {
        // Of requests for one offset the longest is written (the first handed
        // in of equal ones): it holds the bytes of the shorter ones too.
        if (previous != nullptr && previous->offset == queued.offset) continue;
        previous = &queued;
        const bool follows =
            !run_.empty() && runEnd_ == queued.offset && run_.size() < kMaxPiecesPerWrite;
        if (!run_.empty() && !follows && !StartRun()) break;
        if (run_.empty()) runOffset_ = queued.offset;
        CWriteRequest& request = *queued.request;
        run_.push_back({request.Buffer(), queued.length, std::move(queued.request)});
        runEnd_ = queued.offset + queued.length;
    }
    if (!run_.empty()) StartRun();
    run_.clear();
    writing_.clear();
}

bool CFileWriter::StartRun() {
    if (StopCommanded()) {
        run_.clear();
        return false;
    }
    while (file_->GetPiecesInFlight() > 0 &&
           file_->GetPiecesInFlight() + run_.size() > kMaxWritesInFlight) {
        io_->Wait(*neverSet_, -1);
    }
    if (file_->Write(runOffset_, run_) != common::code::kSuccess) {
        RecordFailure("Cannot start a write at offset " + std::to_string(runOffset_));
    }
    run_.clear();
    return true;
}

void CFileWriter::OnWriteCompleted(const CWriteContext& context, int64_t result, int32_t length) {
    const CWriteRequest* request = context.Get<CWriteRequest>();
    if (request == nullptr) return;
    if (result != length) {
        // The range stays unrecorded, so the segment never counts it as stored.
        RecordFailure(result < 0 ? std::system_category().message(static_cast<int>(-result))
                                 : "Short write at offset " + std::to_string(request->GetOffset()) +
                                       ": " + std::to_string(result) + " of " +
                                       std::to_string(length) + " bytes");
        return;
    }
    unflushed_.fetch_add(length, std::memory_order_relaxed);
    if (const auto& segment = request->GetSegmentInfo()) {
        stored_.Add(segment, request->GetOffset(), request->GetOffset() + length);
        if (flushedSegment_ != segment) flushedSegment_ = segment;
    }
}

void CFileWriter::FlushWhenDue() {
    if (const auto failure = flush_.GetFailure()) RecordFailure(*failure);
    const int64_t unflushed = unflushed_.load(std::memory_order_relaxed);
    if (unflushed == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (unflushed < kFlushBytes && now - lastFlush_ < kFlushInterval) {
        if (unflushed - flushedOrWrittenOut_ >= kWriteOutBytes && flush_.StartWritingOut()) {
            flushedOrWrittenOut_ = unflushed;
        }
        return;
    }
    const auto header = flushedSegment_ ? flushedSegment_->GetOwner().lock() : nullptr;
    if (!flush_.Start(header)) return;  // the last job still runs
    unflushed_.fetch_sub(unflushed, std::memory_order_relaxed);
    flushedOrWrittenOut_ = 0;
    lastFlush_ = now;
}

void CFileWriter::EndFlushes() {
    flush_.WaitIdle();
    if (const auto failure = flush_.GetFailure()) RecordFailure(*failure);
}

std::optional<std::string> CFileWriter::GetFailure() const {
    if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
    return failure_;
}

void CFileWriter::RecordFailure(const std::string& text) {
    if (failed_.load(std::memory_order_relaxed)) return;
    failure_ = text;
    failed_.store(true, std::memory_order_release);
}

}  // namespace downloader

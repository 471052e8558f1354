#include "downloader/transfer/GeneralDownloader.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "common/Log.h"
#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/transfer/DownloadListener.h"
#include "downloader/transfer/Progress.h"
#include "downloader/transfer/WorkRange.h"
#include "downloader/writer/FileWriter.h"
#include "downloader/writer/WriteRequest.h"
#include "downloader/writer/WriterBacklog.h"
#include "platform/CoarseClock.h"

namespace downloader {
namespace {

namespace code = common::code;

// Bytes of an interrupted segment that a resumed pass fetches again.
constexpr int64_t kResumeOverlap = CResumeOverlap::kMaxLength;
// Reads up to this size are packed together before they go to the writer.
constexpr int64_t kSmallRead = 512;
// Bytes a pass reserves of its range at a time; another worker may take over
// only what lies past them.
constexpr int64_t kReservation = int64_t{64} << 10;
constexpr int64_t kStagingSize = CWriteRequest::kBufferSize;
// The span over which a worker measures its rate. Kept in clock ticks: a
// one-byte read takes well under a microsecond, and whole microseconds per
// read would add up to nothing and stretch the span many times over.
constexpr std::chrono::seconds kSampleSpan{1};

// The time, seconds, an early sample counts when it ended within one clock tick.
constexpr double kShortestSample = 1e-3;

// How often a worker slowed by the writer's backlog looks whether it is gone.
constexpr int32_t kBacklogRecheckMs = 5;

// Read once per read, which at one byte per read made the precise clock cost
// more than the read itself. Each reading both ends an iteration and starts
// the next, so the summed sample time is exact to one tick.
using Clock = platform::CoarseClock;

// An exception's own message; its class's description when it has none
// (a reset connection carries no message of its own).
std::string ExceptionText(const Poco::Exception& e) {
    return e.message().empty() ? e.name() : e.message();
}

// The configured writer queue limit in requests; 0 when none is set.
int32_t QueueLimitOf(const CInfo& info) {
    const std::shared_ptr<CConfig> config = info.GetConfig();
    const int64_t bytes = config ? config->GetWriterQueueLimit() : 0;
    if (bytes <= 0) return 0;
    return static_cast<int32_t>(std::max<int64_t>(1, bytes / CWriteRequest::kBufferSize));
}

// Thrown inside the pass when handing bytes to the writer failed; carries the
// text of the standard exception behind it.
struct WriteFailure {
    std::string text;
};

}  // namespace

/// One receive pass: the pass-local state of DownloadImpl and its steps.
class CGeneralDownloader::CPass {
public:
    CPass(CGeneralDownloader& worker, CProgress& progress)
        : worker_(worker),
          progress_(progress),
          segment_(progress.GetInfo().GetSegment()),
          range_(*progress.GetRange()),
          knownEnd_(range_.End() >= 0),
          queueLimit_(QueueLimitOf(progress.GetInfo())),
          result_(L"DownloadImpl") {}

    CPass(const CPass&) = delete;
    CPass& operator=(const CPass&) = delete;

    /// Closes the stream of every pass that tried to open one, whatever ended it.
    ~CPass() {
        if (!streamTried_) return;
        try {
            worker_.CloseStream();
        } catch (const std::exception& e) {
            common::Log(common::kLogError, std::string("Failed to close stream: ") + e.what());
        }
    }

    common::CResult Run() {
        received_ = worker_.GetAttemptPosition();
        try {
            int64_t offset = GetRemoteBase(*segment_) + received_;
            common::CResult opened;
            std::istream* stream = nullptr;
            streamTried_ = true;
            worker_.OpenStream(opened, stream, offset);
            result_.Append(opened);
            if (result_.GetCode() < 0) return result_;
            pass_ = worker_.BeginReceiving();
            ReportPass(CPassReport::Kind::kBegan, 0.0, Clock::now());
            Receive(*stream);
        } catch (const WriteFailure& failure) {
            const std::string message = "Failed to write file: " + failure.text;
            result_.AddItem(code::kWriteFailed, common::FromUtf8(message));
            common::Log(common::kLogError, message);
        } catch (const Poco::Exception& e) {
            const std::string message =
                "Error Code: " + std::to_string(e.code()) + " Error Message: " + ExceptionText(e);
            result_.AddItem(code::kNetworkError, common::FromUtf8(message));
            common::Log(common::kLogError, message);
        }
        worker_.SetSpeed(0.0);
        if (pass_ != 0) ReportPass(CPassReport::Kind::kEnded, 0.0, Clock::now());
        const bool replaced = worker_.EndReceiving();
        if (worker_.GetState()->GetValue() == WorkerState::kCompleted) {
            // An unknown length keeps the count that was actually received.
            const int64_t end = range_.End();
            progress_.SetDownloaded((end >= 0 ? end : received_) - range_.Begin());
            result_.AddItem(code::kSuccess, L"File Completed");
        } else if (replaced) {
            // Whatever the cut connection said last is no failure of the attempt.
            result_ = common::CResult(L"DownloadImpl");
            result_.AddItem(code::kConnectionReplaced, L"Slow connection replaced");
        }
        return result_;
    }

private:
    void Receive(std::istream& stream) {
        CState& state = *worker_.GetState();
        progress_.SetDownloaded(received_ - range_.Begin());
        readSize_ = worker_.GetMinReadSize();
        int64_t sampleBytes = 0;
        Clock::duration sampleTime{};
        Clock::time_point iterationStart = Clock::now();

        for (;;) {
            if (segment_->IsComplete()) return;
            if (!current_) current_ = Acquire();
            if (TakeRequest(state) || worker_.IsReplacing()) return;
            if (Throttle() || WaitForWriter()) {  // woken early, or the writer is behind
                iterationStart = Clock::now();
                continue;
            }

            // Reads stay within the reserved bytes, which no other worker
            // takes over. With a known end the last read asks for exactly
            // what is missing, and only getting all of it ends the range.
            if (received_ >= reservation_.end && !reservation_.last) {
                reservation_ = range_.Reserve(received_, kReservation);
            }
            if (received_ >= reservation_.end) {  // the range ends where this attempt begins
                HandStaged();
                state.SetValue(WorkerState::kCompleted);
                return;
            }
            const int64_t wanted = std::min(readSize_, reservation_.end - received_);
            stream.read(current_->Buffer(), static_cast<std::streamsize>(wanted));
            if (worker_.IsReplacing()) return;  // what a cut connection read says nothing
            const int64_t count = stream.gcount();
            const bool ended = knownEnd_
                                   ? reservation_.last && received_ + count == reservation_.end
                                   : stream.eof() && worker_.IsStreamWhole();

            if (ended &&
                received_ + count - worker_.GetAttemptPosition() < worker_.overlap_.GetLength()) {
                // The file now ends before bytes already stored: a shorter
                // version, whatever the server says of the end.
                RemoteChanged("it ends at " +
                              std::to_string(GetRemoteBase(*segment_) + received_ + count) +
                              ", before the bytes on disk");
                return;
            }
            if (count == 0) {
                if (ended) {
                    // The stream's end may come after small reads: they are data too.
                    HandStaged();
                    state.SetValue(WorkerState::kCompleted);
                } else {
                    result_.AddItem(code::kConnectFailed, L"Connection broken");
                    worker_.NoteFailure({code::kConnectFailed, CExchangeFailure::Action::kRetry});
                    // A silent server is told from a broken connection: the
                    // user can raise the time-out for the one, not the other.
                    if (worker_.StreamTimedOut())
                        result_.AddItem(code::kTimedOut, code::Describe(code::kTimedOut));
                    common::Log(common::kLogError, "Connection broken after " +
                                                       std::to_string(received_) +
                                                       " bytes of the segment");
                }
                return;
            }
            if (!worker_.overlap_.Matches(received_ - worker_.GetAttemptPosition(),
                                          current_->Buffer(), count)) {
                // Nothing of the other version is handed on; what was staged
                // matched the disk and changes nothing there.
                RemoteChanged("the bytes fetched again at " +
                              std::to_string(GetRemoteBase(*segment_) + received_) +
                              " differ from those on disk");
                return;
            }

            const Clock::time_point now = Clock::now();
            sampleBytes += count;
            sampleTime += now - iterationStart;
            iterationStart = now;
            // A limited worker samples as soon as it has had a second's worth:
            // waiting out the span at full speed would overshoot the limit
            // many times over on a fast connection.
            const int64_t budget = worker_.SecondByteBudget();
            if (sampleTime >= kSampleSpan || (budget > 0 && sampleBytes > budget)) {
                // A budget can be spent within one clock tick, which reads as no time.
                const double seconds =
                    std::max(std::chrono::duration<double>(sampleTime).count(), kShortestSample);
                const double rate = static_cast<double>(sampleBytes) / seconds;
                worker_.SetSpeed(rate / 1024.0 * 1.1);
                ReportPass(CPassReport::Kind::kRate, rate, now);
                sampleBytes = 0;
                sampleTime = {};
                readSize_ = worker_.NextReadSize(readSize_, worker_.GetSpeed());
            }
            // After the sample: the byte budget has the last word on the
            // sleep of a configured limit. The backlog rule's limits stay
            // with the per-sample rule: budgeted to the byte, their few KiB/s
            // would hold a worker back for a second per read while the
            // writer clears its queue in a fraction of that.
            if (!worker_.IsBacklogThrottled()) worker_.Spend(count, now);

            Hand(count, ended);
            received_ += count;
            worker_.lastReceived_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
            progress_.SetDownloaded(received_ - range_.Begin());
            if (ended) {
                state.SetValue(WorkerState::kCompleted);
                return;
            }
        }
    }

    // Ends the pass with -10622: the bytes show another version of the file.
    void RemoteChanged(const std::string& how) {
        const std::string message = "The file on the server has changed: " + how;
        result_.AddItem(code::kRemoteChanged, common::FromUtf8(message));
        common::Log(common::kLogError, message);
    }

    // The limiter's sleep. One the writer's backlog asked for ends as soon as
    // the writer has taken its queue: sleeping out the rest of a rate-based
    // sleep would leave the writer idle while every worker waits.
    bool Throttle() {
        if (!worker_.IsBacklogThrottled()) return worker_.Throttle();
        const CFileWriter& writer = *worker_.GetWriter();
        return worker_.ThrottleWhile(
            [&] { return CWriterBacklog::IsBehind(writer.GetPendingCount()); }, kBacklogRecheckMs);
    }

    // With a queue limit set, a worker whose writer holds that much waits a
    // moment for it to take its queue, then looks at its requests again:
    // memory stays bounded however far the source outruns the disk. True
    // when it waited.
    bool WaitForWriter() {
        if (queueLimit_ == 0) return false;
        CFileWriter& writer = *worker_.GetWriter();
        if (writer.GetPendingCount() < writer.QueueLimitFor(queueLimit_)) return false;
        writer.WaitForRoom(queueLimit_, std::chrono::milliseconds(kBacklogRecheckMs));
        return true;
    }

    // Takes a waiting request between reads; true when it ends the pass.
    bool TakeRequest(CState& state) {
        const CState::RequestPtr request = state.PeekRequest(0);
        if (!request) return false;
        switch (request->GetType()) {
            case CChangeStateRequest::kStop:
            case CChangeStateRequest::kAbort:
                result_.AddItem(code::kFileStop, L"File Stop");
                state.SetValue(WorkerState::kIdle);
                return true;
            case CChangeStateRequest::kExit:
                state.SetValue(WorkerState::kIdle);
                result_.AddItem(code::kExit, L"");
                return true;
            default:
                return false;  // a start request changes nothing while receiving
        }
    }

    // Hands `count` bytes just read into the current request to the writer,
    // or stages them while reads are small.
    void Hand(int64_t count, bool ended) {
        int32_t queued = 0;
        if (count > kSmallRead || ended || staged_ + count > kStagingSize) {
            HandStaged();
            queued = Write(current_, count, received_);
            current_.reset();
        } else {
            std::memcpy(staging_.data() + staged_, current_->Buffer(), count);
            staged_ += count;
            queued = worker_.GetWriter()->GetPendingCount();
        }
        const bool wasThrottled = worker_.IsBacklogThrottled();
        if (worker_.AdjustForBacklog(queued) != wasThrottled) {
            readSize_ = worker_.NextReadSize(readSize_, worker_.GetSpeed());
        }
    }

    // Writes the staged bytes, which end where the received count stands.
    void HandStaged() {
        if (staged_ == 0) return;
        const std::shared_ptr<CWriteRequest> request = Acquire();
        std::memcpy(request->Buffer(), staging_.data(), staged_);
        Write(request, staged_, received_ - staged_);
        staged_ = 0;
    }

    // Writes `count` bytes of `request` at `position` bytes into the segment.
    int32_t Write(const std::shared_ptr<CWriteRequest>& request, int64_t count, int64_t position) {
        int32_t length = static_cast<int32_t>(count);
        int64_t offset = segment_->GetStart() + position;
        int32_t queued = 0;
        try {
            queued = worker_.WriteData(request, segment_, length, offset);
        } catch (const std::exception& e) {
            throw WriteFailure{e.what()};
        }
        range_.MarkHanded(position + count);
        return queued;
    }

    void ReportPass(CPassReport::Kind kind, double rate, Clock::time_point at) {
        if (!worker_.ReportsPasses()) return;
        progress_.FireReceivePass(&worker_,
                                  {kind, &worker_, pass_, segment_->GetIndex(), rate, at});
    }

    static std::shared_ptr<CWriteRequest> Acquire() {
        try {
            return CWriteRequest::Acquire();
        } catch (const std::exception& e) {
            throw WriteFailure{e.what()};
        }
    }

    CGeneralDownloader& worker_;
    CProgress& progress_;
    const std::shared_ptr<CFileSegmentInfo> segment_;
    CWorkRange& range_;
    const bool knownEnd_;
    const int32_t queueLimit_;  // requests; 0: no limit
    common::CResult result_;
    int64_t received_ = 0;
    uint64_t pass_ = 0;  // 0 until the stream is open and receiving begins
    CWorkRange::Reservation reservation_{0, false};  // nothing reserved before the first read
    int64_t readSize_ = 1;
    std::shared_ptr<CWriteRequest> current_;
    std::array<char, kStagingSize> staging_{};
    int64_t staged_ = 0;
    bool streamTried_ = false;
};

CGeneralDownloader::CGeneralDownloader() = default;

int64_t CGeneralDownloader::BeginAttempt(bool resumable) {
    const std::shared_ptr<CProgress> progress = GetProgress();
    const CWorkRange& range = *progress->GetRange();
    attemptEnd_ = range.End();
    overlap_.Clear();
    const std::shared_ptr<CFileSegmentInfo> segment = progress->GetInfo().GetSegment();
    if (!range.FollowsRecord()) {
        // The segment's record is its first range's: this one goes on from
        // what it handed over, which is written or fails the writer. What a
        // failed worker left on disk beyond that comes again: compared, as a
        // resume compares the stored tail, since it may be the only check
        // of the version.
        attemptPosition_ = range.Handed();
        const int64_t stored =
            std::min(range.StoredUpTo(), attemptPosition_ + kResumeOverlap) - attemptPosition_;
        if (stored > 0 && !overlap_.Load(segment->GetFilePath(),
                                         segment->GetStart() + attemptPosition_, stored)) {
            common::Log(common::kLogError, "Cannot read the stored bytes of segment " +
                                               std::to_string(segment->GetIndex()) +
                                               " to compare them");
        }
        return attemptPosition_;
    }
    // Fetch the tail of an interrupted segment again: bytes counted as
    // received may be what the writer last stored only in part.
    const int64_t counted = segment->GetReceived();
    attemptPosition_ = resumable && counted > kResumeOverlap ? counted - kResumeOverlap : 0;
    // Without ranges every attempt rewrites the segment from its first byte,
    // so nothing stored stays to be joined.
    if (resumable && counted > attemptPosition_ &&
        !overlap_.Load(segment->GetFilePath(), segment->GetStart() + attemptPosition_,
                       counted - attemptPosition_)) {
        // Stored bytes that cannot be compared are fetched again whole.
        common::Log(common::kLogError, "Cannot read the stored bytes of segment " +
                                           std::to_string(segment->GetIndex()) +
                                           "; fetching it from its start");
        attemptPosition_ = 0;
    }
    segment->SetProgress(segment->GetStart() + attemptPosition_);
    return attemptPosition_;
}

CGeneralDownloader::~CGeneralDownloader() = default;

common::CResult CGeneralDownloader::DownloadImpl() {
    const std::shared_ptr<CProgress> progress = GetProgress();
    return CPass(*this, *progress).Run();
}

int32_t CGeneralDownloader::WriteData(const std::shared_ptr<CWriteRequest>& request,
                                      const std::shared_ptr<CFileSegmentInfo>& segment,
                                      int32_t& count, int64_t& offset) {
    request->SetSegmentInfo(segment);
    request->SetLength(count);
    request->SetDiscardFlag(0);
    request->SetOffset(offset);
    return GetWriter()->Write(request);
}

bool CGeneralDownloader::AdjustForBacklog(int32_t queued) {
    const std::optional<double> limit = CWriterBacklog::WorkerLimit(queued);
    if (!limit) {
        if (backlogThrottled_.load(std::memory_order_relaxed)) {
            std::lock_guard<platform::RecursiveLock> guard(lock_);
            CSpeedControlImpl::SetLimit(configuredLimit_);
            CSpeedControlImpl::SetEnabled(configuredEnabled_);
            backlogThrottled_.store(false, std::memory_order_relaxed);
        }
        return false;
    }
    CSpeedControlImpl::SetLimit(*limit);
    CSpeedControlImpl::SetEnabled(true);
    backlogThrottled_.store(true, std::memory_order_relaxed);
    return true;
}

bool CGeneralDownloader::IsBacklogThrottled() const {
    return backlogThrottled_.load(std::memory_order_relaxed);
}

void CGeneralDownloader::SetLimit(double limit) {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    configuredLimit_ = limit;
    CSpeedControlImpl::SetLimit(limit);
}

void CGeneralDownloader::SetEnabled(bool enabled) {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    configuredEnabled_ = enabled;
    CSpeedControlImpl::SetEnabled(enabled);
}

bool CGeneralDownloader::IsEnabled() const {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    return configuredEnabled_;
}

void CGeneralDownloader::BreakConnection() { socketBreaker_.Break(); }

void CGeneralDownloader::InterruptConnection() { socketBreaker_.Interrupt(); }

void CGeneralDownloader::Replace(uint64_t pass) {
    std::lock_guard<std::mutex> guard(replaceLock_);
    if (!receiving_ || pass != pass_) return;
    replacing_.store(true, std::memory_order_relaxed);
    InterruptConnection();
}

uint64_t CGeneralDownloader::BeginReceiving() {
    std::lock_guard<std::mutex> guard(replaceLock_);
    receiving_ = true;
    replacing_.store(false, std::memory_order_relaxed);
    return ++pass_;
}

bool CGeneralDownloader::EndReceiving() {
    std::lock_guard<std::mutex> guard(replaceLock_);
    if (!receiving_) return false;
    receiving_ = false;
    return replacing_.load(std::memory_order_relaxed);
}

}  // namespace downloader

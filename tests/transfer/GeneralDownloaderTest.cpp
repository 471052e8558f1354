#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "common/ResultCodes.h"
#include "common/Text.h"
#include "downloader/transfer/GeneralDownloader.h"
#include "downloader/transfer/Progress.h"
#include "downloader/transfer/WorkRange.h"
#include "downloader/writer/FileWriter.h"
#include "downloader/writer/WriteRequest.h"
#include "downloader/writer/WriterBacklog.h"
#include "platform/Event.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TestHttpServer.h"
#include "tests/transfer/SegmentFixture.h"

namespace downloader {
namespace {

namespace code = common::code;
using Events = std::vector<std::string>;

struct Write {
    int32_t count;
    int64_t offset;
    bool operator==(const Write&) const = default;
};

// Bytes in memory whose reads wait before the byte at `hold` until `release`
// is set; `held` tells that a read waits there.
class HeldBuffer : public std::streambuf {
public:
    HeldBuffer(std::string bytes, int64_t hold, platform::Event& held, platform::Event& release)
        : bytes_(std::move(bytes)), hold_(hold), held_(held), release_(release) {}

protected:
    int_type underflow() override {
        if (next_ >= bytes_.size()) return traits_type::eof();
        if (static_cast<int64_t>(next_) == hold_) {
            held_.Set();
            release_.Wait(-1);
        }
        const bool before = hold_ >= 0 && static_cast<int64_t>(next_) < hold_;
        const size_t stop =
            before ? std::min(bytes_.size(), static_cast<size_t>(hold_)) : bytes_.size();
        setg(bytes_.data() + next_, bytes_.data() + next_, bytes_.data() + stop);
        next_ = stop;
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string bytes_;
    size_t next_ = 0;
    const int64_t hold_;
    platform::Event& held_;
    platform::Event& release_;
};

// A worker whose stream comes from a test: an in-memory body, or a ranged GET
// on the test HTTP server. Records what it hands to the writer and what the
// pass asked for.
class TestStreamWorker : public CGeneralDownloader {
public:
    ~TestStreamWorker() override {
        Release();
        ShutdownThread();
    }

    /// Serves these bytes from the offset the pass asks for.
    void ServeBytes(std::string body) { body_ = std::move(body); }
    /// The served bytes stop before the one at `position` of the body until
    /// Release; `held` is set once a read waits there.
    void HoldAt(int64_t position) { holdAt_ = position; }
    void Release() { release_.Set(); }
    platform::Event held{platform::Event::Reset::kManual};
    /// Fetches from this address with a "Range" header instead.
    void ServeHttp(const testsupport::TestHttpServer& server, const std::string& path) {
        port_ = server.Port();
        path_ = path;
    }
    /// Every write request the pass handed over.
    std::vector<Write> Writes() const {
        std::lock_guard<std::mutex> guard(lock_);
        return writes_;
    }
    std::vector<int64_t> OpenOffsets() const {
        std::lock_guard<std::mutex> guard(lock_);
        return openOffsets_;
    }
    /// The segment's progress position when the stream was opened.
    int64_t ProgressAtOpen() const { return progressAtOpen_.load(); }
    /// Set once the pass has opened its stream.
    platform::Event opened{platform::Event::Reset::kManual};
    /// Set once an HTTP request has gone out, before its answer is read.
    platform::Event requestSent{platform::Event::Reset::kManual};

    using CGeneralDownloader::AdjustForBacklog;

protected:
    common::CResult LoginImpl() override {
        BeginAttempt(GetProgress()->GetInfo().GetSegment()->GetRangeFlag());
        return {};
    }
    common::CResult LogoutImpl() override { return {}; }

    void OpenStream(common::CResult& result, std::istream*& stream, int64_t& offset) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            openOffsets_.push_back(offset);
        }
        const auto segment = GetProgress()->GetInfo().GetSegment();
        progressAtOpen_ = segment->GetProgress();
        if (port_ == 0) {
            buffer_.emplace(body_.substr(static_cast<size_t>(offset)),
                            holdAt_ < 0 ? -1 : holdAt_ - offset, held, release_);
            memory_.emplace(&*buffer_);
            stream = &*memory_;
        } else {
            session_ = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port_);
            Poco::Net::HTTPRequest request("GET", path_, "HTTP/1.1");
            const int64_t last = GetRemoteBase(*segment) + GetLength(*segment) - 1;
            request.set("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(last));
            session_->sendRequest(request);
            GetSocketBreaker().Watch(session_->socket());
            requestSent.Set();
            stream = &session_->receiveResponse(response_);
            if (response_.getStatus() != 206) result.AddItem(-12000 - response_.getStatus(), L"");
        }
        opened.Set();
    }
    void CloseStream() override {
        GetSocketBreaker().Forget();
        session_.reset();
        memory_.reset();
        buffer_.reset();
    }
    int32_t WriteData(const std::shared_ptr<CWriteRequest>& request,
                      const std::shared_ptr<CFileSegmentInfo>& segment, int32_t& count,
                      int64_t& offset) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            writes_.push_back({count, offset});
        }
        return CGeneralDownloader::WriteData(request, segment, count, offset);
    }

private:
    std::string body_;
    int64_t holdAt_ = -1;
    platform::Event release_{platform::Event::Reset::kManual};
    std::optional<HeldBuffer> buffer_;
    std::optional<std::istream> memory_;
    uint16_t port_ = 0;
    std::string path_;
    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
    Poco::Net::HTTPResponse response_;
    mutable std::mutex lock_;
    std::vector<Write> writes_;
    std::vector<int64_t> openOffsets_;
    std::atomic<int64_t> progressAtOpen_{-2};
};

class GeneralDownloaderTest : public testing::SegmentFixture {
protected:
    void MakeWriter(int64_t size) {
        writer_ = std::make_shared<CFileWriter>(common::FromUtf8(DataPath()), size);
    }
    /// Attaches a worker to the writer and starts it on segment `index`.
    void Run(TestStreamWorker& worker, int32_t index) {
        worker.Attach(writer_);
        const CInfo info = InfoFor(index);
        worker.Start(&info);
    }
    /// Puts `bytes` into the data file at `offset`, as an earlier run stored them.
    void StoreOnDisk(int64_t offset, const std::string& bytes) {
        std::fstream file(DataPath(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(offset);
        ASSERT_TRUE(file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush());
    }
    /// Lets the writer store everything queued, then reads the data file.
    std::string FinishAndRead() {
        writer_->Finish(&writerDone_);
        EXPECT_TRUE(writerDone_.Wait(20000));
        return testsupport::ReadFile(DataPath());
    }

    // Outlives the writer: its thread may still be inside Set when Wait returns.
    platform::Event writerDone_{platform::Event::Reset::kManual};
    std::shared_ptr<CFileWriter> writer_;
    testing::LogCapture log_;
};

TEST_F(GeneralDownloaderTest, SmallReadsAreStagedIntoFullRequests) {
    const std::string body = testsupport::PatternBytes(10000);
    Plan(10000);
    MakeWriter(10000);
    TestStreamWorker worker;
    worker.ServeBytes(body);
    worker.SetMinReadSize(100);
    worker.SetMaxReadSize(100);
    Run(worker, 0);
    ASSERT_TRUE(listener_.WaitFor("complete"));

    // 81 reads collect 8100 bytes; the 82nd does not fit and goes out with
    // them; the last read flushes what collected since.
    EXPECT_EQ(worker.Writes(),
              (std::vector<Write>{{8100, 0}, {100, 8100}, {1700, 8200}, {100, 9900}}));
    EXPECT_EQ(FinishAndRead(), body);
    EXPECT_EQ(worker.GetProgress()->GetDownloaded(), 10000);
}

TEST_F(GeneralDownloaderTest, KnownLengthStreamEndingEarlyIsABrokenConnection) {
    Plan(1000);
    MakeWriter(1000);
    TestStreamWorker worker;
    worker.ServeBytes(testsupport::PatternBytes(700));
    worker.SetMinReadSize(8192);
    Run(worker, 0);
    ASSERT_TRUE(listener_.WaitFor("error", 2));
    EXPECT_EQ(listener_.Events(),
              (Events{"state Connecting", "state Downloading", "error", "state Failed", "error"}));
    EXPECT_EQ(worker.GetLastCode(), code::kConnectFailed);
    EXPECT_EQ(log_.LinesWith("Connection broken").size(), 1u);
    FinishAndRead();
    EXPECT_FALSE(Segment(0)->IsComplete());
    EXPECT_EQ(Segment(0)->GetReceived(), 700);
}

TEST_F(GeneralDownloaderTest, UnknownLengthEndsWithTheStreamAndKeepsItsLastSmallReads) {
    const std::string body = testsupport::PatternBytes(3000);
    Plan(-1);
    MakeWriter(0);
    TestStreamWorker worker;
    worker.ServeBytes(body);  // read a byte at a time: the pass's first second
    Run(worker, 0);
    ASSERT_TRUE(listener_.WaitFor("complete"));
    EXPECT_EQ(worker.Writes(), (std::vector<Write>{{3000, 0}}));
    EXPECT_EQ(FinishAndRead(), body);
    EXPECT_EQ(worker.GetProgress()->GetDownloaded(), 3000);
}

struct ResumeCase {
    const char* name;
    int64_t stored;
    int64_t reopenAt;
};

class ResumeOverlapTest : public GeneralDownloaderTest,
                          public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeOverlapTest, FetchesTheLastThousandBytesAgain) {
    const ResumeCase& c = GetParam();
    const std::string body = testsupport::PatternBytes(20000);
    Plan(20000, 2);
    MakeWriter(20000);
    const auto segment = Segment(1);
    if (c.stored >= 0) {
        StoreOnDisk(10000, body.substr(10000, static_cast<size_t>(c.stored)));
        segment->SetProgress(segment->GetStart() + c.stored);
    }
    TestStreamWorker worker;
    worker.ServeBytes(body);
    worker.SetMinReadSize(8192);
    Run(worker, 1);
    ASSERT_TRUE(listener_.WaitFor("complete"));
    EXPECT_EQ(worker.OpenOffsets(), std::vector<int64_t>{10000 + c.reopenAt});
    EXPECT_EQ(worker.ProgressAtOpen(), 10000 + c.reopenAt);
    EXPECT_EQ(FinishAndRead().substr(10000 + c.reopenAt), body.substr(10000 + c.reopenAt));
    EXPECT_TRUE(segment->IsComplete());
}

INSTANTIATE_TEST_SUITE_P(Table, ResumeOverlapTest,
                         ::testing::Values(ResumeCase{"Fresh", -1, 0},
                                           ResumeCase{"Under1000", 600, 0},
                                           ResumeCase{"Exactly1000", 1000, 0},
                                           ResumeCase{"Above1000", 5000, 4000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bytes fetched again must be those on disk: one differing byte means the
// server has another version, and nothing of it may reach the file.
TEST_F(GeneralDownloaderTest, FetchedAgainBytesThatDifferFromTheDiskEndThePass) {
    const std::string stored = testsupport::PatternBytes(20000, 1);
    std::string changed = stored;
    changed[10000 + 4500] ^= 0x55;  // inside the 1000 bytes before the recorded 5000
    Plan(20000, 2);
    MakeWriter(20000);
    StoreOnDisk(10000, stored.substr(10000, 5000));
    Segment(1)->SetProgress(Segment(1)->GetStart() + 5000);
    TestStreamWorker worker;
    worker.ServeBytes(changed);
    Run(worker, 1);
    ASSERT_TRUE(listener_.WaitFor("error"));
    EXPECT_EQ(worker.GetLastCode(), code::kRemoteChanged);
    // Only the matching bytes before the difference were handed on.
    for (const Write& write : worker.Writes()) EXPECT_LE(write.offset + write.count, 14500);
    EXPECT_EQ(FinishAndRead().substr(10000, 5000), stored.substr(10000, 5000));
}

// A helper takes over the rest of the range while the worker reads: the
// worker stops where its range now ends and hands on nothing past it.
TEST_F(GeneralDownloaderTest, LoweredEndStopsThePassThere) {
    const std::string body = testsupport::PatternBytes(400000);
    Plan(400000);
    MakeWriter(400000);
    TestStreamWorker worker;
    worker.ServeBytes(body);
    worker.HoldAt(100000);
    worker.SetMinReadSize(8192);
    const auto range = CWorkRange::WholeOf(*Segment(0));
    worker.Attach(writer_);
    const CInfo info = InfoFor(0);
    worker.Start(&info, range);
    ASSERT_TRUE(worker.held.Wait(20000));
    const std::optional<int64_t> middle = range->Split(8192);
    worker.Release();
    ASSERT_TRUE(middle);
    ASSERT_TRUE(listener_.WaitFor("complete"));

    int64_t handedEnd = 0;
    for (const Write& write : worker.Writes())
        handedEnd = std::max(handedEnd, write.offset + write.count);
    EXPECT_EQ(handedEnd, *middle);
    const std::string file = FinishAndRead();
    EXPECT_EQ(file.substr(0, *middle), body.substr(0, *middle));
    EXPECT_EQ(file.substr(*middle), std::string(400000 - *middle, '\0'));
    EXPECT_EQ(worker.GetProgress()->GetDownloaded(), *middle);
    EXPECT_EQ(Segment(0)->GetProgress(), *middle);
}

// A helper's connection breaks: the next attempt goes on from the bytes it
// handed over, and the segment's record stays with the range that starts it.
TEST_F(GeneralDownloaderTest, HelperRetriesFromItsHandedBytesAndLeavesTheRecordAlone) {
    const std::string body = testsupport::PatternBytes(400000);
    Plan(400000);
    MakeWriter(400000);
    Segment(0)->SetProgress(50000);
    config_->SetRetryCount(2);
    TestStreamWorker worker;
    worker.ServeBytes(body.substr(0, 300000));  // the first connection ends early
    listener_.OnNext("error", [&] { worker.ServeBytes(body); });
    worker.SetMinReadSize(8192);
    worker.Attach(writer_);
    const CInfo info = InfoFor(0);
    worker.Start(&info, std::make_shared<CWorkRange>(200000, 400000, 200000, false));
    ASSERT_TRUE(listener_.WaitFor("complete"));

    EXPECT_EQ(worker.OpenOffsets(), (std::vector<int64_t>{200000, 300000}));
    EXPECT_EQ(worker.ProgressAtOpen(), 50000);
    EXPECT_EQ(FinishAndRead().substr(200000), body.substr(200000));
    // Its bytes wait beyond the gap the first range has still to fill.
    EXPECT_EQ(Segment(0)->GetProgress(), 50000);
    EXPECT_EQ(worker.GetProgress()->GetDownloaded(), 200000);
}

struct BacklogCase {
    int32_t queued;
    double limit;
    bool enabled;
    bool throttled;
};

TEST(BacklogTest, WriterQueueLowersTheLimitUntilItDrains) {
    TestStreamWorker worker;
    worker.SetLimit(50.0);
    worker.SetEnabled(false);
    const BacklogCase table[] = {
        {7679, 50.0, false, false}, {7680, 8.0, true, true},    {10239, 8.0, true, true},
        {10240, 2.0, true, true},   {12799, 2.0, true, true},   {12800, 0.1, true, true},
        {100000, 0.1, true, true},  {7679, 50.0, false, false},
    };
    for (const BacklogCase& c : table) {
        SCOPED_TRACE(c.queued);
        EXPECT_EQ(worker.AdjustForBacklog(c.queued), c.throttled);
        EXPECT_EQ(worker.IsBacklogThrottled(), c.throttled);
        EXPECT_DOUBLE_EQ(worker.GetLimit(), c.limit);
        EXPECT_EQ(worker.CSpeedControlImpl::IsEnabled(), c.enabled);
        EXPECT_FALSE(worker.IsEnabled());  // the controller's switch is untouched
    }
}

TEST_F(GeneralDownloaderTest, StopDuringAThrottleSleepEndsThePass) {
    Plan(100000);
    MakeWriter(100000);
    TestStreamWorker worker;
    worker.ServeBytes(testsupport::PatternBytes(100000));
    worker.SetEnabled(true);
    worker.SetLimit(1.0);
    worker.SetSleepTime(600000);
    Run(worker, 0);
    ASSERT_TRUE(worker.opened.Wait(20000));
    worker.Stop();
    ASSERT_TRUE(listener_.WaitFor("state Idle"));
    EXPECT_EQ(listener_.Events(), (Events{"state Connecting", "state Downloading", "state Idle"}));
}

// A writer that reports a backlog on every request and lets the test say
// when it has taken its queue.
class BackloggedWriter : public CFileWriter {
public:
    BackloggedWriter(const std::string& path, std::function<void()> onWrite)
        : CFileWriter(common::FromUtf8(path), 1 << 20), onWrite_(std::move(onWrite)) {}
    ~BackloggedWriter() override { EndThread(); }

    int32_t Write(const std::shared_ptr<CWriteRequest>& request) override {
        CFileWriter::Write(request);
        onWrite_();
        return CWriterBacklog::kMild + 320;
    }
    int32_t GetPendingCount() const override { return pending.load(); }

    std::atomic<int32_t> pending{CWriterBacklog::kMild + 320};

private:
    std::function<void()> onWrite_;
};

TEST_F(GeneralDownloaderTest, BacklogSleepEndsOnceTheWriterHasTakenItsQueue) {
    constexpr int64_t kSize = 2 * CWriteRequest::kBufferSize;
    const std::string body = testsupport::PatternBytes(kSize);
    Plan(kSize);
    TestStreamWorker worker;
    // However long the sleep the backlog brings, the writer's swap ends it.
    auto writer =
        std::make_shared<BackloggedWriter>(DataPath(), [&] { worker.SetSleepTime(600000); });
    writer_ = writer;
    worker.ServeBytes(body);
    worker.SetMinReadSize(CWriteRequest::kBufferSize);
    Run(worker, 0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!worker.IsBacklogThrottled() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(worker.IsBacklogThrottled());
    writer->pending = 0;
    if (!listener_.WaitFor("complete")) {
        worker.Stop();  // ends the sleep, so the test ends
        FAIL() << "the backlog sleep outlasted the backlog";
    }
    EXPECT_EQ(FinishAndRead(), body);
}

// A writer whose queue the test fills and empties: full from the second
// request handed in until the test empties it. Counts the requests and how
// often a producer looked at the queue.
class FillingWriter : public CFileWriter {
public:
    explicit FillingWriter(const std::string& path)
        : CFileWriter(common::FromUtf8(path), 1 << 16) {}
    ~FillingWriter() override { EndThread(); }

    int32_t Write(const std::shared_ptr<CWriteRequest>& request) override {
        if (++writes == 2) pending = full;
        return CFileWriter::Write(request);
    }
    int32_t GetPendingCount() const override {
        ++looks;
        return pending.load();
    }

    static constexpr int32_t full = 4;
    std::atomic<int32_t> pending{0};
    std::atomic<int> writes{0};
    mutable std::atomic<int> looks{0};
};

enum class Ending { kWriterTakesItsQueue, kStop };

class WriterQueueLimitTest : public GeneralDownloaderTest,
                             public ::testing::WithParamInterface<Ending> {};

TEST_P(WriterQueueLimitTest, AWorkerWaitsForAFullWriterAndStillHearsAStop) {
    constexpr int64_t kSize = 8 * CWriteRequest::kBufferSize;
    const std::string body = testsupport::PatternBytes(kSize);
    Plan(kSize);
    config_->SetWriterQueueLimit(FillingWriter::full * CWriteRequest::kBufferSize);
    auto writer = std::make_shared<FillingWriter>(DataPath());
    writer_ = writer;
    TestStreamWorker worker;
    worker.ServeBytes(body);
    worker.SetMinReadSize(CWriteRequest::kBufferSize);
    Run(worker, 0);
    // Either the worker looks at the full queue again and again, or, queuing
    // on, it hands in the whole body.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (writer->looks < 3 && writer->writes < 8 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(writer->writes, 2);
    if (GetParam() == Ending::kStop) {
        worker.Stop();
        ASSERT_TRUE(listener_.WaitFor("state Idle"));
        EXPECT_EQ(writer->writes, 2);
        return;
    }
    writer->pending = 0;
    ASSERT_TRUE(listener_.WaitFor("complete"));
    EXPECT_EQ(FinishAndRead(), body);
}

INSTANTIATE_TEST_SUITE_P(Endings, WriterQueueLimitTest,
                         ::testing::Values(Ending::kWriterTakesItsQueue, Ending::kStop));

TEST_F(GeneralDownloaderTest, LimitedPassSamplesOnceASecondsWorthHasArrived) {
    // Bytes from memory arrive far faster than the limit: the first sample,
    // which sets the speed and starts the throttling, must come after about
    // one second's worth of the limit, not after one second of reading.
    constexpr int64_t kSize = 16 * 1024 * 1024;
    constexpr double kLimitKiB = 16.0;
    Plan(kSize);
    MakeWriter(kSize);
    TestStreamWorker worker;
    worker.ServeBytes(testsupport::PatternBytes(kSize));
    worker.SetEnabled(true);
    worker.SetLimit(kLimitKiB);
    Run(worker, 0);
    while (worker.GetSpeed() == 0.0 && worker.GetState()->GetValue() != WorkerState::kCompleted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int64_t atFirstSample = worker.GetProgress()->GetDownloaded();
    EXPECT_GT(worker.GetSpeed(), 0.0);
    EXPECT_LE(atFirstSample, static_cast<int64_t>(2 * kLimitKiB * 1024));
    worker.Stop();
    ASSERT_TRUE(listener_.WaitFor("state Idle"));
}

TEST_F(GeneralDownloaderTest, ThreeWorkersFetchTheirRangesFromTheServer) {
    const std::string body = testsupport::PatternBytes(300000, 7);
    testsupport::TestHttpServer server;
    server.AddBytes("/file.bin", body);
    Plan(300000, 3);
    MakeWriter(300000);
    std::vector<std::unique_ptr<TestStreamWorker>> workers;
    for (int32_t index = 0; index < 3; ++index) {
        workers.push_back(std::make_unique<TestStreamWorker>());
        workers.back()->ServeHttp(server, "/file.bin");
        Run(*workers.back(), index);
    }
    ASSERT_TRUE(listener_.WaitFor("complete", 3));
    EXPECT_EQ(FinishAndRead(), body);
    std::vector<std::string> ranges;
    for (const auto& request : server.RequestsFor("/file.bin")) {
        ranges.push_back(request.Header("Range").value_or(""));
    }
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-99999", "bytes=100000-199999",
                                                "bytes=200000-299999"}));
}

TEST_F(GeneralDownloaderTest, DestructionShutsDownAStalledConnection) {
    testsupport::TestHttpServer server;
    testsupport::Route route = testsupport::Route::Bytes(testsupport::PatternBytes(50000));
    route.headerDelay = std::chrono::minutes(10);
    server.AddRoute("/stall.bin", route);
    Plan(50000);
    MakeWriter(50000);
    auto worker = std::make_unique<TestStreamWorker>();
    worker->ServeHttp(server, "/stall.bin");
    worker->SetExitWait(50);
    Run(*worker, 0);
    ASSERT_TRUE(worker->requestSent.Wait(20000));
    // The thread waits for an answer that does not come and cannot see its
    // exit request; only shutting its socket down lets the join return.
    worker.reset();
    EXPECT_EQ(listener_.Events(),
              (Events{"state Connecting", "state Downloading", "state Failed", "error"}));
    EXPECT_EQ(log_.LinesWith("Error Code: ").size(), 1u);
}

}  // namespace
}  // namespace downloader

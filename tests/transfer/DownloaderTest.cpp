/*
 * Exercises the attempt loop of CDownloader without a network: a worker with scripted results
 * stands in for a protocol, and the tests compare the events, error codes and counters it leaves
 * behind. The loop runs on the worker's own thread, so a test waits for an event on the listener
 * before it looks at anything. Hooks that stop, start or restart the worker run from inside an
 * event and must be set before the worker begins. The cases cover retry limits, failures that are
 * not retried, the forbidden state, requests made during a wait, input that needs no login, and
 * destruction during a blocked pass.
 */
#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/ResultCodes.h"
#include "downloader/protocol/HttpAnswerCheck.h"
#include "downloader/transfer/Downloader.h"
#include "downloader/transfer/Progress.h"
#include "platform/Event.h"
#include "tests/transfer/SegmentFixture.h"
#include "tests/transfer/WorkerRecorder.h"

namespace downloader {
namespace {

namespace code = common::code;
using Events = std::vector<std::string>;

// A worker whose attempts follow a script: each attempt's login code and
// pass code (0 completes the segment). Past the script's end every attempt
// repeats the last entry.
class ScriptedWorker : public CDownloader {
public:
    // Logins and passes are counted separately, and each counter picks its own entry. After a
    // failed login the two drift apart: with {{kLoginFailed, 0}, {0, 0}} the second login reads
    // entry 1, but the first pass still reads entry 0.
    struct Attempt {
        int32_t login = 0;
        int32_t pass = 0;
        bool loginThrows = false;
        bool blockInPass = false;  ///< the pass blocks until the connection is broken
    };

    explicit ScriptedWorker(std::vector<Attempt> script) : script_(std::move(script)) {}
    // The thread must end here, while this class is still whole: it calls the overrides below and
    // uses script_ and broken_, which are gone by the time the base destructor runs.
    ~ScriptedWorker() override { ShutdownThread(); }

    int Logins() const { return logins_.load(); }
    int Passes() const { return passes_.load(); }
    /// Set when a blocking pass has begun.
    platform::Event passBlocked{platform::Event::Reset::kManual};

protected:
    common::CResult LoginImpl() override {
        const Attempt attempt = Current(logins_++);
        // Leaves LoginImpl by exception instead of by a result, the path that is reported as
        // kLoginImplFailed.
        if (attempt.loginThrows) throw Poco::Net::ConnectionRefusedException("127.0.0.1");
        common::CResult result;
        if (attempt.login != 0) result.AddItem(attempt.login, L"scripted login");
        return result;
    }
    common::CResult DownloadImpl() override {
        const Attempt attempt = Current(passes_++);
        if (attempt.blockInPass) {
            // Signals before blocking, so a test that has seen passBlocked knows that the thread
            // is already inside the pass.
            passBlocked.Set();
            broken_.Wait(-1);
            NoteAsAWorkerWould(code::kConnectFailed);
            return Coded(code::kConnectFailed);
        }
        // A completed segment is announced through the state; the result below then carries code
        // 0.
        if (attempt.pass == 0) GetState()->SetValue(WorkerState::kCompleted);
        NoteAsAWorkerWould(attempt.pass);
        return Coded(attempt.pass);
    }
    common::CResult LogoutImpl() override { return {}; }
    void BreakConnection() override { broken_.Set(); }

private:
    // What the protocol workers note where they find a failure: a broken
    // connection and a refused answer are tried again, a limit waits for a slot.
    void NoteAsAWorkerWould(int32_t failure) {
        // Failures outside both branches, such as kWriteFailed, get no note, and the tests expect
        // them to end the download without another attempt.
        if (failure == code::kConnectFailed) {
            // HTTP codes run downwards from the status: 404 is -12404. The range therefore reads
            // backwards, from HttpStatus(100) down to just above HttpStatus(1000), and the
            // subtraction turns the code back into the positive status.
            NoteFailure({failure, CExchangeFailure::Action::kRetry});
        } else if (failure <= code::HttpStatus(100) && failure > code::HttpStatus(1000)) {
            NoteFailure(RefusedAnswer(code::kLibraryException - failure));
        }
    }
    static common::CResult Coded(int32_t code) {
        common::CResult result(L"DownloadImpl");
        result.AddItem(code, L"scripted");
        return result;
    }
    Attempt Current(int index) const {
        // With two entries, index 3 is cut to 1 and repeats the last one. The script needs at
        // least one entry: for an empty one size() - 1 wraps around and at() throws.
        return script_.at(std::min<size_t>(static_cast<size_t>(index), script_.size() - 1));
    }

    const std::vector<Attempt> script_;
    // Atomic because the worker's thread counts while the test's thread reads.
    std::atomic<int> logins_{0};
    std::atomic<int> passes_{0};
    // Manual reset keeps the break in force, so one that comes before the pass starts to wait is
    // not lost.
    platform::Event broken_{platform::Event::Reset::kManual};
};

class DownloaderTest : public testing::SegmentFixture {
protected:
    void SetUp() override { Plan(1000); }

    // The worker may already have fired events when this returns. A test that needs a hook creates
    // the worker itself and calls Begin after setting it.
    std::unique_ptr<ScriptedWorker> StartWorker(std::vector<ScriptedWorker::Attempt> script) {
        auto worker = std::make_unique<ScriptedWorker>(std::move(script));
        Begin(*worker);
        return worker;
    }
    // Attaches and starts a worker made by the test, so that hooks can be
    // set on the listener before its first event can fire.
    void Begin(ScriptedWorker& worker) {
        // No writer is needed, since a scripted pass stores no bytes, but Attach must still come
        // before Start or the start is ignored.
        worker.Attach(nullptr);
        const CInfo info = InfoFor(0);
        worker.Start(&info);
    }
    // The codes of the error events, in order, read from their log lines.
    std::vector<int32_t> ErrorCodes() const {
        std::vector<int32_t> codes;
        for (const auto& line : log_.LinesWith("FireErrorEvent: ")) {
            // The marker " Error: " is 8 characters long, so the number starts right after it;
            // stoi stops at the first character that is not a digit.
            codes.push_back(std::stoi(line.substr(line.find(" Error: ") + 8)));
        }
        return codes;
    }

    testing::LogCapture log_;
};

// One row: the configured retry count, the code that each pass returns, and the number of attempts
// and the exact events expected from them.
struct RetryCase {
    const char* name;
    int32_t retryCount;
    int32_t failure;
    int attempts;
    Events events;
};

class RetryCountTest : public DownloaderTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryCountTest, GivesUpAfterRetryCountAttempts) {
    const RetryCase& c = GetParam();
    config_->SetRetryCount(c.retryCount);
    const auto worker = StartWorker({{0, c.failure}});
    const std::string last = c.events.back();
    // Waits for the last event by its count, so that the whole list is there to compare. Three
    // failed attempts give three "error" events plus a final one for giving up, four in all; a 403
    // ends with a single "forbidden".
    ASSERT_TRUE(listener_.WaitFor(last, c.failure == code::HttpStatus(403) ? 1 : c.attempts + 1));
    worker->GetState()->RequestExit();

    EXPECT_EQ(listener_.Events(), c.events);
    EXPECT_EQ(worker->Logins(), c.attempts);
    std::vector<int32_t> expected(c.attempts, c.failure);
    // Giving up adds an error event of its own, except after a 403, where the forbidden event
    // takes its place. The log line about retries is expected in both cases.
    if (c.failure != code::HttpStatus(403)) expected.push_back(code::kTooManyRetries);
    EXPECT_EQ(ErrorCodes(), expected);
    EXPECT_EQ(log_.LinesWith("Excessive number of retries").size(), 1u);
}

// The first "error" belongs to the attempt, the second, after "state Failed", to giving up.
const Events kOneFailure{"state Connecting", "state Downloading", "error", "state Failed", "error"};

// A retry count of 0 still allows one attempt, the same as 1.
INSTANTIATE_TEST_SUITE_P(
    Table, RetryCountTest,
    ::testing::Values(RetryCase{"NoRetries", 0, code::kConnectFailed, 1, kOneFailure},
                      RetryCase{"OneAttempt", 1, code::kConnectFailed, 1, kOneFailure},
                      RetryCase{
                          "ThreeAttempts",
                          3,
                          code::kConnectFailed,
                          3,
                          {"state Connecting", "state Downloading", "error", "state Connecting",
                           "state Downloading", "error", "state Connecting", "state Downloading",
                           "error", "state Failed", "error"}},
                      RetryCase{"ForbiddenOnce",
                                0,
                                code::HttpStatus(403),
                                1,
                                {"state Connecting", "state Downloading", "error",
                                 "state Forbidden", "forbidden"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, SuccessfulPassCompletesAndEndsTheThread) {
    const auto worker = StartWorker({{0, 0}});
    ASSERT_TRUE(listener_.WaitFor("complete"));
    EXPECT_EQ(listener_.Events(),
              (Events{"state Connecting", "state Downloading", "state Completed", "complete"}));
    EXPECT_TRUE(worker->IsReceivingStarted());
    EXPECT_EQ(worker->GetLastCode(), 0);
    // The thread has ended: an exit request is answered at once.
    EXPECT_TRUE(worker->GetState()->RequestExit(20000));
}

TEST_F(DownloaderTest, FailedLoginIsRetriedWithoutAReceivePass) {
    config_->SetRetryCount(2);
    // The first pass reads entry 0, whose pass code is 0, so it completes although that entry's
    // login failed.
    const auto worker = StartWorker({{code::kLoginFailed, 0}, {0, 0}});
    ASSERT_TRUE(listener_.WaitFor("complete"));
    EXPECT_EQ(listener_.Events(), (Events{"state Connecting", "error", "state Connecting",
                                          "state Downloading", "state Completed", "complete"}));
    EXPECT_EQ(worker->Passes(), 1);
    EXPECT_EQ(ErrorCodes(), std::vector<int32_t>{code::kLoginFailed});
}

TEST_F(DownloaderTest, NonRetryableFailuresEndInStateFiveAtOnce) {
    // Leaves room for more attempts, so a count of one shows that the failure itself ended the
    // download.
    config_->SetRetryCount(3);
    {
        const auto worker = StartWorker({{0, code::kWriteFailed}});
        ASSERT_TRUE(listener_.WaitFor("state Failed"));
        EXPECT_EQ(worker->Passes(), 1);
        EXPECT_EQ(worker->GetLastCode(), code::kWriteFailed);
    }
    {
        // A library exception while logging in is not retried either.
        const auto worker = StartWorker({{0, 0, true}});
        // The listener still holds the first worker's events, so this worker's failure is the
        // second "state Failed".
        ASSERT_TRUE(listener_.WaitFor("state Failed", 2));
        EXPECT_EQ(worker->Logins(), 1);
    }
    // One code per worker and no kTooManyRetries: these endings do not count as running out of
    // attempts.
    EXPECT_EQ(ErrorCodes(), (std::vector<int32_t>{code::kWriteFailed, code::kLoginImplFailed}));
    EXPECT_EQ(log_.LinesWith("Login Implement fail").size(), 1u);
}

TEST_F(DownloaderTest, RefusedRangeAnswerLeavesTheLastCode) {
    config_->SetRetryCount(3);
    const auto worker = std::make_unique<ScriptedWorker>(std::vector<ScriptedWorker::Attempt>{
        {0, code::HttpStatus(404)}, {0, code::HttpStatus(200)}, {0, 0}});
    std::atomic<int32_t> afterRefusal{0};
    // The outer hook runs at the first error and sets the inner one, which reads the last code at
    // the second. There the 200 has been reported as an error, yet the last code is still that of
    // the 404.
    listener_.OnNext(
        "error", [&] { listener_.OnNext("error", [&] { afterRefusal = worker->GetLastCode(); }); });
    Begin(*worker);
    ASSERT_TRUE(listener_.WaitFor("complete"));
    EXPECT_EQ(ErrorCodes(), (std::vector<int32_t>{-12404, -12200}));
    EXPECT_EQ(afterRefusal.load(), -12404);
    EXPECT_EQ(worker->GetLastCode(), 0);
}

TEST_F(DownloaderTest, ForbiddenWorkerWaitsThenRestartsWithAFreshCountAndAborts) {
    config_->SetRetryCount(2);
    const auto worker = std::make_unique<ScriptedWorker>(
        std::vector<ScriptedWorker::Attempt>{{0, code::HttpStatus(403)}});
    // The task restarts from inside the event, before the worker's
    // Download has even returned.
    listener_.OnNext("forbidden", [&] { worker->Restart(); });
    Begin(*worker);
    ASSERT_TRUE(listener_.WaitFor("forbidden"));
    ASSERT_TRUE(listener_.WaitFor("forbidden", 2));
    // Two attempts before the restart and two after it. The hook runs for one event only, so the
    // second "forbidden" leaves the worker waiting.
    EXPECT_EQ(worker->Logins(), 4);  // two more attempts: the count started again
    EXPECT_EQ(worker->GetState()->GetValue(), WorkerState::kForbidden);

    // Abort ends the wait in the failed state without an error event, which is why the expected
    // list closes with "state Failed".
    worker->Abort();
    ASSERT_TRUE(listener_.WaitFor("state Failed"));
    const Events attempt{"state Connecting", "state Downloading", "error"};
    Events expected;
    for (int round = 0; round < 2; ++round) {
        expected.insert(expected.end(), attempt.begin(), attempt.end());
        expected.insert(expected.end(), attempt.begin(), attempt.end());
        expected.insert(expected.end(), {"state Forbidden", "forbidden"});
    }
    expected.push_back("state Failed");
    EXPECT_EQ(listener_.Events(), expected);
}

TEST_F(DownloaderTest, AbortOutsideTheForbiddenStateDoesNothing) {
    const auto worker = StartWorker({{0, 0}});
    ASSERT_TRUE(listener_.WaitFor("complete"));
    worker->Abort();
    // An empty queue shows that Abort left no request behind for the finished worker.
    EXPECT_EQ(worker->GetState()->GetQueuedCount(), 0);
}

TEST_F(DownloaderTest, StopDuringTheWaitBetweenAttemptsEndsIt) {
    config_->SetRetryCount(3);
    config_->SetRetryInterval(600000);
    const auto worker = std::make_unique<ScriptedWorker>(
        std::vector<ScriptedWorker::Attempt>{{0, code::kConnectFailed}});
    // The stop arrives from inside the error event, before the wait has begun, and must still end
    // it. The worker goes idle rather than failed, with no second error.
    listener_.OnNext("error", [&] { worker->Stop(); });
    Begin(*worker);
    ASSERT_TRUE(listener_.WaitFor("state Idle"));
    EXPECT_EQ(listener_.Events(),
              (Events{"state Connecting", "state Downloading", "error", "state Idle"}));
    EXPECT_EQ(worker->Logins(), 1);
}

TEST_F(DownloaderTest, StartRequestDuringADownloadIsConsumed) {
    config_->SetRetryCount(3);
    config_->SetRetryInterval(600000);
    const auto worker = std::make_unique<ScriptedWorker>(
        std::vector<ScriptedWorker::Attempt>{{0, code::kConnectFailed}, {0, 0}});
    const CInfo again = InfoFor(0);
    // With so long an interval, the second attempt comes from this request and not from the wait
    // running out.
    listener_.OnNext("error", [&] { worker->Start(&again); });
    Begin(*worker);
    ASSERT_TRUE(listener_.WaitFor("complete"));
    EXPECT_EQ(worker->Logins(), 2);
    EXPECT_EQ(worker->GetState()->GetQueuedCount(), 0);
    EXPECT_TRUE(worker->GetState()->RequestExit(20000));
    // Counted again after the thread has ended: a start request left in the queue would have led
    // to a third login.
    EXPECT_EQ(worker->Logins(), 2);
}

TEST_F(DownloaderTest, StartBeforeAttachDoesNothing) {
    ScriptedWorker worker({{0, 0}});
    const CInfo info = InfoFor(0);
    worker.Start(&info);
    EXPECT_EQ(worker.GetProgress(), nullptr);
    EXPECT_EQ(worker.GetState()->GetQueuedCount(), 0);
}

TEST_F(DownloaderTest, EmptyAddressFailsValidationWithoutLogin) {
    ScriptedWorker worker({{0, 0}});
    worker.Attach(nullptr);
    const CInfo info = InfoFor(0, L"");
    worker.Start(&info);
    ASSERT_TRUE(listener_.WaitFor("error"));
    // The order differs from a failed attempt: the state changes first, and no "state Connecting"
    // appears because validation comes before the login.
    EXPECT_EQ(listener_.Events(), (Events{"state Failed", "error"}));
    EXPECT_EQ(worker.Logins(), 0);
    EXPECT_EQ(ErrorCodes(), std::vector<int32_t>{code::kInvalidInfo});
    EXPECT_EQ(log_.LinesWith("Failed to get download Url from INFO").size(), 1u);
}

TEST_F(DownloaderTest, EmptySegmentCompletesWithoutARequest) {
    Plan(1, 2);  // one byte in two segments: the first holds nothing
    ASSERT_EQ(Segment(0)->GetEnd(), Segment(0)->GetStart());
    // The script would fail if it were used, so completing proves that no attempt was made.
    ScriptedWorker worker({{0, code::kConnectFailed}});
    worker.Attach(nullptr);
    const CInfo info = InfoFor(0);
    worker.Start(&info);
    ASSERT_TRUE(listener_.WaitFor("complete"));
    EXPECT_EQ(listener_.Events(), (Events{"state Completed", "complete"}));
    EXPECT_EQ(worker.Logins(), 0);
    EXPECT_TRUE(Segment(0)->IsComplete());
}

TEST_F(DownloaderTest, DestructionBreaksTheConnectionOfABlockedThread) {
    auto worker = StartWorker({{0, 0, false, true}});
    worker->SetExitWait(50);
    // Without this wait the thread might see the exit request before it blocks, and the broken
    // connection would go untested.
    ASSERT_TRUE(worker->passBlocked.Wait(20000));
    // The thread never looks at its requests while blocked: only breaking
    // its connection lets the destructor's join return.
    worker.reset();
    // The broken pass returns kConnectFailed, so the events are those of one failed attempt. The
    // thread has been joined, so the list can no longer grow.
    EXPECT_EQ(listener_.Events(), kOneFailure);
}

}  // namespace
}  // namespace downloader

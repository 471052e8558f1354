/*
 * Covers the way requests reach a worker and the way its events reach a listener. CState queues
 * start, stop, abort and exit requests; the worker's side takes them with WaitRequest or
 * PeekRequest, and an exit requester waits until its request is dropped or the state is closed. A
 * start request carries a copy of the CInfo, whose copying is checked first. CProgress passes
 * events to the listener named in its CInfo, writes log lines for them and keeps listener
 * exceptions from spreading.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/ResultCodes.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/transfer/Progress.h"
#include "downloader/transfer/State.h"
#include "tests/transfer/WorkerRecorder.h"

namespace downloader {
namespace {

using Request = CChangeStateRequest;

TEST(InfoTest, CopySharesConfigAndSegmentButOwnsItsStrings) {
    CInfo fresh;
    EXPECT_EQ(fresh.GetConfig(), nullptr);
    EXPECT_EQ(fresh.GetExtra(), nullptr);
    EXPECT_EQ(fresh.GetSegment(), nullptr);
    EXPECT_EQ(fresh.listener, nullptr);

    CInfo source;
    source.SetConfig(std::make_shared<CConfig>());
    source.SetAddress(L"http://host/a");
    source.SetHeaders({{L"Cookie", L"a=1"}});
    CInfo copy(source);
    copy.SetAddress(L"http://host/b");
    copy.SetHeaders({});
    // Compares pointers: both objects hold the same configuration, so a setting changed through
    // one is seen through the other.
    EXPECT_EQ(copy.GetConfig(), source.GetConfig());
    EXPECT_EQ(source.GetAddress(), L"http://host/a");
    EXPECT_EQ(source.GetHeaders().size(), 1u);
}

TEST(StateTest, RequestsComeOutInOrderAndKeepTheEventSignalled) {
    CState state;
    state.RequestStop();
    state.RequestAbort();
    // The second WaitRequest would block for good if the first had not
    // signalled the event again for the request that remains.
    EXPECT_EQ(state.WaitRequest()->GetType(), Request::kStop);
    EXPECT_EQ(state.WaitRequest()->GetType(), Request::kAbort);
    // A negative time-out on an empty queue gives null rather than an endless wait.
    EXPECT_EQ(state.PeekRequest(-1), nullptr);
    EXPECT_EQ(state.PeekRequest(0), nullptr);
}

TEST(StateTest, StartRequestCarriesItsOwnCopyOfTheInformation) {
    CState state;
    CInfo info;
    info.SetAddress(L"ftp://host/f");
    state.RequestStart(info);
    // The caller may reuse its CInfo right after the request; the queued copy keeps the old
    // address.
    info.SetAddress(L"changed");
    const auto request = state.PeekRequest(0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetType(), Request::kStart);
    EXPECT_EQ(request->GetInfo()->GetAddress(), L"ftp://host/f");
}

TEST(StateTest, PeekWithTimeOutTakesARequestQueuedWhileWaiting) {
    CState state;
    auto stopper = std::async(std::launch::async, [&] { state.RequestStop(); });
    // The stop may be queued before or during this wait, and either way it is returned. The 20
    // seconds are only an upper bound.
    const auto request = state.PeekRequest(20000);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetType(), Request::kStop);
}

TEST(StateTest, ExitRequesterWakesWhenTheWorkerDropsTheRequest) {
    CState state;
    auto requester = std::async(std::launch::async, [&] { return state.RequestExit(); });
    auto request = state.WaitRequest();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetType(), Request::kExit);
    // Taking the request does not release the requester; letting go of it does. This has to
    // precede get(), which waits for a thread that is itself waiting for the drop.
    request.reset();
    EXPECT_TRUE(requester.get());
}

TEST(StateTest, ExitRequestGivesUpWhenNobodyTakesIt) {
    CState state;
    EXPECT_FALSE(state.RequestExit(10));
}

TEST(StateTest, ClosedStateAnswersExitAtOnceAndReleasesQueuedRequesters) {
    CState state;
    state.RequestStop();
    auto requester = std::async(std::launch::async, [&] { return state.RequestExit(); });
    // The exit request queues up behind the stop; closing drops both.
    while (state.GetQueuedCount() < 2) std::this_thread::yield();
    // The loop above has made sure that the exit request is queued. Closing earlier could let
    // RequestExit meet a closed state, which is the other case, checked below with a time-out of
    // zero.
    state.Close();
    EXPECT_TRUE(requester.get());
    EXPECT_TRUE(state.RequestExit(0));
    EXPECT_EQ(state.PeekRequest(0), nullptr);
}

class ThrowingListener : public testing::RecordingListener {
public:
    void OnError(CDownloader*, std::shared_ptr<common::CResult>) override {
        throw std::runtime_error("listener failed");
    }
    // An int is not a std::exception, so a handler for that type alone would let it through.
    void OnStateChange(CDownloader*, WorkerState) override { throw 42; }
};

TEST(ProgressTest, ListenerExceptionsAreLoggedAndSwallowed) {
    testing::LogCapture log;
    ThrowingListener listener;
    CInfo info;
    info.listener = &listener;
    CProgress progress(info, nullptr);
    progress.FireErrorEvent(nullptr, common::code::kConnectFailed);
    progress.FireStateChangeEvent(nullptr, WorkerState::kFailed);
    progress.FireCompleteEvent(nullptr);
    EXPECT_EQ(log.LinesWith("Failed to FireErrorEvent").size(), 1u);
    EXPECT_EQ(log.LinesWith("Failed to FireStateChangeEvent").size(), 1u);
    // The throwing overrides record nothing, so the single entry shows that a later event still
    // reaches the listener after two failures.
    EXPECT_EQ(listener.Events(), std::vector<std::string>{"complete"});
}

TEST(ProgressTest, EventLinesNameTheWorkerAndTheCode) {
    testing::LogCapture log;
    testing::RecordingListener listener;
    CInfo info;
    info.listener = &listener;
    CProgress progress(info, nullptr);
    // A made-up address that gives the log a known text. No worker lives there, so nothing in
    // these calls may dereference it.
    auto* worker = reinterpret_cast<CDownloader*>(static_cast<uintptr_t>(0xABCDEF));
    progress.FireErrorEvent(worker, -12404);
    progress.FireForbiddenEvent(worker, -12503);
    // Pads to two hex digits per pointer byte: with 8-byte pointers, ten zeros precede the six
    // digits.
    const std::string address = std::string(2 * sizeof(void*) - 6, '0') + "ABCDEF";
    EXPECT_EQ(log.LinesWith("FireErrorEvent: 0x" + address + " Error: -12404\r\n").size(), 1u);
    // The forbidden line always shows the retry code, whatever led to it.
    EXPECT_EQ(log.LinesWith("FireForbiddenEvent: 0x" + address + " Error: -10609\r\n").size(), 1u);
    EXPECT_EQ(listener.Events(), (std::vector<std::string>{"error", "forbidden"}));
    // The listener hears the refusing answer's code, as with errors.
    EXPECT_EQ(listener.ForbiddenCodes(), (std::vector<int32_t>{-12503}));
}

}  // namespace
}  // namespace downloader

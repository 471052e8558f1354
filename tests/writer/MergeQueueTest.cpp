// The merge queue's hand-out order, cancel by task id and stop.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/ResultCodes.h"
#include "downloader/layout/FilePart.h"
#include "downloader/writer/MergeFileManager.h"
#include "downloader/writer/MergeFileQueue.h"
#include "downloader/writer/MergeRequest.h"

namespace downloader {
namespace {

using RequestPtr = std::shared_ptr<CMergeRequest>;

// A request whose first part records a target file of totalSize bytes; the
// queue looks at nothing else.
RequestPtr RequestFor(int64_t taskId, int64_t totalSize) {
    // The paths name nothing that has to exist: these tests queue, take and finish requests but
    // never merge a file, so the recorded size alone decides which list a request joins.
    auto part = std::make_shared<CFilePart>(-1, L"/nonexistent/part", false);
    part->SetTotalSize(totalSize);
    return std::make_shared<CMergeRequest>(taskId, CMergeRequest::PartList{part}, L"/nonexistent/t",
                                           1, 1);
}

// Take blocks while a running queue holds nothing of the wanted kind, so callers add the request
// first; a missing one would hang the test rather than fail it. If Take returns false, the null
// request also fails the caller's comparison.
RequestPtr TakeOne(CMergeFileQueue& queue, int32_t kind) {
    RequestPtr request;
    EXPECT_TRUE(queue.Take(request, kind));
    return request;
}

TEST(MergeFileQueueTest, HandsOutSmallFilesFirstEachKindInSubmissionOrder) {
    CMergeFileQueue queue(CMergeFileManager::kSizeThreshold);
    const RequestPtr large1 = RequestFor(1, int64_t{1} << 30);
    const RequestPtr small1 = RequestFor(2, 1 << 20);
    // The threshold itself counts as large: 16777216 bytes goes to the large list, while 16777215
    // still goes to the small one.
    const RequestPtr exactlyThreshold = RequestFor(3, 16777216);
    const RequestPtr justBelow = RequestFor(4, 16777215);
    for (const auto& request : {large1, small1, exactlyThreshold, justBelow}) queue.Add(request);

    EXPECT_EQ(queue.GetSmallRequests().size(), 2u);
    EXPECT_EQ(queue.GetLargeRequests().size(), 2u);
    // large1 was added first yet comes out third, because kTakeAny empties the small list before
    // it touches the large one.
    EXPECT_EQ(TakeOne(queue, CMergeFileQueue::kTakeAny), small1);
    EXPECT_EQ(TakeOne(queue, CMergeFileQueue::kTakeAny), justBelow);
    EXPECT_EQ(TakeOne(queue, CMergeFileQueue::kTakeAny), large1);
    EXPECT_EQ(TakeOne(queue, CMergeFileQueue::kTakeAny), exactlyThreshold);
}

TEST(MergeFileQueueTest, TakeKindLimitsWhatIsHandedOut) {
    CMergeFileQueue queue(CMergeFileManager::kSizeThreshold);
    const RequestPtr small = RequestFor(1, 100);
    const RequestPtr large = RequestFor(2, int64_t{1} << 30);
    queue.Add(small);
    queue.Add(large);

    // The small request was added earlier, so getting the large one shows that the kind, not the
    // age, decided.
    EXPECT_EQ(TakeOne(queue, CMergeFileQueue::kTakeLarge), large);
    EXPECT_EQ(TakeOne(queue, CMergeFileQueue::kTakeSmall), small);
    RequestPtr none;
    // 7 is none of the kinds, so Take returns false at once and leaves the pointer null, although
    // the queue is empty by now and a valid kind would block.
    EXPECT_FALSE(queue.Take(none, 7));
    EXPECT_EQ(none, nullptr);
}

TEST(MergeFileQueueTest, RemoveTaskStopsAndDropsOnlyThatTasksRequest) {
    CMergeFileQueue queue(CMergeFileManager::kSizeThreshold);
    const RequestPtr kept = RequestFor(1, 100);
    const RequestPtr cancelled = RequestFor(2, int64_t{1} << 30);
    queue.Add(kept);
    queue.Add(cancelled);

    // Removal also finishes the request with kFileStop, which lets the Wait below return instead
    // of blocking.
    EXPECT_TRUE(queue.RemoveTask(2));
    EXPECT_EQ(cancelled->Wait(), common::code::kFileStop);
    EXPECT_TRUE(cancelled->IsCancelled());
    EXPECT_TRUE(queue.GetLargeRequests().empty());
    EXPECT_FALSE(queue.RemoveTask(2));
    EXPECT_FALSE(kept->IsCancelled());
    EXPECT_EQ(TakeOne(queue, CMergeFileQueue::kTakeAny), kept);
}

TEST(MergeFileQueueTest, StopAllWakesWaitersAndTakersAndRefusesLaterRequests) {
    CMergeFileQueue queue(CMergeFileManager::kSizeThreshold);
    const RequestPtr queued = RequestFor(1, 100);
    // A small request leaves the large list empty, so the takers below cannot be satisfied by it.
    queue.Add(queued);
    // Both takers find nothing of their kind and block until the stop.
    bool taken[2] = {true, true};
    std::thread takers[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it; each thread writes
        // its own element, read only after the joins.
        takers[i] = std::thread([&queue, &taken, i] {
            RequestPtr request;
            taken[i] = queue.Take(request, CMergeFileQueue::kTakeLarge);
        });
    }
    std::thread waiter([&queued] { EXPECT_EQ(queued->Wait(), common::code::kFileStop); });

    // The threads may not have reached Take or Wait yet. The expectations hold in either order,
    // since a stop that came first must also make those calls return.
    queue.StopAll();
    for (auto& taker : takers) taker.join();
    waiter.join();
    EXPECT_FALSE(taken[0]);
    EXPECT_FALSE(taken[1]);
    EXPECT_TRUE(queue.IsStopped());

    // Nobody takes requests any more, so a late one is finished at once.
    const RequestPtr late = RequestFor(2, 100);
    queue.Add(late);
    EXPECT_EQ(late->Wait(), common::code::kFileStop);
    EXPECT_EQ(queue.GetSmallRequests().size(), 1u);
}

TEST(MergeRequestTest, FirstOutcomeStands) {
    const RequestPtr request = RequestFor(1, 100);
    request->Stop();
    request->Complete(0);
    request->Pause();
    EXPECT_EQ(request->Wait(), common::code::kFileStop);
    // Waiting does not use up the outcome: a second Wait gets the same code without blocking.
    EXPECT_EQ(request->Wait(), common::code::kFileStop);
}

}  // namespace
}  // namespace downloader

/*
 * Checks how a pool counts and limits the objects it hands out, using a small type that tracks its
 * living instances. A pool gets a stock size and a maximum; Acquire draws on the stock, then makes
 * new objects until the maximum is reached, then throws. Released objects are destroyed rather
 * than restocked, so the free count only falls. The last test checks the same on the process-wide
 * pool of write requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/Poolable.h"
#include "downloader/writer/WriteRequest.h"

namespace {

// Shared by the tests in this file, whose exact counts rely on earlier pools and pointers having
// destroyed their objects.
std::atomic<int> gAlive{0};

struct Counted : common::TPoolable<Counted> {
    Counted() { ++gAlive; }
    ~Counted() override { --gAlive; }
};

}  // namespace

TEST(PoolTest, HandsOutStockThenMakesUpToTheMaximum) {
    common::TPool<Counted> pool(2, 3);
    EXPECT_EQ(gAlive, 2);
    std::vector<std::shared_ptr<Counted>> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(pool.Acquire());
    EXPECT_EQ(pool.GetCreated(), 3);
    EXPECT_EQ(taken[2]->GetPool(), &pool);
    try {
        pool.Acquire();
        FAIL() << "a fourth object was handed out";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Out of resource");
    }
}

TEST(PoolTest, ReleasedObjectsAreDestroyedNotReturned) {
    common::TPool<Counted> pool(2, 10);
    std::shared_ptr<Counted> first = pool.Acquire();
    first.reset();
    EXPECT_EQ(gAlive, 1);  // only the one still in stock
    EXPECT_EQ(pool.GetFreeCount(), 1u);
    const auto second = pool.Acquire();
    const auto third = pool.Acquire();  // made new: the stock is gone
    // Counts objects made, not objects alive: two in stock plus the third make 3, while the
    // released first one leaves 2 alive.
    EXPECT_EQ(pool.GetCreated(), 3);
    EXPECT_EQ(gAlive, 2);
}

TEST(PoolTest, StockMadeOnFirstUseKeepsTheCountsAndTheLimit) {
    common::TPool<Counted> pool(
        2, 3, [] { return new Counted(); }, common::TPool<Counted>::Stock::kMadeOnFirstUse);
    EXPECT_EQ(gAlive, 0);  // nothing made before it is asked for
    // The stock counts as created and free before it exists, so the limit of 3 leaves room for
    // just one object beyond it.
    EXPECT_EQ(pool.GetCreated(), 2);
    EXPECT_EQ(pool.GetFreeCount(), 2u);
    std::vector<std::shared_ptr<Counted>> taken;
    taken.push_back(pool.Acquire());
    EXPECT_EQ(gAlive, 1);
    EXPECT_EQ(pool.GetFreeCount(), 1u);
    taken.push_back(pool.Acquire());
    taken.push_back(pool.Acquire());  // past the stock: one more may be made
    EXPECT_EQ(pool.GetCreated(), 3);
    EXPECT_EQ(pool.GetFreeCount(), 0u);
    EXPECT_THROW(pool.Acquire(), std::runtime_error);
    taken.clear();
    EXPECT_EQ(gAlive, 0);
}

TEST(PoolTest, WriteRequestsStartWithAFullEmptyBuffer) {
    auto& pool = downloader::CWriteRequest::ProcessPool();
    // The pool outlives this test and may have grown already, hence a lower bound here and a
    // difference from a measured count below.
    EXPECT_GE(pool.GetCreated(), 1024);
    const auto request = downloader::CWriteRequest::Acquire();
    EXPECT_EQ(request->GetLength(), 8192);
    EXPECT_EQ(request->GetDiscardFlag(), 0);
    EXPECT_EQ(request->GetPool(), &pool);

    // Past the stock, each acquire makes one new request.
    std::vector<std::shared_ptr<downloader::CWriteRequest>> taken;
    while (pool.GetFreeCount() > 0) taken.push_back(downloader::CWriteRequest::Acquire());
    const int32_t made = pool.GetCreated();
    taken.push_back(downloader::CWriteRequest::Acquire());
    EXPECT_EQ(pool.GetCreated(), made + 1);
    taken.clear();
    EXPECT_EQ(pool.GetFreeCount(), 0u);  // nothing comes back
}

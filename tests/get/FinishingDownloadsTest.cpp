// Downloads handed over to finish while their slot goes on: each is
// concluded once it has ended, never before; no more than the bound finish at
// once; an interruption concludes the rest as interrupted.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/get/FinishingDownloads.h"
#include "platform/Event.h"

using tessaryget::CFinishingDownloads;

namespace {

/// What the conclusions saw, in their order.
class Conclusions {
public:
    CFinishingDownloads::Conclusion For(int download, const platform::Event& end) {
        return [this, download, &end](bool interrupted) {
            std::lock_guard<std::mutex> guard(lock_);
            seen_.push_back({download, interrupted, end.IsSet()});
        };
    }
    struct Seen {
        int download;
        bool interrupted;
        bool ended;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> Get() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

private:
    std::mutex lock_;
    std::vector<Seen> seen_;
};

using Seen = Conclusions::Seen;

}  // namespace

TEST(FinishingDownloadsTest, EachIsConcludedOnceItHasEndedAndAFullHandOverWaitsForRoom) {
    platform::Event interrupt(platform::Event::Reset::kManual);
    std::vector<std::unique_ptr<platform::Event>> ends;
    for (int i = 0; i < 3; ++i)
        ends.push_back(std::make_unique<platform::Event>(platform::Event::Reset::kManual));
    Conclusions conclusions;
    CFinishingDownloads finishing(2, interrupt.Descriptor());
    finishing.Add(ends[0]->Descriptor(), conclusions.For(0, *ends[0]));
    finishing.Add(ends[1]->Descriptor(), conclusions.For(1, *ends[1]));
    // Two finish already: the third hand-over waits until one is concluded.
    std::vector<Seen> concludedBeforeTheThird;
    platform::Event handingOver(platform::Event::Reset::kManual);
    std::thread third([&] {
        handingOver.Set();
        finishing.Add(ends[2]->Descriptor(), conclusions.For(2, *ends[2]));
        concludedBeforeTheThird = conclusions.Get();
    });
    ASSERT_TRUE(handingOver.Wait(60000));
    ends[1]->Set();
    third.join();
    EXPECT_EQ(concludedBeforeTheThird, (std::vector<Seen>{{1, false, true}}));
    ends[2]->Set();
    ends[0]->Set();
    finishing.WaitAll();
    const std::vector<Seen> seen = conclusions.Get();
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& one : seen) EXPECT_TRUE(one.ended && !one.interrupted) << one.download;
}

TEST(FinishingDownloadsTest, AnInterruptionConcludesWhatHasNotEndedAsInterrupted) {
    platform::Event interrupt(platform::Event::Reset::kManual);
    platform::Event end(platform::Event::Reset::kManual);
    Conclusions conclusions;
    CFinishingDownloads finishing(4, interrupt.Descriptor());
    finishing.Add(end.Descriptor(), conclusions.For(0, end));
    interrupt.Set();
    finishing.WaitAll();
    // Handed over after the interruption: concluded as interrupted at once.
    finishing.Add(end.Descriptor(), conclusions.For(1, end));
    finishing.WaitAll();
    EXPECT_EQ(conclusions.Get(), (std::vector<Seen>{{0, true, false}, {1, true, false}}));
}

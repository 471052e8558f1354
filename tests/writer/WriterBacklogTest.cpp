#include <gtest/gtest.h>

#include <optional>

#include "downloader/writer/WriterBacklog.h"

using downloader::CWriterBacklog;

struct BacklogStep {
    int32_t queued;
    long producerWaitMs;
    std::optional<double> workerLimit;
};

// Each threshold with the count just below it: an off-by-one at any of them
// changes how hard producers are held back.
TEST(WriterBacklogTest, ProducersAreHeldBackHarderAsTheQueueGrows) {
    const BacklogStep steps[] = {
        {0, 0, std::nullopt}, {7679, 0, std::nullopt}, {7680, 15, 8.0},    {10239, 20, 8.0},
        {10240, 204, 2.0},    {12799, 255, 2.0},       {12800, 1280, 0.1}, {100000, 10000, 0.1},
    };
    for (const BacklogStep& step : steps) {
        SCOPED_TRACE(step.queued);
        EXPECT_EQ(CWriterBacklog::IsBehind(step.queued), step.workerLimit.has_value());
        EXPECT_EQ(CWriterBacklog::WaitMs(step.queued), step.producerWaitMs);
        EXPECT_EQ(CWriterBacklog::WorkerLimit(step.queued), step.workerLimit);
    }
}

// A real segment plan in a fresh temporary folder, and the task information
// that hands one of its segments to a worker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/Text.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/WorkerRecorder.h"

namespace downloader::testing {

class SegmentFixture : public ::testing::Test {
protected:
    /// Plans `size` bytes in `count` segments with a pre-allocated data file.
    void Plan(int64_t size, int32_t count = 1) {
        header_ = MakeSegmentHeader(common::FromUtf8(DataPath()), 0);
        ASSERT_EQ(header_->CreateHeaderFile(true, 0, count, size), 0);
        ASSERT_TRUE(PreallocateDataFile(*header_));
    }
    /// Task information for segment `index`, reporting to the fixture's listener.
    CInfo InfoFor(int32_t index, const std::wstring& address = L"http://127.0.0.1/file") {
        CInfo info;
        info.SetConfig(config_);
        info.SetAddress(address);
        info.SetSegment(Segment(index));
        info.listener = &listener_;
        return info;
    }
    std::shared_ptr<CFileSegmentInfo> Segment(int32_t index) {
        return header_->GetSegments().at(static_cast<size_t>(index));
    }
    std::string DataPath() const { return folder_.File("target.bin"); }

    testsupport::TempDir folder_;
    std::shared_ptr<CConfig> config_ = std::make_shared<CConfig>();
    std::shared_ptr<CFileSegmentHeader> header_;
    RecordingListener listener_;
};

}  // namespace downloader::testing

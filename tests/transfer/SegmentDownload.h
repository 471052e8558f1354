// One segment of a planned file fetched by a real worker through a real file
// writer, for the protocol tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Result.h"
#include "common/Text.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/model/Config.h"
#include "downloader/model/Info.h"
#include "downloader/transfer/WorkRange.h"
#include "downloader/writer/FileWriter.h"
#include "platform/Event.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/WorkerRecorder.h"

namespace downloader::testing {

/// A worker of class Worker that also records the code of every login and
/// every receive pass, which the retry loop does not hand out.
template <class Worker>
class CodeRecorder : public Worker {
public:
    ~CodeRecorder() override { this->ShutdownThread(); }

    std::vector<int32_t> LoginCodes() const { return Copy(loginCodes_); }
    std::vector<int32_t> PassCodes() const { return Copy(passCodes_); }

protected:
    common::CResult LoginImpl() override { return Record(loginCodes_, Worker::LoginImpl()); }
    common::CResult DownloadImpl() override { return Record(passCodes_, Worker::DownloadImpl()); }

private:
    common::CResult Record(std::vector<int32_t>& codes, common::CResult result) {
        std::lock_guard<std::mutex> guard(lock_);
        codes.push_back(result.GetCode());
        return result;
    }
    std::vector<int32_t> Copy(const std::vector<int32_t>& codes) const {
        std::lock_guard<std::mutex> guard(lock_);
        return codes;
    }

    mutable std::mutex lock_;
    std::vector<int32_t> loginCodes_;
    std::vector<int32_t> passCodes_;
};

/// A zero-filled data file of `size` bytes planned as `segments` segments,
/// with a writer and a task configuration that tries once unless told.
class SegmentDownload {
public:
    SegmentDownload(int64_t size, int32_t segments, bool rangeFlag = true)
        : dataPath_(folder_.File("data.bin")), config_(std::make_shared<CConfig>()) {
        testsupport::WriteFile(dataPath_, std::string(std::max<int64_t>(size, 0), '\0'));
        header_ = MakeSegmentHeader(common::FromUtf8(dataPath_), 1);
        EXPECT_EQ(header_->CreateHeaderFile(rangeFlag, 1, segments, size), 0);
        writer_ = std::make_shared<CFileWriter>(common::FromUtf8(dataPath_), size, 50);
        config_->SetRetryCount(1);
        config_->SetRetryInterval(0);
    }
    /// The worker must be gone: the writer ends, then the header file is closed.
    ~SegmentDownload() {
        FinishWriter();
        header_->Close();
    }

    CConfig& Config() { return *config_; }
    std::shared_ptr<CFileSegmentInfo> Segment(int32_t index) const {
        return header_->GetSegments().at(index);
    }
    /// Request headers of the task information.
    CInfo::HeaderMap headers;
    /// The validators of the planned version in the task information.
    CPlannedVersion version;
    /// The range the worker is started on; empty: the whole segment.
    std::shared_ptr<CWorkRange> range;
    /// The probe's open answer handed to the worker in its start; empty: none.
    std::shared_ptr<CHttpOpenAnswer> handedAnswer;
    RecordingListener listener;

    /// Attaches the writer to `worker`, starts it on segment `index` of
    /// `address` and waits until it completed, failed or was forbidden.
    /// Returns that event.
    std::string Run(CDownloader& worker, const std::string& address, int32_t index) {
        Start(worker, address, index);
        return WaitForOutcome();
    }

    /// Attaches the writer to `worker` and starts it on segment `index` of `address`.
    void Start(CDownloader& worker, const std::string& address, int32_t index) {
        CInfo info;
        info.SetConfig(config_);
        info.SetAddress(common::FromUtf8(address));
        info.SetHeaders(headers);
        info.SetPlannedVersion(version);
        info.SetSegment(Segment(index));
        info.SetHandedAnswer(handedAnswer);
        info.listener = &listener;
        worker.Attach(writer_);
        worker.Start(&info, range);
    }

    /// The first "complete", "state Failed" or "forbidden" event.
    std::string WaitForOutcome() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& event : listener.Events()) {
                if (event == "complete" || event == "state Failed" || event == "forbidden")
                    return event;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "no outcome";
    }

    /// Puts `bytes` into the data file at `offset`, as an earlier run stored them.
    void Store(int64_t offset, const std::string& bytes) {
        std::string file = testsupport::ReadFile(dataPath_);
        file.replace(static_cast<size_t>(offset), bytes.size(), bytes);
        testsupport::WriteFile(dataPath_, file);
    }

    /// The data file's bytes once the writer has written all it was given.
    std::string FileBytes() {
        FinishWriter();
        return testsupport::ReadFile(dataPath_);
    }

private:
    void FinishWriter() {
        if (writerFinished_) return;
        writer_->Finish(&writerDone_);
        writerDone_.Wait();
        writerFinished_ = true;
    }

    testsupport::TempDir folder_;
    std::string dataPath_;
    std::shared_ptr<CConfig> config_;
    std::shared_ptr<CFileSegmentHeader> header_;
    // The writer thread may still be inside Set when the wait returns, so the
    // event outlives the writer.
    platform::Event writerDone_{platform::Event::Reset::kManual};
    std::shared_ptr<CFileWriter> writer_;
    bool writerFinished_ = false;
};

}  // namespace downloader::testing

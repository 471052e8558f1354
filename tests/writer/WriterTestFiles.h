// Shared helpers of the writer tests: a fresh temporary folder, file bytes,
// a segment backed by a plain record, and running a body on one I/O path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "downloader/layout/FileSegmentInfo.h"
#include "platform/UringIoService.h"
#include "tests/support/FileSizeLimit.h"

namespace writertest {

/// A fresh folder under the temporary folder, removed with its content.
class TempFolder {
public:
    TempFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("tessary-writer-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Creates `path` holding `size` zero bytes, as the planner pre-allocates it.
inline void CreateZeroFile(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string zeros(size, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

/// Bytes that differ from offset to offset, so misplaced data shows.
inline std::string Pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

using testsupport::FileSizeLimit;

/// A segment-mode info over a record of its own instead of a mapped header.
class TestSegment {
public:
    TestSegment(int64_t start, int64_t end)
        : record_{start, end, -1},
          info_(std::make_shared<downloader::CFileSegmentInfo>(
              std::weak_ptr<downloader::CFileSegmentHeader>(), 0, record_)) {}
    TestSegment(const TestSegment&) = delete;
    TestSegment& operator=(const TestSegment&) = delete;

    const std::shared_ptr<downloader::CFileSegmentInfo>& Info() const { return info_; }
    int64_t Progress() const { return info_->GetProgress(); }

private:
    alignas(8) int64_t record_[3];
    std::shared_ptr<downloader::CFileSegmentInfo> info_;
};

/// Base of the tests that run on both write paths: sets TESSARY_IO for the
/// threads made during the test (each thread picks its path on first use).
class BothIoPaths : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "uring") {
            try {
                platform::UringIoService probe;
            } catch (const std::system_error& error) {
                GTEST_SKIP() << "no io_uring here: " << error.what();
            }
        }
        ::setenv("TESSARY_IO", GetParam().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TESSARY_IO"); }

    /// Runs `body` on a new thread, which uses this test's write path.
    static void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }
};

}  // namespace writertest

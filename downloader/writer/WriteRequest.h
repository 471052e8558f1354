// One received buffer on its way to disk: 8192 bytes of data with the file
// offset they go to and the segment whose progress their write advances.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/Poolable.h"

namespace downloader {

class CFileSegmentInfo;

class CWriteRequest : public common::TPoolable<CWriteRequest> {
public:
    static constexpr int32_t kBufferSize = 8192;

    // Provided, not defaulted: a value-initialised request would zero its
    // 8 KiB buffer, which the producer overwrites anyway.
    CWriteRequest() {}  // NOLINT(modernize-use-equals-default)
    CWriteRequest(const CWriteRequest&) = delete;
    CWriteRequest& operator=(const CWriteRequest&) = delete;

    /// Requests are destroyed after their write, but their memory is kept
    /// for the next ones: fresh memory would cost page faults on every fill.
    static void* operator new(std::size_t size);
    static void operator delete(void* memory, std::size_t size);

    /// Byte position in the target file where the buffer goes.
    void SetOffset(int64_t offset) { offset_ = offset; }
    int64_t GetOffset() const { return offset_; }

    /// Number of valid bytes in the buffer (at most kBufferSize).
    void SetLength(int32_t length) { length_ = length; }
    int32_t GetLength() const { return length_; }

    /// A request with a non-zero discard flag is not queued by the writer.
    void SetDiscardFlag(int32_t flag) { discardFlag_ = flag; }
    int32_t GetDiscardFlag() const { return discardFlag_; }

    /// The segment whose progress the completed write advances.
    void SetSegmentInfo(const std::shared_ptr<CFileSegmentInfo>& segment) { segment_ = segment; }
    const std::shared_ptr<CFileSegmentInfo>& GetSegmentInfo() const { return segment_; }

    /// The data buffer, filled directly by the producer.
    char* Buffer() { return buffer_.data(); }
    const char* Buffer() const { return buffer_.data(); }

private:
    int64_t offset_ = 0;
    int32_t length_ = kBufferSize;
    int32_t discardFlag_ = 0;
    std::shared_ptr<CFileSegmentInfo> segment_;
    std::array<char, kBufferSize> buffer_;
};

}  // namespace downloader

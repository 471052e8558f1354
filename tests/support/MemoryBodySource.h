// Bytes from memory in place of a connection, for the HTTP body decoder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "downloader/protocol/HttpResponseBody.h"

namespace testsupport {

// Serves a fixed string through block and single-byte reads that share one cursor, so the two can
// be mixed without losing or repeating a byte.
class MemoryBodySource : public downloader::IBodySource {
public:
    explicit MemoryBodySource(std::string bytes) : bytes_(std::move(bytes)) {}
    int ReadBody(char* buffer, std::streamsize length) override {
        const std::size_t n = std::min<std::size_t>(length, bytes_.size() - at_);
        bytes_.copy(buffer, n, at_);
        at_ += n;
        return static_cast<int>(n);
    }
    int GetBodyByte() override {
        // The cast keeps byte 0xFF at 255; as a signed char it would become -1 and look like the
        // end.
        return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++])
                                   : std::char_traits<char>::eof();
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

}  // namespace testsupport

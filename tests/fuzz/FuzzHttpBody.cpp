// The HTTP body decoder against a strict reference written here: the first
// byte picks the framing (chunked, by a length, or to the close) and, for a
// length, the length; the rest is the body as it came over the wire. The
// decoder must yield exactly the reference's bytes, and call the body whole
// exactly when the reference read it to its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "downloader/protocol/HttpResponseBody.h"
#include "tests/support/MemoryBodySource.h"

namespace {

struct Reference {
    std::string bytes;
    bool whole = false;
};

// RFC 9112 section 7.1 as this engine reads it: SIZE (1 to 15 hex digits),
// blanks, an optional ";extension" up to the line end, CRLF or LF; the data;
// CRLF or LF; after the last (zero) chunk, trailer lines up to an empty line.
class ChunkedReference {
public:
    explicit ChunkedReference(std::string_view wire) : wire_(wire) {}

    Reference Decode() {
        Reference out;
        for (bool first = true;; first = false) {
            if (!first && !LineEnd()) return out;
            const auto size = ChunkSize();
            if (!size) return out;
            if (*size == 0) {
                out.whole = Trailer();
                return out;
            }
            const size_t n = std::min<size_t>(*size, wire_.size() - at_);
            out.bytes.append(wire_.substr(at_, n));
            at_ += n;
            if (n < *size) return out;
        }
    }

private:
    bool LineEnd() {
        if (at_ < wire_.size() && wire_[at_] == '\r') ++at_;
        if (at_ < wire_.size() && wire_[at_] == '\n') {
            ++at_;
            return true;
        }
        return false;
    }

    std::optional<uint64_t> ChunkSize() {
        const size_t start = at_;
        while (at_ < wire_.size() && std::isxdigit(static_cast<unsigned char>(wire_[at_]))) ++at_;
        const size_t digits = at_ - start;
        if (digits == 0 || digits > 15) return std::nullopt;
        const uint64_t size =
            std::strtoull(std::string(wire_.substr(start, digits)).c_str(), nullptr, 16);
        while (at_ < wire_.size() && (wire_[at_] == ' ' || wire_[at_] == '\t')) ++at_;
        if (at_ < wire_.size() && wire_[at_] == ';') {
            while (at_ < wire_.size() && wire_[at_] != '\r' && wire_[at_] != '\n') ++at_;
        }
        if (!LineEnd()) return std::nullopt;
        return size;
    }

    bool Trailer() {
        for (;;) {
            if (LineEnd()) return true;
            const size_t end = wire_.find('\n', at_);
            if (end == std::string_view::npos) return false;
            at_ = end + 1;
        }
    }

    std::string_view wire_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    using Framing = downloader::CResponseBody::Framing;
    const int kind = data[0] % 3;
    const int64_t announced = kind == 1 ? data[0] : -1;

    Reference reference;
    if (kind == 0) {
        reference = ChunkedReference(wire).Decode();
    } else {
        reference = {std::string(wire),
                     announced < 0 || static_cast<int64_t>(wire.size()) >= announced};
    }

    testsupport::MemoryBodySource source{std::string(wire)};
    downloader::CResponseBody body(source, kind == 0 ? Framing::kChunked : Framing::kUntilClose,
                                   announced);
    std::string decoded;
    char buffer[97];  // an odd size, so reads end inside chunks
    while (body.read(buffer, sizeof buffer) || body.gcount() > 0) {
        decoded.append(buffer, static_cast<size_t>(body.gcount()));
    }
    if (decoded != reference.bytes || body.IsWhole() != reference.whole) std::abort();
    return 0;
}

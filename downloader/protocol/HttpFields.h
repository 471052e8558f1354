// What the header fields of an HTTP answer say about its body: sizes,
// "Content-Range" and how the body is framed (RFC 9112 section 6.3). The probe
// and the workers read answers through these, so both see one meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Poco::Net {
class HTTPResponse;
}

namespace downloader {

/// A complete non-negative decimal number ("Content-Length", a range
/// position); nothing for any other text, signs and blanks included.
std::optional<int64_t> ParseByteCount(std::string_view text);

/// A "Content-Range" of satisfied bytes: "bytes FIRST-LAST/TOTAL".
struct CContentRange {
    int64_t first = 0;
    int64_t last = 0;    ///< inclusive
    int64_t total = -1;  ///< -1 when the server wrote "*" (size unknown)
};

/// The range a "Content-Range" value names; nothing unless it reads
/// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*" with FIRST <= LAST and,
/// when TOTAL is known, LAST < TOTAL; a TOTAL of more digits than any size
/// reads as "*". The unit is compared without regard to case.
std::optional<CContentRange> ParseContentRange(std::string_view value);
/// The size in a 416's "Content-Range: bytes */N"; none for any other value.
std::optional<int64_t> ParseUnsatisfiedRangeTotal(std::string_view value);

/// How an answer's body ends.
struct CBodyFraming {
    enum class Kind {
        kNone,        ///< no body (HEAD, 1xx, 204, 304)
        kChunked,     ///< "Transfer-Encoding" ends with "chunked"
        kLength,      ///< "Content-Length" bytes
        kUntilClose,  ///< until the server closes the connection
    };
    Kind kind = Kind::kUntilClose;
    int64_t length = -1;  ///< the "Content-Length" for kLength, else -1
};

/// The framing of `response`'s body for a request of `method`.
/// "Transfer-Encoding" wins over "Content-Length"; its codings may be
/// "identity" and a last "chunked" only. Throws Poco::Net::HTTPException
/// naming the coding for any other transfer coding. A "Content-Length" that
/// is not a byte count leaves the body to the close.
CBodyFraming BodyFramingOf(const Poco::Net::HTTPResponse& response, const std::string& method);

}  // namespace downloader
